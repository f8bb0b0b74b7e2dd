#include "os/sleep.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace korvane::os {

void sleep_for(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  // steady_clock reads CLOCK_MONOTONIC; the deadline saturates rather than
  // wraps, since a wrapped one would lie in the past and not sleep at all.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t until =
      duration.count() > kLatest - now ? kLatest : now + std::int64_t{duration.count()};
  constexpr std::int64_t kBillion = 1'000'000'000;
  const timespec deadline{static_cast<time_t>(until / kBillion),
                          static_cast<long>(until % kBillion)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace korvane::os
