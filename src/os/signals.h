#pragma once

// Holding back a thread's asynchronous signals.
//
// A process-directed signal (a profiler's or an interpreter's timer) lands on
// any thread that does not hold it back. On a thread that drives io_uring a
// pending signal is harmful: the kernel gives up starting the ring's worker
// threads while it is pending and cancels (ECANCELED) the requests that
// waited for one. Such threads never handle a signal, so they hold them back.
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are never held
// back: a fault raised while held back kills the process.

#include <signal.h>

namespace korvane::os {

// Holds back the calling thread's asynchronous signals while it lives; those
// that arrive meanwhile are delivered when it ends.
class AsyncSignalsHeld {
 public:
  AsyncSignalsHeld() noexcept;
  ~AsyncSignalsHeld();
  AsyncSignalsHeld(const AsyncSignalsHeld&) = delete;
  AsyncSignalsHeld& operator=(const AsyncSignalsHeld&) = delete;

 private:
  sigset_t before_{};
  bool held_ = false;
};

}  // namespace korvane::os
