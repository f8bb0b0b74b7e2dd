#pragma once
// StoreRoot: the directory a page store keeps its files beneath, held open
// so that every file below it is resolved from its descriptor (beneath.h)
// and never through a link planted inside it. Shared by the store and
// whatever else works on the same root (the io_uring store and the local
// store it keeps for identities).
//
// lock_store_root: the advisory lock that gives one cache root to one owner
// at a time. Two owners of one root would each count the full capacity for
// themselves and each one's restore would delete the other's unfinished
// writes; the cache opening therefore takes this lock per root and keeps it
// as long as the root's store lives.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "error.h"
#include "os/fd.h"

namespace korvane::cache {

class StoreRoot {
 public:
  // Does no I/O: the root is opened on first use.
  explicit StoreRoot(std::filesystem::path path) : path_(std::move(path)) {}
  ~StoreRoot();
  StoreRoot(const StoreRoot&) = delete;
  StoreRoot& operator=(const StoreRoot&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // The root's descriptor once opened, else -1. Never blocks.
  int opened() const noexcept { return fd_.load(std::memory_order_acquire); }
  // Opens the root (once; later calls return the same descriptor). With
  // `create`, a missing root is made first (0700, with its ancestors). -1
  // with errno set when it cannot be opened, and EACCES when it is a link or
  // not this user's alone (owned by another, or writable by group or
  // others), as the cache opening requires. Blocking.
  int open(bool create) const;

  // Runs `op` (an openat-like call below the root: a descriptor, or -1 with
  // errno set) on the root's descriptor, opened as by open(create). When it
  // finds nothing (ENOENT) because the root directory was removed under the
  // store, perhaps made again since (a cleaner of old files), `op` runs once
  // more below the directory now at the root's path, made first with
  // `create`; later calls use that one. Held open, the removed directory
  // would otherwise take every write and find every read empty for good.
  // Blocking.
  int at(bool create, const std::function<int(int rootfd)>& op) const;

 private:
  // The descriptor of the directory at the root's path now: the one held
  // when it is still that directory, else a new one (made with `create`),
  // which replaces it. -1 with errno set when there is none.
  int reopen_if_replaced(bool create) const;
  // open() with open_mu_ held.
  int open_locked(bool create) const;

  std::filesystem::path path_;
  mutable std::mutex open_mu_;
  mutable std::atomic<int> fd_{-1};
  // Descriptors of replaced roots: a call may still be using one, so they
  // close with the store (one per removal of the root).
  mutable std::vector<int> retired_;
  // Set once the directory first opened was found replaced (under open_mu_).
  mutable bool replaced_ = false;
};

// A descriptor that holds a root's lock (flock(2), per open file
// description). A forked child would hold the lock with its parent through
// the descriptor it inherits, and keep it after the parent let go for as
// long as the child lives (a pool worker, a daemon): the parent's next cache
// and every later process would run without that directory although the
// child cannot use it. So every lock is registered, and a forked child
// points its inherited descriptors at /dev/null (the numbers stay owned by
// their objects) before it runs anything.
class RootLock {
 public:
  RootLock() = default;
  explicit RootLock(os::Fd fd);
  ~RootLock() { close_now(); }
  RootLock(RootLock&& other) noexcept : fd_(std::move(other.fd_)) {}
  RootLock& operator=(RootLock&& other) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  int get() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
  // Releases the lock now (closes the descriptor).
  void close_now() noexcept;

 private:
  os::Fd fd_;
};

// Takes an exclusive advisory lock on the directory `root` without waiting:
// flock(2) on a descriptor of its own, so that it is held per open file
// description and a second owner in the same process is refused as well as
// one in another process. The returned lock holds it until it is closed or
// destroyed. The error's source is EWOULDBLOCK when another owner holds it.
Result<RootLock> lock_store_root(const std::filesystem::path& root);

}  // namespace korvane::cache
