#include "cache/store/uring/sys.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "cache/store/layout.h"
#include "log/log.h"
#include "os/c_string.h"
#include "os/fd.h"
#include "os/signals.h"

namespace korvane::cache::uring {

namespace {

constexpr std::string_view kFallbackPhrase = "the blocking thread pool";

std::filesystem::path probe_path() {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = tmp ? std::filesystem::path(tmp) : "/tmp";
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return dir / ("kvn_uring_probe_" + std::to_string(::getpid()) + "_" + std::to_string(ns));
}

// How often a probe whose open a signal cut short (EINTR, ECANCELED) is
// made again before the answer is no.
constexpr int kProbeAttempts = 8;

struct ProbeOpen {
  bool ok = false;
  bool maybe_created = false;  // the file may exist (the open completed, or nobody knows)
  bool interrupted = false;    // a signal cut the open short: worth another try
};

// Creates the probe file through `ring`; `last` says whether an interrupted
// open is logged (the last attempt) or left to the next one.
ProbeOpen probe_open(io_uring& ring, const std::string& path, bool last) {
  ProbeOpen out;
  if (os::holds_nul(path)) return out;
  io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
  if (!sqe) {
    KLOG_WARN(kSysLogTarget, "io_uring OPENAT(create) probe: submission queue full");
    return out;
  }
  ::io_uring_prep_openat(sqe, AT_FDCWD, path.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCacheFileMode);
  ::io_uring_sqe_set_data64(sqe, 1);
  // A signal (the interpreter's timers, its children) cuts a wait short
  // with EINTR: the open is still under way and is waited for again. Taken
  // as a refusal, it would keep this process off io_uring for good and
  // leave the file the open then creates.
  int rc;
  while ((rc = ::io_uring_submit_and_wait(&ring, 1)) == -EINTR) {
  }
  if (rc < 0) {
    out.maybe_created = true;
    KLOG_WARN(kSysLogTarget, "io_uring OPENAT(create) probe: submit_and_wait failed; falling back",
              log::display("error", os::os_error_text(-rc)));
    return out;
  }
  io_uring_cqe* cqe = nullptr;
  while ((rc = ::io_uring_wait_cqe(&ring, &cqe)) == -EINTR) {
  }
  if (rc != 0 || !cqe) {
    out.maybe_created = true;
    KLOG_WARN(kSysLogTarget, "io_uring OPENAT(create) probe: no CQE");
    return out;
  }
  const int res = cqe->res;
  ::io_uring_cqe_seen(&ring, cqe);
  if (res < 0) {
    // O_EXCL: a failed open created nothing, and a file already there is
    // someone else's, so nothing is removed.
    out.interrupted = res == -EINTR || res == -ECANCELED;
    if (out.interrupted && !last) return out;
    KLOG_WARN(kSysLogTarget,
              "io_uring OPENAT(create) probe failed (EPERM is common on GHA); falling back to " +
                  std::string(kFallbackPhrase),
              log::display("error", os::os_error_text(-res)));
    return out;
  }
  ::close(res);
  out.maybe_created = true;
  out.ok = true;
  return out;
}

}  // namespace

bool probe_uring() {
  // The probe's open starts the ring's first kernel worker thread, which a
  // pending signal would make the kernel cancel: a busy process receiving
  // timer signals could see that on every try and lose io_uring for good.
  const os::AsyncSignalsHeld held;
  io_uring ring{};
  if (int rc = ::io_uring_queue_init(8, &ring, 0); rc < 0) {
    KLOG_WARN(kSysLogTarget,
              "io_uring not available; falling back to " + std::string(kFallbackPhrase),
              log::display("error", os::os_error_text(-rc)));
    return false;
  }
  ProbeOpen opened;
  std::string path;
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    path = probe_path().string();  // a fresh name each time
    opened = probe_open(ring, path, attempt == kProbeAttempts);
    if (!opened.interrupted) break;
  }
  ::io_uring_queue_exit(&ring);
  if (opened.maybe_created) (void)::unlink(path.c_str());
  if (opened.ok) {
    KLOG_INFO(kSysLogTarget, "io_uring is available on this platform (OPENAT create probe ok)");
  }
  return opened.ok;
}

bool uring_available() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] { answer = probe_uring(); });
  return answer;
}

}  // namespace korvane::cache::uring
