#include "fork_guard.h"

#include <grpc/grpc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "pending_error.h"
#include "rt/runtime.h"

namespace korvane::py {
namespace {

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

}  // namespace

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

rt::Runtime& mark_runtime_in_use() {
  check_runtime_usable();
  rt::Runtime& r = rt::shared_runtime();
  if (runtime_pid.load(std::memory_order_relaxed) == 0) {
    pid_t none = 0;
    runtime_pid.compare_exchange_strong(none, current_pid());
  }
  return r;
}

}  // namespace korvane::py
