#include "cache/store/root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cache/store/file_ops.h"

namespace korvane::cache {

StoreRoot::~StoreRoot() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
  for (const int fd : retired_) ::close(fd);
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
  if (replaced_ && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    errno = ENOENT;
    return -1;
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

Result<os::Fd> lock_store_root(const std::filesystem::path& root) {
  os::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return store_error("lock cache dir " + root.string(), {errno, std::system_category()});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return store_error("lock cache dir " + root.string(), {errno, std::system_category()});
  }
  return fd;
}

}  // namespace korvane::cache
