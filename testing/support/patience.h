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

#if defined(__SANITIZE_THREAD__)
#define KORVANE_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_TEST_THREAD_SANITIZER 1
#endif
#endif

// Under ThreadSanitizer a suite that calls gRPC gets thousands of reports
// from its uninstrumented libraries, and writing them out stalls the
// process, for seconds at a time. Such a build gets one more, longer
// attempt.
#ifdef KORVANE_TEST_THREAD_SANITIZER
inline constexpr std::array<int, 4> kTimeoutFactors = {1, 8, 40, 200};
#else
inline constexpr std::array<int, 3> kTimeoutFactors = {1, 8, 40};
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(KORVANE_TEST_THREAD_SANITIZER)
#define KORVANE_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_TEST_SANITIZER 1
#endif
#endif

// How many times as long as a plain build's a sanitizer's build may take for
// what a test bounds without measuring it: a worker wait bound set only so
// that a silent worker fails soon caps the connects to the live workers too
// (TCP, HTTP/2 and the SASL exchange), and their flushes.
#ifdef KORVANE_TEST_SANITIZER
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// Runs `attempt(timeout, last)` with `first`, then 8 and 40 times as long
// (and 200 times under ThreadSanitizer), until it returns true. An attempt
// returns false, before asserting anything, when the machine missed its
// premise and `last` is false.
template <class Attempt>
void with_growing_timeouts(std::chrono::milliseconds first, Attempt attempt) {
  for (std::size_t i = 0; i < kTimeoutFactors.size(); ++i) {
    if (attempt(first * kTimeoutFactors[i], i + 1 == kTimeoutFactors.size())) return;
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
