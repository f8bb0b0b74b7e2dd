#include "runtime.h"

#include <cxxabi.h>
#include <grpc/grpc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "call_guard.h"
#include "exit_guard.h"
#include "loop_channel.h"
#include "release_queue.h"
#include "rt/block_on.h"
#include "rt/runtime.h"
#include "rt/thread_mark.h"

namespace korvane::py {

PyObject* Outcome::to_python() && {
  if (error_) {
    raise(*error_);
    return nullptr;
  }
  if (!value_) Py_RETURN_NONE;
  auto value = std::move(value_);
  // A converter may use the throwing helpers (str_from, new_instance, ...).
  return call_guarded([&] { return value->run(); });
}

namespace asio = boost::asio;

const GuardTexts kKorvaneGuardTexts = {
    "Korvane sync methods cannot be invoked from inside the asynchronous runtime (a runtime thread "
    "or "
    "a blocking run); use `AsyncKorvane` and `await` from async code instead",
    "Korvane sync methods cannot be invoked from inside an asyncio event loop; use `AsyncKorvane` "
    "and "
    "`await` instead",
};

const GuardTexts kStreamingGuardTexts = {
    "sync streaming methods cannot be invoked from inside the asynchronous runtime (a runtime "
    "thread "
    "or a blocking run); use `AsyncFileReader` / `AsyncFileWriter` and `await` from async code "
    "instead",
    "sync streaming methods cannot be invoked from inside an asyncio event loop; use the async "
    "streaming classes and `await` instead",
};

namespace {

// ---------------------------------------------------------------------------
// The runtime, as both roads reach it.

// Fork. gRPC 1.51 cannot be carried into a forked child: its threads are
// gone and its fork support (GRPC_ENABLE_FORK_SUPPORT with the prefork
// handlers) refuses to engage while a completion-queue thread waits inside
// gRPC, which ours always does; tried anyway, the child's first call hung and
// the parent aborted ("Closure already scheduled"). So a child of a process
// that had started the runtime or initialised gRPC refuses at once instead of
// hanging; a child forked before either works with a fresh runtime.

// getpid() without a system call per use: refreshed in a forked child.
std::atomic<pid_t> cached_pid{0};
// The process that first used the runtime (0: none yet).
std::atomic<pid_t> runtime_pid{0};
// The process whose runtime or gRPC this one inherited by fork (0: none).
std::atomic<pid_t> tainted_by{0};
// Written by the fork's prepare handler, read by its child handler.
pid_t forking_pid = 0;
bool grpc_live_at_fork = false;

void before_fork() {
  forking_pid = getpid();
  grpc_live_at_fork = grpc_is_initialized() != 0;
}

void in_forked_child() {
  cached_pid = getpid();
  if (tainted_by.load() != 0) return;  // already refusing: keep the first culprit
  if (pid_t started = runtime_pid.load()) {
    tainted_by = started;
  } else if (grpc_live_at_fork) {
    tainted_by = forking_pid;
  }
}

// Registered when the shared object is loaded, before anything can fork
// with state worth knowing about.
[[maybe_unused]] const bool fork_handlers = [] {
  cached_pid = getpid();
  return pthread_atfork(before_fork, nullptr, in_forked_child) == 0;
}();

rt::Runtime& runtime() {
  check_runtime_usable();
  rt::Runtime& r = rt::shared_runtime();
  if (runtime_pid.load(std::memory_order_relaxed) == 0) {
    pid_t none = 0;
    runtime_pid.compare_exchange_strong(none, current_pid());
  }
  return r;
}

// ---------------------------------------------------------------------------
// Python helpers. Objects cached here live for the process.

// Prints the pending exception to standard error and clears it.
void print_error(PyObject* context) { PyErr_WriteUnraisable(context); }

PyObject* cached_get_running_loop() {
  static PyObject* fn = nullptr;
  if (!fn) {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  }
  return fn;
}

PyObject* cached_copy_context() {
  static PyObject* fn = nullptr;
  if (!fn) {
    PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
    if (!contextvars) return nullptr;
    fn = PyObject_GetAttrString(contextvars.get(), "copy_context");
  }
  return fn;
}

// Interned method names, made once (with the lock held).
struct Names {
  PyObject* cancelled = PyUnicode_InternFromString("cancelled");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  PyObject* add_reader = PyUnicode_InternFromString("add_reader");
  PyObject* context_kwnames = Py_BuildValue("(s)", "context");
};

const Names& names() {
  static const Names* n = new Names;
  return *n;
}

// future.cancelled(); an exception is printed and counts as "not cancelled".
bool future_cancelled(PyObject* future) {
  PyRef r = PyRef::steal(PyObject_CallMethodNoArgs(future, names().cancelled));
  if (!r) {
    print_error(future);
    return false;
  }
  if (r.get() == Py_False) return false;
  if (r.get() == Py_True) return true;
  int t = PyObject_IsTrue(r.get());
  if (t < 0) {
    print_error(future);
    return false;
  }
  return t == 1;
}

// The pending Python error as an exception object (new reference).
PyObject* fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// One bridged operation. Its steps run on its loop's channel
// (loop_channel.h): on the loop's thread while the loop drains, on a runtime
// worker when it does not. Whoever runs the channel's steps is the only one
// to touch the signal and the flags below.

struct BridgeOp {
  explicit BridgeOp(std::shared_ptr<LoopChannel> ch) : channel(std::move(ch)) {}

