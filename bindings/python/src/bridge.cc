#include "bridge.h"

#include <cxxabi.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "bridge_op.h"
#include "call_guard.h"
#include "error_indicator.h"
#include "fork_guard.h"
#include "loop_registry.h"
#include "op_result.h"
#include "py_calls.h"
#include "rt/job.h"

namespace korvane::py {

namespace asio = boost::asio;

void BridgeOp::cancel(const std::shared_ptr<BridgeOp>& self) {
  if (self->cancel_sent.exchange(true)) return;
  auto stop = [self] {
    self->cancel_requested = true;
    if (self->launched && !self->finished) self->signal.emit(asio::cancellation_type::terminal);
  };
  // Nested steps inline: co_spawn's handler on the slot dispatches the
  // emission to the coroutine's executor. Run by a caller not marked as
  // running the channel, that dispatch queued it as a step holding a bare
  // pointer into this operation's signal, behind the steps already queued;
  // when those ended the operation and its result was delivered on another
  // thread first, the step then emitted through freed memory.
  self->steps->run_here_or_post(std::move(stop), true);
}

namespace {

// ---------------------------------------------------------------------------
// Starting operations. An operation's first step runs right here on the
// loop's thread, as a step of its channel and marked as inside the runtime,
// up to its first wait. Queueing it instead would cost a loop turn per call
// before the operation has even begun. The first step of an SDK operation
// only checks its arguments and starts its I/O: it never blocks, and it
// needs no lock of its own beyond the interpreter lock this thread holds.
// When another thread runs the channel (a runtime worker standing in for a
// loop that did not drain), the first step is queued behind its steps.

// The operation whose first step runs on this thread right now, inside
// run_as_awaitable, and where its result goes should it end in that step.
struct SettledAtLaunch {
  const BridgeOp* op = nullptr;
  std::optional<OpResult>* slot = nullptr;
};
thread_local SettledAtLaunch settled_at_launch;

class SettleHere {
 public:
  SettleHere(const BridgeOp* op, std::optional<OpResult>* slot) noexcept
      : previous_(settled_at_launch) {
    settled_at_launch = {op, slot};
  }
  ~SettleHere() { settled_at_launch = previous_; }
  SettleHere(const SettleHere&) = delete;
  SettleHere& operator=(const SettleHere&) = delete;

 private:
  SettledAtLaunch previous_;
};

// Runs the operation on its channel and queues its result the moment it
// ends (co_spawn's own completion would add a step). An operation that ends
// in its first step, on the thread that starts it, hands its result straight
// back to run_as_awaitable instead: queued, it would cost an eventfd write
// and a loop turn to complete a future nobody has awaited yet. The catch is
// written out here rather than through rt::run_catching: a co_await cannot
// sit inside the lambda that takes.
asio::awaitable<void> drive(std::shared_ptr<BridgeOp> state, Operation op) {
  OpResult r{state, Outcome::none(), false, {}};
  try {
    r.outcome = co_await std::move(op);
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being torn down: swallowing that aborts the process
  } catch (...) {
    // A cancelled operation lands here too; its future is already
    // cancelled, so the result is discarded.
    r.faulted = true;
    r.fault = rt::exception_message(std::current_exception(), "an internal fault occurred");
  }
  state->finished = true;  // by the channel's runner, like the cancel check
  if (settled_at_launch.op == state.get()) {
    settled_at_launch.slot->emplace(std::move(r));
  } else {
    state->channel->push_result(std::move(r));
  }
}

void launch(std::shared_ptr<BridgeOp> state, Operation op) {
  std::shared_ptr<LoopChannel> steps = state->steps;
  steps->run_here_or_post(
      [state = std::move(state), op = std::move(op)]() mutable {
        BridgeOp& st = *state;
        st.launched = true;
        asio::co_spawn(
            loop_executor(st.steps), drive(state, std::move(op)),
            // The handler keeps the signal alive while co_spawn still
            // uses the slot, after the result was queued.
            asio::bind_cancellation_slot(st.signal.slot(), [state](std::exception_ptr) {}));
        if (st.cancel_requested && !st.finished) st.signal.emit(asio::cancellation_type::terminal);
      },
      true);
}

// The future's done callback: a C function whose `self` is a capsule holding
// a weak share of the operation (the operation holds the callback, to take
// it off the future when it delivers). A cancellation that finds the
// operation gone has nothing left to stop.
constexpr const char* kOpCapsule = "korvane._korvane.BridgeOp";

void destroy_op_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<BridgeOp>*>(PyCapsule_GetPointer(capsule, kOpCapsule));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* op = static_cast<std::weak_ptr<BridgeOp>*>(PyCapsule_GetPointer(capsule, kOpCapsule));
  if (!op) return nullptr;
  if (future_cancelled(future)) {
    if (std::shared_ptr<BridgeOp> running = op->lock()) BridgeOp::cancel(running);
  }
  Py_RETURN_NONE;
}

PyMethodDef kOnFutureDone = {"_korvane_cancel_on_done", on_future_done, METH_O, nullptr};

// The exception an operation ends with is raised where the future is
// awaited, and chained there to whatever that code is handling. Made here,
// it would also be chained to the exception the delivering thread happens
// to handle: for an operation that ends in its first step, the one around
// the call that created the awaitable, which has nothing to do with it.
PyRef undelivered_exception() {
  PyRef exc = take_error();
  PyRef handled = PyRef::steal(PyErr_GetHandledException());
  if (exc && handled) {
    PyRef context = PyRef::steal(PyException_GetContext(exc.get()));
    if (context.get() == handled.get()) PyException_SetContext(exc.get(), nullptr);
  }
  return exc;
}

}  // namespace

