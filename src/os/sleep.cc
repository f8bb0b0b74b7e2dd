#include "os/sleep.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace korvane::os {

void sleep_for(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  constexpr std::int64_t kBillion = 1'000'000'000;
  const std::int64_t ns = duration.count();
  const std::int64_t secs = ns / kBillion;
  deadline.tv_nsec += static_cast<long>(ns % kBillion);
  const std::int64_t carry = deadline.tv_nsec >= kBillion ? 1 : 0;
  deadline.tv_nsec -= static_cast<long>(carry * kBillion);
  // Saturates rather than wraps: a deadline in the past would not sleep.
  constexpr auto kLatest = std::numeric_limits<decltype(deadline.tv_sec)>::max();
  if (secs > kLatest - deadline.tv_sec - carry) {
    deadline.tv_sec = kLatest;
  } else {
    deadline.tv_sec += static_cast<decltype(deadline.tv_sec)>(secs + carry);
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace korvane::os