  // Where its steps run and its result goes.
  std::shared_ptr<LoopChannel> channel;
  asio::cancellation_signal signal;
  bool launched = false;
  bool cancel_requested = false;
  bool finished = false;
  std::atomic<bool> cancel_sent{false};
  // The captured locals and the future. Released under the lock on the
  // loop's thread or by the completion job, or through the deferred-release
  // queue.
  PyRef loop;
  PyRef context;
  PyRef future;

  // From the loop's thread: stops the operation at its next step. Emitted
  // right here when no other thread runs the channel: the emission only
  // starts aborting the wait, whose completion is queued like any other
  // step, so nothing of the operation runs here with the lock held. A
  // cancellation that finds the launch still queued is emitted right after
  // it, so the operation still runs to its first wait, then stops.
  void cancel(const std::shared_ptr<BridgeOp>& self) {
    if (cancel_sent.exchange(true)) return;
    channel->run_here_or_post(
        [self] {
          self->cancel_requested = true;
          if (self->launched && !self->finished)
            self->signal.emit(asio::cancellation_type::terminal);
        },
        false);
  }
};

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

asio::awaitable<void> drive(std::shared_ptr<BridgeOp> state, Operation op);

void launch(std::shared_ptr<BridgeOp> state, Operation op) {
  std::shared_ptr<LoopChannel> channel = state->channel;
  channel->run_here_or_post(
      [state = std::move(state), op = std::move(op)]() mutable {
        BridgeOp& st = *state;
        st.launched = true;
        asio::co_spawn(
            loop_executor(st.channel), drive(state, std::move(op)),
            // The handler keeps the signal alive while co_spawn still
            // uses the slot, after the completion was queued.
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
  if (future_cancelled(future)) (*op)->cancel(*op);
  Py_RETURN_NONE;
}

PyMethodDef kOnFutureDone = {"_korvane_cancel_on_done", on_future_done, METH_O, nullptr};

// Delivers a batch on the loop's thread: for each (future, method, value),
// calls method(value) unless the future was cancelled meanwhile.
PyObject* deliver_batch(PyObject*, PyObject* batch) {
  Py_ssize_t n = PyList_GET_SIZE(batch);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(batch, i);
    PyObject* future = PyTuple_GET_ITEM(item, 0);
    if (future_cancelled(future)) continue;
    PyRef r =
        PyRef::steal(PyObject_CallOneArg(PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 2)));
    if (!r) print_error(future);
  }
  Py_RETURN_NONE;
}

PyMethodDef kDeliverBatch = {"_korvane_deliver", deliver_batch, METH_O, nullptr};

PyObject* completor() {
  static PyObject* fn = PyCFunction_New(&kDeliverBatch, nullptr);
  return fn;
}

// ---------------------------------------------------------------------------
// Completions. The usual road is the loop's own channel (further down). The
// road below is its fallback: results queued for one job at a time on the
// blocking pool, which takes the lock, converts, and schedules everything
// that finished meanwhile with one call_soon_threadsafe per loop.

struct CompletionQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Completion> items;
  bool running = false;  // a completion job is active on the blocking pool
  bool waiting = false;  // and sleeps on `ready`
};

// How long the completion job keeps its blocking thread without results.
constexpr auto kCompletionIdle = std::chrono::seconds(1);

// Leaked: used by threads at exit; replaced in a forked child.
std::atomic<CompletionQueue*> completion_queue{new CompletionQueue};

CompletionQueue& completions() { return *completion_queue.load(std::memory_order_acquire); }

// The interpreter thread state of a completion thread, kept across jobs:
// making a fresh one per job would cost more than the job itself.
struct CompletionThreadState {
  PyThreadState* saved = nullptr;
  PyGILState_STATE gstate = PyGILState_UNLOCKED;
  bool made = false;

