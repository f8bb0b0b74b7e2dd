#include "cache/store/uring/sys.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "cache/store/layout.h"
#include "log/log.h"

namespace korvane::cache::uring {

namespace {

constexpr std::string_view kFallbackPhrase = "the blocking thread pool";

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

std::filesystem::path probe_path() {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = tmp ? std::filesystem::path(tmp) : "/tmp";
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return dir / ("kvn_uring_probe_" + std::to_string(::getpid()) + "_" + std::to_string(ns));
}

}  // namespace

bool probe_uring() {
  io_uring ring{};
  if (int rc = ::io_uring_queue_init(8, &ring, 0); rc < 0) {
    KLOG_WARN(kSysLogTarget,
              "io_uring not available; falling back to " + std::string(kFallbackPhrase),
              log::display("error", os_error(-rc)));
    return false;
  }
  struct Exit {
    io_uring* r;
    ~Exit() { ::io_uring_queue_exit(r); }
  } exit{&ring};

  const std::string path = probe_path().string();
  if (path.find('\0') != std::string::npos) return false;
  io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
  if (!sqe) {
    KLOG_WARN(kSysLogTarget, "io_uring OPENAT(create) probe: submission queue full");
    return false;
  }
  ::io_uring_prep_openat(sqe, AT_FDCWD, path.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCacheFileMode);
  ::io_uring_sqe_set_data64(sqe, 1);
  if (int rc = ::io_uring_submit_and_wait(&ring, 1); rc < 0) {
    KLOG_WARN(kSysLogTarget, "io_uring OPENAT(create) probe: submit_and_wait failed; falling back",
              log::display("error", os_error(-rc)));
    return false;
  }
  io_uring_cqe* cqe = nullptr;
  if (::io_uring_peek_cqe(&ring, &cqe) != 0 || !cqe) {
    KLOG_WARN(kSysLogTarget, "io_uring OPENAT(create) probe: no CQE");
    return false;
  }
  const int res = cqe->res;
  ::io_uring_cqe_seen(&ring, cqe);
  if (res < 0) {
    // O_EXCL: a failed open created nothing, and a file already there is
    // someone else's, so nothing is removed.
    KLOG_WARN(kSysLogTarget,
              "io_uring OPENAT(create) probe failed (EPERM is common on GHA); falling back to " +
                  std::string(kFallbackPhrase),
              log::display("error", os_error(-res)));
    return false;
  }
  ::close(res);
  (void)::unlink(path.c_str());
  KLOG_INFO(kSysLogTarget, "io_uring is available on this platform (OPENAT create probe ok)");
  return true;
}

bool uring_available() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] { answer = probe_uring(); });
  return answer;
}

}  // namespace korvane::cache::uring
