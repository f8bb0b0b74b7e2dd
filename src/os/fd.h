#pragma once

// Small wrappers over the operating system's file calls, shared by every
// subsystem that opens files itself (the site file, short-circuit block
// files, the page stores).

#include <unistd.h>

#include <string>

namespace korvane::os {

// Owns one file descriptor and closes it on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; this object then owns none.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close(2)'s result (a write error can surface
  // only here).
  int close_now() noexcept {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// "<strerror text> (os error <n>)": how the SDK words an errno everywhere.
std::string os_error_text(int err);

}  // namespace korvane::os