  // Opens a Python section and takes the lock; false once exit has begun.
  bool acquire() {
    if (!enter_python()) return false;
    if (made) {
      PyEval_RestoreThread(saved);
    } else {
      gstate = PyGILState_Ensure();
      made = true;
    }
    return true;
  }
  void release() {
    saved = PyEval_SaveThread();
    leave_python();
  }

  ~CompletionThreadState() {
    // An idle blocking thread ends: drop its thread state, unless the
    // interpreter is already exiting (then it is leaked).
    if (made && acquire()) {
      PyGILState_Release(gstate);  // deletes the thread state, frees the lock
      leave_python();
    }
  }
};

thread_local CompletionThreadState completion_thread;

struct LoopBatch {
  PyObject* loop;  // borrowed from an op in the batch
  PyRef list;
};

// Converts one completion's result (lock held): the value, or the exception
// that takes its place (then *failed is set). Null with the error set only
// when not even the exception could be made.
PyRef result_value(Completion& c, bool* failed) {
  *failed = true;
  if (c.faulted) {
    raise(PendingError{ExcClass::OperationFailed,
                       "the asynchronous operation failed unexpectedly: " + c.fault});
    return PyRef::steal(fetch_exception());
  }
  if (PyObject* v = std::move(c.outcome).to_python()) {
    *failed = false;
    return PyRef::steal(v);
  }
  return PyRef::steal(fetch_exception());  // a failure, or a failed conversion
}

// Converts one completion (lock held) into its (future, method, value) item.
PyObject* make_item(Completion& c) {
  PyObject* future = c.op->future.get();
  bool failed = true;
  PyRef value = result_value(c, &failed);
  if (!value) return nullptr;
  PyRef method =
      PyRef::steal(PyObject_GetAttr(future, failed ? names().set_exception : names().set_result));
  if (!method) return nullptr;
  return PyTuple_Pack(3, future, method.get(), value.get());
}

void deliver(std::vector<Completion>& batch) {
  std::vector<LoopBatch> loops;
  for (Completion& c : batch) {
    if (future_cancelled(c.op->future.get())) continue;  // result discarded
    PyRef item = PyRef::steal(make_item(c));
    if (!item) {
      print_error(c.op->future.get());
      continue;
    }
    PyObject* loop = c.op->loop.get();
    LoopBatch* lb = nullptr;
    for (auto& l : loops) {
      if (l.loop == loop) lb = &l;
    }
    if (!lb) {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) {
        print_error(nullptr);
        continue;
      }
      loops.push_back(LoopBatch{loop, std::move(list)});
      lb = &loops.back();
    }
    if (PyList_Append(lb->list.get(), item.get()) < 0) print_error(nullptr);
  }
  for (auto& l : loops) {
    PyObject* args[] = {l.loop, completor(), l.list.get(), Py_None};
    PyRef r = PyRef::steal(
        PyObject_VectorcallMethod(names().call_soon_threadsafe, args, 3, names().context_kwnames));
    if (!r) print_error(l.loop);  // a closed loop: its futures stay pending
  }
}

// The completion job: stays on its blocking-pool thread while results keep
// coming (one thread state, no job hand-off per result) and gives the thread
// back after an idle second. Everything that finished while it converted the
// previous batch forms the next batch.
void completion_job() {
  CompletionQueue& q = completions();
  for (;;) {
    std::vector<Completion> batch;
    {
      std::unique_lock lock(q.mutex);
      if (q.items.empty()) {
        q.waiting = true;
        bool got = q.ready.wait_for(lock, kCompletionIdle, [&] { return !q.items.empty(); });
        q.waiting = false;
        if (!got) {
          q.running = false;
          return;
        }
      }
      batch.swap(q.items);
    }
    if (!completion_thread.acquire()) {
      // Exit has begun: nothing may touch Python any more. The references
      // the batch holds are leaked by the stopped release queue.
      std::lock_guard lock(q.mutex);
      q.running = false;
      return;
    }
    drain_releases();
    deliver(batch);
    batch.clear();  // references released with the lock held
    completion_thread.release();
  }
}

}  // namespace

