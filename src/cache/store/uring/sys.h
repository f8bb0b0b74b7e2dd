#pragma once
// Whether io_uring works in this process, asked before the cache opening
// chooses the io_uring page store. The probe sets up a ring of 8 entries and
// creates one file through IORING_OP_OPENAT in $TMPDIR (taken unchanged,
// even empty) or "/tmp", named "kvn_uring_probe_<pid>_<ns since epoch>",
// with O_EXCL|O_NOFOLLOW so that it never opens or truncates a file someone
// planted there; it removes only the file it created. It uses none of the
// request threads. The answer is kept for the process, so it must not depend
// on a signal that happened to arrive: the calling thread holds back its
// asynchronous signals while probing (they are delivered afterwards), a
// signal that still cuts its wait short is waited through, and an open the
// kernel cancelled (EINTR, ECANCELED) is tried again under a new name, up to
// 8 times.
//
// Events (target "korvane_sdk::cache::store::uring::sys"), each answering false:
//   WARN "io_uring not available; falling back to the blocking thread pool" (field error)
//   WARN "io_uring OPENAT(create) probe: submission queue full"
//   WARN "io_uring OPENAT(create) probe: submit_and_wait failed; falling back" (field error)
//   WARN "io_uring OPENAT(create) probe: no CQE"
//   WARN "io_uring OPENAT(create) probe failed (EPERM is common on GHA); falling back to the
//        blocking thread pool" (field error)
// and on success INFO "io_uring is available on this platform (OPENAT create probe ok)".
// A path holding a NUL byte answers false without an event.

#include <string_view>

namespace korvane::cache::uring {

inline constexpr std::string_view kSysLogTarget = "korvane_sdk::cache::store::uring::sys";

// The answer of this process: the first call probes (concurrent first callers
// wait for it), later calls return the kept answer, even in a forked child.
bool uring_available();

// One probe, every time it is called (uring_available keeps the first answer).
bool probe_uring();

}  // namespace korvane::cache::uring
