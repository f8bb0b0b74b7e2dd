#pragma once

// Configured intervals and time-outs. Keys and variables give them as
// unsigned 64-bit milliseconds or seconds; the record keeps nanoseconds.
// Conversions saturate: a value too large for the record means "never" and
// must not wrap around into a short or negative interval.

#include <chrono>
#include <cstdint>
#include <limits>

namespace korvane {

using Duration = std::chrono::nanoseconds;

constexpr Duration kNeverDuration = Duration::max();

constexpr Duration duration_from_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
  if (ms > kMaxMs) return kNeverDuration;
  return Duration(static_cast<Duration::rep>(ms * 1'000'000));
}

constexpr Duration duration_from_secs(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()) / 1'000'000'000;
  if (secs > kMaxSecs) return kNeverDuration;
  return Duration(static_cast<Duration::rep>(secs * 1'000'000'000));
}

// Whole milliseconds (the fraction below 1 ms dropped); negative counts as 0.
constexpr std::uint64_t duration_to_ms(Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

}  // namespace korvane