void deliver_via_job(Completion c) {
  CompletionQueue& q = completions();
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(c));
    if (!q.running) {
      q.running = true;
      start = true;
    } else {
      wake = q.waiting;
    }
  }
  if (wake) q.ready.notify_one();  // outside the lock: the waiter finds it free
  if (!start) return;
  try {
    rt::shared_runtime().post_blocking(completion_job);
  } catch (const std::exception& e) {
    // No blocking thread can be started: nothing can deliver; say so.
    std::fprintf(stderr, "korvane: cannot deliver asynchronous results: %s\n", e.what());
    std::lock_guard lock(q.mutex);
    q.running = false;
  }
}

namespace {

// ---------------------------------------------------------------------------
// Delivery straight into the event loop. Each loop that calls the bridge gets
// a channel (loop_channel.h): an eventfd, watched once with loop.add_reader,
// that carries both the operations' steps and their results. The loop's
// thread, which holds the lock anyway, converts the results and completes
// the futures in its reader callback, many per wake-up; no other thread takes
// the lock for it. A loop that stops draining has its results handed to the
// completion job above, whose call_soon_threadsafe delivers to a loop that is
// merely busy and reports a closed one on standard error. Loops without
// add_reader or weak references get a channel of their own per operation,
// without a descriptor: steps on the runtime, results through the job.

// Only touched with the interpreter lock held. Entries leave when their loop
// is destroyed (weak-reference callback), so a loop address is never reused
// for a stale entry. Leaked: replaced in a forked child.
struct ChannelEntry {
  std::shared_ptr<LoopChannel> channel;  // null: a channel per operation
  PyRef watcher;                         // the weak reference whose callback erases the entry
};
using ChannelRegistry = std::unordered_map<PyObject*, ChannelEntry>;
ChannelRegistry* channel_registry = new ChannelRegistry;

constexpr const char* kChannelCapsule = "korvane._korvane.LoopChannel";

void destroy_channel_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
}

// The loop's reader callback.
PyObject* drain_channel(PyObject* capsule, PyObject*) {
  auto* ch =
      static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (!ch) return nullptr;
  std::shared_ptr<LoopChannel> keep = *ch;  // the reader may be removed by what the drain runs
  keep->drain();
  Py_RETURN_NONE;
}

PyMethodDef kDrainChannel = {"_korvane_drain", drain_channel, METH_NOARGS, nullptr};

// The weak-reference callback of a loop: its entry goes with it, and what
// its channel still holds goes to the runtime.
PyObject* forget_loop(PyObject* key, PyObject*) {
  auto it = channel_registry->find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (it != channel_registry->end()) {
    if (it->second.channel) it->second.channel->abandon();
    channel_registry->erase(it);
  }
  Py_RETURN_NONE;
}

