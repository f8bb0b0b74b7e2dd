#pragma once

// Putting the calling thread to sleep for a while, whatever signals it
// receives meanwhile.
//
// std::this_thread::sleep_for restarts an interrupted nanosleep with the
// time the kernel says is left, and that figure counts the thread's timer
// slack (50 us by default): every interruption adds the slack less the time
// slept since the last one. A thread that a profiler's or an interpreter's
// timer signals more often than that never wakes while the signals go on (a
// 5 ms sleep was measured at 3.5 s under a 50 us timer). This sleep aims at
// one deadline on the monotonic clock, so an interruption only resumes it.

#include <chrono>

namespace korvane::os {

// Sleeps until `duration` has passed on the monotonic clock (the clock of
// std::chrono::steady_clock), through any signal; returns at once for a
// duration that is not positive. A huge duration sleeps for good.
void sleep_for(std::chrono::nanoseconds duration);

}  // namespace korvane::os
