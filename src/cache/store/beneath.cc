#include "cache/store/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "os/fd.h"

namespace korvane::cache {

namespace {

using os::Fd;

// Set once openat2 has answered ENOSYS: the walk serves from then on.
std::atomic<bool> g_no_openat2{false};

// Closes `fd` and gives back -1 with errno as it was: a failed call's errno
// must survive the clean-up.
int fail_closing(Fd& fd) {
  const int err = errno;
  fd = Fd();
  errno = err;
  return -1;
}

// `fd` (closing `held` first) with the errno of the call that made it.
int closing_then(Fd& held, int fd) {
  const int err = errno;
  held = Fd();
  errno = err;
  return fd;
}

// Opens each directory of `rel` but the last component, following none;
// `last` receives the last component. With `dir_mode` set, missing
// directories are made on the way.
Fd walk_to_parent(int dirfd, std::string_view rel, std::string& last, const mode_t* dir_mode) {
  Fd parent(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!parent) return parent;
  for (;;) {
    const auto slash = rel.find('/');
    if (slash == std::string_view::npos) {
      last.assign(rel);
      return parent;
    }
    const std::string name(rel.substr(0, slash));
    rel.remove_prefix(slash + 1);
    if (dir_mode && ::mkdirat(parent.get(), name.c_str(), *dir_mode) != 0 && errno != EEXIST) {
      fail_closing(parent);
      return Fd();
    }
    Fd next(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      fail_closing(parent);
      return Fd();
    }
    parent = std::move(next);
  }
}

bool dot_component(std::string_view rel) {
  for (std::size_t start = 0;;) {
    const auto end = rel.find('/', start);
    const auto part = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (part.empty() || part == "." || part == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

int open_beneath_by_walk(int dirfd, std::string_view rel, int flags, mode_t mode) {
  if (dot_component(rel)) {
    errno = EINVAL;
    return -1;
  }
  std::string last;
  Fd parent = walk_to_parent(dirfd, rel, last, nullptr);
  if (!parent) return -1;
  return closing_then(parent,
                      ::openat(parent.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string path(rel);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = kResolveBeneath;
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(dirfd, rel, flags, mode);
}

int open_dirs_beneath(int dirfd, std::string_view rel, mode_t dir_mode) {
  // Usually everything exists already: one call.
  const int fd = open_beneath(dirfd, rel, O_RDONLY | O_DIRECTORY);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (dot_component(rel)) {
    errno = EINVAL;
    return -1;
  }
  std::string last;
  Fd parent = walk_to_parent(dirfd, rel, last, &dir_mode);
  if (!parent) return -1;
  if (::mkdirat(parent.get(), last.c_str(), dir_mode) != 0 && errno != EEXIST) {
    return fail_closing(parent);
  }
  return closing_then(parent, ::openat(parent.get(), last.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace korvane::cache