PyMethodDef kForgetLoop = {"_korvane_forget_loop", forget_loop, METH_O, nullptr};

// Makes the loop's channel and starts watching it; null (errors cleared)
// when the loop cannot watch a descriptor.
std::shared_ptr<LoopChannel> open_channel(PyObject* loop) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto ch = std::make_shared<LoopChannel>(fd);
  PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<LoopChannel>(ch), kChannelCapsule,
                                             destroy_channel_capsule));
  PyRef reader = PyRef::steal(capsule ? PyCFunction_New(&kDrainChannel, capsule.get()) : nullptr);
  PyRef fd_obj = PyRef::steal(PyLong_FromLong(fd));
  if (!reader || !fd_obj) return nullptr;
  PyObject* args[] = {loop, fd_obj.get(), reader.get()};
  PyRef added = PyRef::steal(PyObject_VectorcallMethod(names().add_reader, args, 3, nullptr));
  if (!added) return nullptr;
  return ch;
}

std::shared_ptr<LoopChannel> channel_for(PyObject* loop) {
  ChannelRegistry& reg = *channel_registry;
  if (auto it = reg.find(loop); it != reg.end()) {
    if (it->second.channel) return it->second.channel;
    return std::make_shared<LoopChannel>(-1);
  }
  PyRef key = PyRef::steal(PyLong_FromVoidPtr(loop));
  PyRef forget = PyRef::steal(key ? PyCFunction_New(&kForgetLoop, key.get()) : nullptr);
  PyRef watcher = PyRef::steal(forget ? PyWeakref_NewRef(loop, forget.get()) : nullptr);
  if (!watcher) {
    PyErr_Clear();  // no weak references: no entry can be kept safely
    return std::make_shared<LoopChannel>(-1);
  }
  std::shared_ptr<LoopChannel> ch = open_channel(loop);
  PyErr_Clear();  // a loop without add_reader falls back to the completion job
  reg[loop] = ChannelEntry{ch, std::move(watcher)};
  return ch ? ch : std::make_shared<LoopChannel>(-1);
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an internal fault occurred";
  }
}

// Runs the operation on its channel and queues its completion the moment it
// ends (co_spawn's own completion would add a step).
asio::awaitable<void> drive(std::shared_ptr<BridgeOp> state, Operation op) {
  Completion c{state, Outcome::none(), false, {}};
  try {
    c.outcome = co_await std::move(op);
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being torn down: swallowing that aborts the process
  } catch (...) {
    // A cancelled operation lands here too; its future is already
    // cancelled, so the completion is discarded.
    c.faulted = true;
    c.fault = describe(std::current_exception());
  }
  state->finished = true;  // by the channel's runner, like the cancel check
  state->channel->push_result(std::move(c));
}

}  // namespace

// On the loop's thread, lock held: completes the future unless it was
// cancelled meanwhile (then the result is discarded).
void deliver_on_loop(Completion& c) {
  PyObject* future = c.op->future.get();
  if (future_cancelled(future)) return;
  bool failed = true;
  PyRef value = result_value(c, &failed);
  PyRef r;
  if (value) {
    r = PyRef::steal(PyObject_CallMethodOneArg(
        future, failed ? names().set_exception : names().set_result, value.get()));
  }
  if (!r) print_error(future);
}

// ---------------------------------------------------------------------------

void reset_bridge_after_fork() noexcept {
  // The parent's queues may be locked by, or wait for, threads that do not
  // exist here; what they hold is leaked.
  completion_queue.store(new CompletionQueue, std::memory_order_release);
  channel_registry = new ChannelRegistry;
}

pid_t current_pid() noexcept { return cached_pid.load(std::memory_order_relaxed); }

void check_runtime_usable() {
  const pid_t parent = tainted_by.load(std::memory_order_relaxed);
  if (parent == 0) return;
  throw PendingError{ExcClass::RuntimeError,
                     "korvane cannot run operations in process " + std::to_string(current_pid()) +
                         ": it was forked from process " + std::to_string(parent) +
                         " after that process had started the korvane runtime or gRPC, whose "
                         "threads do not survive "
                         "fork(); start worker processes with the 'spawn' or 'forkserver' "
                         "multiprocessing start method "
                         "(or fork before the first korvane call)"};
}