PyRef result_value(OpResult& r, bool* failed) {
  *failed = true;
  if (r.faulted) {
    raise(PendingError{ExcClass::OperationFailed,
                       "the asynchronous operation failed unexpectedly: " + r.fault});
    return undelivered_exception();
  }
  if (PyObject* v = std::move(r.outcome).to_python()) {
    *failed = false;
    return PyRef::steal(v);
  }
  return undelivered_exception();  // a failure, or a failed conversion
}

void deliver_on_loop(OpResult& r) {
  PyObject* future = r.op->future.get();
  if (future_cancelled(future)) return;
  if (PyRef callback = std::move(r.op->done_callback)) {
    PyRef removed = PyRef::steal(
        PyObject_CallMethodObjArgs(future, names().remove_done_callback, callback.get(), nullptr));
    if (!removed) print_error(future);
  }
  bool failed = true;
  PyRef value = result_value(r, &failed);
  PyRef done;
  if (value) {
    done = PyRef::steal(PyObject_CallMethodObjArgs(
        future, failed ? names().set_exception : names().set_result, value.get(), nullptr));
  }
  if (!done) print_error(future);
}

namespace {

Operation yield_object(PyRef obj) { co_return Outcome::object(std::move(obj)); }

}  // namespace

PyObject* awaitable_of_self(PyObject* self) {
  return run_as_awaitable(yield_object(PyRef::borrow(self)));
}

PyObject* run_as_awaitable(Operation op) {
  PyObject* get_loop = cached_get_running_loop();
  if (!get_loop) throw_py_error();
  PyRef loop = PyRef::steal(check(PyObject_CallNoArgs(get_loop)));
  // The operation's steps need no context of their own, but a failing copy
  // must still refuse the call before anything is sent.
  PyRef context = PyRef::steal(check(copy_context()));
  check_runtime_usable();
  PyRef future =
      PyRef::steal(check(PyObject_CallMethodObjArgs(loop.get(), names().create_future, nullptr)));

  mark_runtime_in_use();  // built here on first use
  std::shared_ptr<LoopChannel> channel = channel_for(loop.get());
  const bool steps_to_runtime = channel->steps_to_runtime();
  auto state = std::make_shared<BridgeOp>(std::move(channel), steps_to_runtime);
  state->loop = std::move(loop);
  state->future = future.clone();

  // Attached before the operation starts: a future that refuses the callback
  // fails the call with nothing sent. The delivery takes it off again, also
  // for an operation that ends in its first step.
  auto share = std::make_unique<std::weak_ptr<BridgeOp>>(state);
  PyRef capsule = PyRef::steal(check(PyCapsule_New(share.get(), kOpCapsule, destroy_op_capsule)));
  share.release();  // the capsule's destructor owns it now
  PyRef callback = PyRef::steal(check(PyCFunction_New(&kOnFutureDone, capsule.get())));
  PyRef added = PyRef::steal(check(PyObject_CallMethodObjArgs(
      future.get(), names().add_done_callback, callback.get(), nullptr)));
  state->done_callback = std::move(callback);

  std::optional<OpResult> settled;
  {
    SettleHere here(state.get(), &settled);
    launch(state, std::move(op));
  }
  if (settled) deliver_on_loop(*settled);
  return future.release();
}

}  // namespace korvane::py
