#include "blocking_road.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "call_guard.h"
#include "error_indicator.h"
#include "exit_guard.h"
#include "fork_guard.h"
#include "lock_state.h"
#include "main_thread.h"
#include "py_calls.h"
#include "rt/block_on.h"
#include "rt/job.h"
#include "rt/thread_mark.h"

namespace korvane::py {

// The runtime is named by what it is built on: a user meets it as the
// threads and blocking runs of this module, whatever they call it.
const GuardTexts kKorvaneGuardTexts = {
    "Korvane sync methods cannot be invoked from inside a Boost.Asio runtime; use "
    "`AsyncKorvane` from your async code instead",
    "Korvane sync methods cannot be invoked from inside an asyncio event loop; use "
    "`AsyncKorvane` and `await` instead",
};

const GuardTexts kStreamingGuardTexts = {
    "sync streaming methods cannot be invoked from inside a Boost.Asio runtime; use "
    "`AsyncFileReader` / `AsyncFileWriter` from your async code instead",
    "sync streaming methods cannot be invoked from inside an asyncio event loop; use the async "
    "streaming classes and `await` instead",
};

namespace {

// The calling Python thread's hold of the interpreter lock during a blocking
// run: let go for the waits when the road releases it, taken back to look
// for signals and at the end.
class RunLock {
 public:
  // Not given back by a destructor: a thread torn down by a forced unwinding
  // must not wait for the lock on its way out.
  explicit RunLock(bool release) : saved_(release ? let_go_of_lock() : nullptr) {}
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Holds the lock afterwards. A thread that cannot take it back because the
  // interpreter is exiting parks: it must not run on into a finalised
  // interpreter. Before it parks it lets go of `undelivered`, with no lock
  // (what it holds of Python is leaked): a result may keep a claim on the
  // object it came from (a reader's turn until its bytes object exists),
  // which the exiting thread may still need, to close that reader.
  void take_back(Outcome* undelivered = nullptr) {
    if (!saved_) return;
    if (!restore_thread(saved_)) {
      if (undelivered) *undelivered = Outcome();
      for (;;) pause();
    }
    saved_ = nullptr;
  }
  void let_go_again(bool release) {
    if (release) saved_ = let_go_of_lock();
  }

 private:
  PyThreadState* saved_;
};

// Runs the operation on this thread, with the lock released when `release`,
// looking for signals every kSignalCheckInterval on the thread that runs
// their handlers (on any other, a look would only take the lock from the
// threads that run Python). Returns with the lock held.
Outcome run_waiting(Operation op, bool release) {
  const bool runs_handlers = on_main_thread();
  PyRef interruption;  // what a signal handler raised
  Outcome out;
  std::exception_ptr fault;
  {
    RunLock lock(release);
    auto signalled = [&] {
      lock.take_back();
      if (PyErr_CheckSignals() < 0) interruption = take_error();
      lock.let_go_again(release);
      return static_cast<bool>(interruption);
    };
    fault = rt::run_catching([&] {
      if (runs_handlers) {
        out = rt::block_on(std::move(op), kSignalCheckInterval, signalled);
      } else {
        out = rt::block_on(std::move(op));
      }
    });
    lock.take_back(&out);
  }
  if (interruption) {
    // The operation has ended; what it yielded is dropped.
    restore_error(std::move(interruption));
    throw_py_error();
  }
  if (fault) std::rethrow_exception(fault);
  return out;
}

}  // namespace

PyObject* guarded_block_on(Operation op, const GuardTexts& texts) {
  refuse_blocking_here(texts);
  return block_on_released(std::move(op));
}

void refuse_blocking_here(const GuardTexts& texts) {
  if (rt::inside_runtime()) throw PendingError{ExcClass::RuntimeError, texts.inside_runtime};
  // Imported at every call (once loaded, a look-up in sys.modules), so an
  // interpreter that can no longer import asyncio gets the import's error
  // rather than a run nobody asked it about.
  PyRef asyncio = PyRef::steal(check(PyImport_ImportModule("asyncio")));
  PyRef error;
  PyRef loop = PyRef::steal(call_get_running_loop(asyncio.get(), &error));
  if (loop) throw PendingError{ExcClass::RuntimeError, texts.inside_loop};
  // A probe that fails with an ordinary exception means "no running loop
  // here", whatever its class. An interrupt (KeyboardInterrupt, SystemExit)
  // is not an answer about the loop: swallowing it would lose the user's
  // Ctrl-C, so it is raised.
  if (error && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
    restore_error(std::move(error));
    throw_py_error();
  }
}

PyObject* block_on_released(Operation op) {
  mark_runtime_in_use();  // built here on first use, with the lock still held
  Outcome out = run_waiting(std::move(op), true);
  return check(std::move(out).to_python());
}

PyObject* block_on_keep_gil(Operation op) {
  mark_runtime_in_use();
  Outcome out = run_waiting(std::move(op), false);
  return check(std::move(out).to_python());
}

}  // namespace korvane::py