void mark_runtime_in_use() { runtime(); }

PyObject* run_as_awaitable(Operation op) {
  PyObject* get_loop = cached_get_running_loop();
  if (!get_loop) throw_py_error();
  PyRef loop = PyRef::steal(check(PyObject_CallNoArgs(get_loop)));
  PyObject* copy_context = cached_copy_context();
  if (!copy_context) throw_py_error();
  PyRef context = PyRef::steal(check(PyObject_CallNoArgs(copy_context)));
  check_runtime_usable();
  PyRef future = PyRef::steal(check(PyObject_CallMethodNoArgs(loop.get(), names().create_future)));

  runtime();  // built here on first use
  auto state = std::make_shared<BridgeOp>(channel_for(loop.get()));
  state->loop = std::move(loop);
  state->context = std::move(context);
  state->future = future.clone();

  PyRef capsule = PyRef::steal(
      check(PyCapsule_New(new std::shared_ptr<BridgeOp>(state), kOpCapsule, destroy_op_capsule)));
  PyRef callback = PyRef::steal(check(PyCFunction_New(&kOnFutureDone, capsule.get())));
  PyRef added = PyRef::steal(
      check(PyObject_CallMethodOneArg(future.get(), names().add_done_callback, callback.get())));

  launch(std::move(state), std::move(op));
  return future.release();
}

PyObject* call_get_running_loop(PyObject* asyncio, PyRef* error) {
  PyRef name = PyRef::steal(PyUnicode_FromString("get_running_loop"));
  PyObject* loop = name ? PyObject_CallMethodNoArgs(asyncio, name.get()) : nullptr;
  if (!loop) *error = PyRef::steal(fetch_exception());
  return loop;
}

PyObject* warnings_warn(PyObject* warnings, const char* message, PyObject* category,
                        int stacklevel) {
  PyRef msg = PyRef::steal(PyUnicode_FromString(message));
  if (!msg) return nullptr;
  return PyObject_CallMethod(warnings, "warn", "OOi", msg.get(), category, stacklevel);
}

namespace {

// Runs the operation on this thread with the lock released. A thread that
// cannot take the lock back because the interpreter is exiting parks: it
// must not run on into a finalised interpreter.
Outcome run_released(Operation op) {
  Outcome out;
  std::exception_ptr fault;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    out = rt::block_on(std::move(op));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    fault = std::current_exception();
  }
  if (!restore_thread(saved)) {
    for (;;) pause();
  }
  if (fault) std::rethrow_exception(fault);
  return out;
}

}  // namespace

PyObject* guarded_block_on(Operation op, const GuardTexts& texts) {
  if (rt::inside_runtime()) throw PendingError{ExcClass::RuntimeError, texts.inside_runtime};
  PyRef asyncio = PyRef::steal(check(PyImport_ImportModule("asyncio")));
  PyRef error;
  PyRef loop = PyRef::steal(call_get_running_loop(asyncio.get(), &error));
  if (loop) throw PendingError{ExcClass::RuntimeError, texts.inside_loop};
  // Only "no running loop" (RuntimeError) lets the call through; anything
  // else (KeyboardInterrupt, MemoryError) is the caller's to see.
  if (error && !PyErr_GivenExceptionMatches(error.get(), PyExc_RuntimeError)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw_py_error();
  }
  error.reset();
  check_runtime_usable();
  runtime();  // built here on first use, with the lock still held
  Outcome out = run_released(std::move(op));
  asyncio.reset();
  return check(std::move(out).to_python());
}

PyObject* block_on_keep_gil(Operation op) {
  check_runtime_usable();
  runtime();
  Outcome out = rt::block_on(std::move(op));
  return check(std::move(out).to_python());
}

}  // namespace korvane::py
