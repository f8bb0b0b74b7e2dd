#include "cache/store/root.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>

#include "cache/store/file_ops.h"

namespace korvane::cache {
namespace {

// The descriptors of this process that hold a root's lock (RootLock, and a
// StoreRoot that locked a directory made again at its path).
struct HeldLocks {
  std::mutex mu;
  std::set<int> fds;
};

HeldLocks& held_locks();

// The handlers hold the registry's lock across fork(), so the child finds
// the set whole; the child runs alone and makes the lock anew.
void before_fork() { held_locks().mu.lock(); }
void after_fork_parent() { held_locks().mu.unlock(); }
void after_fork_child() {
  HeldLocks& h = held_locks();
  // The child keeps its descriptors' numbers (their owners close them once,
  // whenever that is) but not the parent's locked file descriptions. When
  // /dev/null cannot be opened the child shares the locks as before.
  const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder >= 0) {
    for (const int fd : h.fds) ::dup3(placeholder, fd, O_CLOEXEC);
    ::close(placeholder);
    h.fds.clear();
  }
  std::construct_at(&h.mu);
}

HeldLocks& held_locks() {
  static HeldLocks* h = [] {
    auto* made = new HeldLocks();  // leaked: a lock may be let go up to exit
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return made;
  }();
  return *h;
}

void hold_lock(int fd) {
  HeldLocks& h = held_locks();
  std::lock_guard lock(h.mu);
  h.fds.insert(fd);
}

// Before the descriptor is closed, so that a number used again is not taken
// for a lock.
void forget_lock(int fd) {
  HeldLocks& h = held_locks();
  std::lock_guard lock(h.mu);
  h.fds.erase(fd);
}

}  // namespace

StoreRoot::~StoreRoot() {
  if (const int fd = fd_.load(); fd >= 0) {
    if (replaced_) forget_lock(fd);
    ::close(fd);
  }
  for (const int fd : retired_) {
    forget_lock(fd);
    ::close(fd);
  }
}

int StoreRoot::open(bool create) const {
  std::lock_guard lock(open_mu_);
  return open_locked(create);
}

int StoreRoot::open_locked(bool create) const {
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
  if (create) {
    if (auto ec = create_private_dirs(path_)) {
      errno = ec.value();
      return -1;
    }
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The test of the cache opening, also for a directory made at the path
  // after the first was removed: anyone else's directory (in a shared /tmp,
  // say) could be read and filled by its owner.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  // The cache's lock (lock_store_root) is on the first directory. One made
  // at the path since is this store's only while it holds that directory's
  // lock itself; a cache that took it first owns it, and to this store the
  // root then holds nothing and takes nothing.
  if (replaced_) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      errno = ENOENT;
      return -1;
    }
    hold_lock(fd);
  }
  fd_.store(fd, std::memory_order_release);
  return fd;
}

int StoreRoot::reopen_if_replaced(bool create) const {
  std::lock_guard lock(open_mu_);
  const int held = fd_.load(std::memory_order_acquire);
  if (held >= 0) {
    struct stat now {
    }, mine{};
    if (::stat(path_.c_str(), &now) == 0 && ::fstat(held, &mine) == 0 &&
        now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) {
      return held;  // still the directory at the path
    }
    retired_.push_back(held);
    fd_.store(-1, std::memory_order_release);
    replaced_ = true;
  }
  return open_locked(create);
}

int StoreRoot::at(bool create, const std::function<int(int rootfd)>& op) const {
  const int rootfd = open(create);
  if (rootfd < 0) return -1;
  const int fd = op(rootfd);
  if (fd >= 0 || errno != ENOENT) return fd;
  const int now = reopen_if_replaced(create);
  if (now < 0) return -1;
  if (now == rootfd) {
    errno = ENOENT;
    return -1;
  }
  return op(now);
}

RootLock::RootLock(os::Fd fd) : fd_(std::move(fd)) {
  if (fd_) hold_lock(fd_.get());
}

RootLock& RootLock::operator=(RootLock&& other) noexcept {
  if (this != &other) {
    close_now();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void RootLock::close_now() noexcept {
  if (!fd_) return;
  forget_lock(fd_.get());
  fd_.close_now();
}

Result<RootLock> lock_store_root(const std::filesystem::path& root) {
  os::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return store_error("lock cache dir " + root.string(), {errno, std::system_category()});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return store_error("lock cache dir " + root.string(), {errno, std::system_category()});
  }
  return RootLock(std::move(fd));
}

}  // namespace korvane::cache
