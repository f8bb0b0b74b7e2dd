#pragma once
// What a file-system client object (AsyncKorvane, Korvane) holds: the handle
// slot over its connection.
//
// The slot's lock is held only while a method copies or takes the handle, or
// while __repr__ formats; never across an SDK call or a wait. Every method
// that runs an operation copies both shared pointers out and keeps the one
// its operation needs, so a running operation keeps the context alive
// whatever happens to the client meanwhile (close() included).
//
// Poisoned: a holder of the lock failed while holding it (only an allocation
// failure while formatting can). From then on the handle is never handed out
// again ("handle mutex poisoned"), and close() leaves it where it is.
//
// A slot made with an owner process belongs to it: in a forked child its
// connection is gone with the parent's threads, so copy() (and the client's
// close, through check_process) refuses there before touching the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "context.h"
#include "fork_guard.h"
#include "fs/base_filesystem.h"
#include "pending_error.h"
#include "rt/runtime.h"

namespace korvane::py {

// One connection: the context and the metadata operations made over it.
//
// A handle that crossed fork() belongs to the parent. Destroying the last
// share of its context in the child would stop the context's background
// tasks through the parent's runtime, whose threads did not survive the
// fork, and could wait forever on a lock one of them held. A child lets go
// of its shares without releasing them.
struct FsHandle {
  FsHandle(std::shared_ptr<FileSystemContext> c, std::shared_ptr<BaseFileSystem> f)
      : context(std::move(c)), fs(std::move(f)) {}
  FsHandle(const FsHandle&) = default;
  FsHandle(FsHandle&&) noexcept = default;
  FsHandle& operator=(const FsHandle&) = default;
  FsHandle& operator=(FsHandle&&) noexcept = default;
  ~FsHandle() {
    if (rt::process_generation() != generation && (context || fs)) {
      (void)std::make_unique<FsHandle>(std::move(*this)).release();
    }
  }

  std::shared_ptr<FileSystemContext> context;
  std::shared_ptr<BaseFileSystem> fs;
  std::uint64_t generation = rt::process_generation();  // the process that made it
};

class HandleSlot {
 public:
  HandleSlot() = default;
  explicit HandleSlot(FsHandle handle) : handle_(std::move(handle)) {}
  // A slot that refuses outside process `owner` (0: anywhere).
  HandleSlot(FsHandle handle, pid_t owner) : handle_(std::move(handle)), owner_(owner) {}
  // Only for moving a fresh value into a new instance.
  HandleSlot(HandleSlot&& other) noexcept
      : handle_(std::move(other.handle_)), owner_(other.owner_), poisoned_(other.poisoned_) {}
  HandleSlot& operator=(HandleSlot&&) = delete;

  // RuntimeError "<Class> cannot be used after fork (created in pid=<owner>,
  // now in pid=<this>); ..." outside the owner process (thrown as a
  // PendingError); nothing for a slot without an owner. A new client in the
  // child is refused too (fork_guard.h), so the text names what works.
  void check_process(const char* class_name) const {
    const pid_t now = current_pid();
    if (owner_ == 0 || now == owner_) return;
    throw PendingError{ExcClass::RuntimeError,
                       std::string(class_name) + " cannot be used after fork (created in pid=" +
                           std::to_string(owner_) + ", now in pid=" + std::to_string(now) +
                           "); a forked child cannot use korvane at all: start worker processes "
                           "with the 'spawn' or 'forkserver' multiprocessing start method and "
                           "connect there"};
  }

  // Copies of both pointers, or, in this order, the fork RuntimeError of
  // check_process, "handle mutex poisoned", "<Class> is closed".
  FsHandle copy(const char* class_name) const {
    check_process(class_name);
    std::lock_guard lk(mu_);
    if (poisoned_) throw PendingError{ExcClass::RuntimeError, "handle mutex poisoned"};
    if (!handle_)
      throw PendingError{ExcClass::RuntimeError, std::string(class_name) + " is closed"};
    return *handle_;
  }

  // Takes the handle out, leaving the slot closed for good. Nothing when it
  // is already closed or the lock is poisoned.
  std::optional<FsHandle> take() {
    std::lock_guard lk(mu_);
    if (poisoned_) return std::nullopt;
    return std::exchange(handle_, std::nullopt);
  }

  enum class State { Open, Closed, Poisoned };

  // Runs fn(state, handle-or-null) under the lock; a throw poisons it.
  template <class Fn>
  auto inspect(Fn&& fn) const {
    std::lock_guard lk(mu_);
    struct Poison {
      bool& flag;
      int exceptions = std::uncaught_exceptions();
      ~Poison() {
        if (std::uncaught_exceptions() > exceptions) flag = true;
      }
    } poison{poisoned_};
    State s = poisoned_ ? State::Poisoned : handle_ ? State::Open : State::Closed;
    return std::forward<Fn>(fn)(s, s == State::Open ? &*handle_ : nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::optional<FsHandle> handle_;
  pid_t owner_ = 0;
  mutable bool poisoned_ = false;
};

}  // namespace korvane::py
