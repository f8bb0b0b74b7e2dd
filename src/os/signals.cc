/*
 * Saves the thread's signal mask while blocking, then puts it back.
 */
#include "os/signals.h"

#include <pthread.h>

#include <initializer_list>

namespace korvane::os {

AsyncSignalsHeld::AsyncSignalsHeld() noexcept {
  sigset_t all;
  ::sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&all, fault);
  held_ = ::pthread_sigmask(SIG_BLOCK, &all, &before_) == 0;
}

AsyncSignalsHeld::~AsyncSignalsHeld() {
  // SIG_SETMASK keeps blocked what was blocked before; must run on the constructing thread.
  if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace korvane::os
