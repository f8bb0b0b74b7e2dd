#include "bridge.h"

#include <cxxabi.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <memory>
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
  self->channel->run_here_or_post(
      [self] {
        self->cancel_requested = true;
        if (self->launched && !self->finished) self->signal.emit(asio::cancellation_type::terminal);
      },
      false);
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

// Runs the operation on its channel and queues its result the moment it
// ends (co_spawn's own completion would add a step). The catch is written out
// here rather than through rt::run_catching: a co_await cannot sit inside the
// lambda that takes.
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
  state->channel->push_result(std::move(r));
}

void launch(std::shared_ptr<BridgeOp> state, Operation op) {
  std::shared_ptr<LoopChannel> channel = state->channel;
  channel->run_here_or_post(
      [state = std::move(state), op = std::move(op)]() mutable {
        BridgeOp& st = *state;
        st.launched = true;
        asio::co_spawn(
            loop_executor(st.channel), drive(state, std::move(op)),
            // The handler keeps the signal alive while co_spawn still
            // uses the slot, after the result was queued.
            asio::bind_cancellation_slot(st.signal.slot(), [state](std::exception_ptr) {}));
        if (st.cancel_requested && !st.finished) st.signal.emit(asio::cancellation_type::terminal);
      },
      true);
}

// The future's done callback: a C function whose `self` is a capsule holding
// a share of the operation.
constexpr const char* kOpCapsule = "korvane._korvane.BridgeOp";

void destroy_op_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<BridgeOp>*>(PyCapsule_GetPointer(capsule, kOpCapsule));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* op = static_cast<std::shared_ptr<BridgeOp>*>(PyCapsule_GetPointer(capsule, kOpCapsule));
  if (!op) return nullptr;
  if (future_cancelled(future)) BridgeOp::cancel(*op);
  Py_RETURN_NONE;
}

PyMethodDef kOnFutureDone = {"_korvane_cancel_on_done", on_future_done, METH_O, nullptr};

}  // namespace

PyRef result_value(OpResult& r, bool* failed) {
  *failed = true;
  if (r.faulted) {
    raise(PendingError{ExcClass::OperationFailed,
                       "the asynchronous operation failed unexpectedly: " + r.fault});
    return take_error();
  }
  if (PyObject* v = std::move(r.outcome).to_python()) {
    *failed = false;
    return PyRef::steal(v);
  }
  return take_error();  // a failure, or a failed conversion
}

void deliver_on_loop(OpResult& r) {
  PyObject* future = r.op->future.get();
  if (future_cancelled(future)) return;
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
  PyObject* copy_context = cached_copy_context();
  if (!copy_context) throw_py_error();
  PyRef context = PyRef::steal(check(PyObject_CallNoArgs(copy_context)));
  check_runtime_usable();
  PyRef future =
      PyRef::steal(check(PyObject_CallMethodObjArgs(loop.get(), names().create_future, nullptr)));

  mark_runtime_in_use();  // built here on first use
  auto state = std::make_shared<BridgeOp>(channel_for(loop.get()));
  state->loop = std::move(loop);
  state->context = std::move(context);
  state->future = future.clone();

  PyRef capsule = PyRef::steal(
      check(PyCapsule_New(new std::shared_ptr<BridgeOp>(state), kOpCapsule, destroy_op_capsule)));
  PyRef callback = PyRef::steal(check(PyCFunction_New(&kOnFutureDone, capsule.get())));
  PyRef added = PyRef::steal(check(PyObject_CallMethodObjArgs(
      future.get(), names().add_done_callback, callback.get(), nullptr)));

  launch(std::move(state), std::move(op));
  return future.release();
}

}  // namespace korvane::py
