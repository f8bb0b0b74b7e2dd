#pragma once

// Tests of what a short request time-out does. The time-out also bounds
// waits that only a busy machine misses: the worker's response head, or its
// first answer. Such a test runs its case with the short time-out first and,
// when the machine was too slow for the case's premise, again with longer
// ones; the attempt with the longest time-out always counts.

#include <array>
#include <chrono>
#include <cstddef>

#include "error.h"

namespace korvane::testing {

// Runs `attempt(timeout, last)` with `first`, then 8 and 40 times as long,
// until it returns true. An attempt returns false, before asserting
// anything, when the machine missed its premise and `last` is false.
template <class Attempt>
void with_growing_timeouts(std::chrono::milliseconds first, Attempt attempt) {
  const std::array<std::chrono::milliseconds, 3> timeouts = {first, first * 8, first * 40};
  for (std::size_t i = 0; i < timeouts.size(); ++i) {
    if (attempt(timeouts[i], i + 1 == timeouts.size())) return;
  }
}

// Whether `error` ended a stream whose response head did not come within the
// request time-out: the call layer's own status, without a text of the SDK.
inline bool head_came_late(const SdkError& error) {
  const GrpcStatus* status = error.status();
  return status != nullptr && status->code == GrpcStatus::kDeadlineExceeded &&
         status->message == "Deadline Exceeded";
}

}  // namespace korvane::testing
