#pragma once
// The fallback delivery: how results reach loops that do not drain their
// channel (blocked by user code, closed, destroyed, or unable to watch a
// descriptor). Results are queued (deliver_via_fallback, op_result.h) for
// one job at a time on the blocking pool, which takes the lock, converts
// them, and schedules everything that finished meanwhile with one
// loop.call_soon_threadsafe per loop: a loop that is merely busy gets its
// results on its next turn; a closed one is reported on standard error and
// its futures stay pending.

namespace korvane::py {

// In a forked child: a fresh queue (the parent's may be locked by, or wait
// for, threads that do not exist here; what it holds is leaked).
void reset_fallback_delivery_after_fork() noexcept;

}  // namespace korvane::py
