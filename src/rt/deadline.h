#pragma once
// Saturating durations and deadlines. A configured time-to-live or time-out
// may be as large as 2^64-1 ms; such values mean "never" and must never wrap
// around into the past. Light header: no Asio.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace korvane::rt {

using Clock = std::chrono::steady_clock;

// Converts between duration types, clamping to the target's range instead of
// overflowing.
template <class To, class Rep, class Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> d) noexcept {
  using ToRep = typename To::rep;
  using ToPeriod = typename To::period;
  // Value in target units, computed in long double only for the range check
  // (its 64-bit mantissa holds every 64-bit integer bound exactly).
  const long double scaled = static_cast<long double>(d.count()) * Period::num * ToPeriod::den /
                             (static_cast<long double>(Period::den) * ToPeriod::num);
  if (scaled >= static_cast<long double>(std::numeric_limits<ToRep>::max())) return To::max();
  if (scaled <= static_cast<long double>(std::numeric_limits<ToRep>::lowest())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

// `ms` milliseconds as a clock duration, Clock::duration::max() when larger.
constexpr Clock::duration duration_from_millis(std::uint64_t ms) noexcept {
  constexpr auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
  if (ms >= max_ms) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// tp + d, clamped to the clock's representable range.
template <class C, class D, class Rep, class Period>
constexpr std::chrono::time_point<C, D> saturating_add(
    std::chrono::time_point<C, D> tp, std::chrono::duration<Rep, Period> d) noexcept {
  using TP = std::chrono::time_point<C, D>;
  const D step = saturating_duration_cast<D>(d);
  // A step that saturated stands for an unbounded one.
  if (step == D::max()) return TP::max();
  if (step == D::min()) return TP::min();
  const D since = tp.time_since_epoch();
  if (step > D::zero() && since > D::max() - step) return TP::max();
  if (step < D::zero() && since < D::min() - step) return TP::min();
  return tp + step;
}

// a + b for durations, clamped.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> saturating_add(
    std::chrono::duration<Rep, Period> a, std::chrono::duration<Rep, Period> b) noexcept {
  using D = std::chrono::duration<Rep, Period>;
  if (b > D::zero() && a > D::max() - b) return D::max();
  if (b < D::zero() && a < D::min() - b) return D::min();
  return a + b;
}

// now + d on the steady clock, clamped; Clock::time_point::max() means never.
template <class Rep, class Period>
Clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) noexcept {
  return saturating_add(Clock::now(), d);
}

// deadline_after(*d), or never when there is no time-out.
template <class Rep, class Period>
Clock::time_point deadline_after(
    const std::optional<std::chrono::duration<Rep, Period>>& d) noexcept {
  return d ? deadline_after(*d) : Clock::time_point::max();
}

// How long until `deadline` (never: a huge duration), zero once past.
inline Clock::duration time_left(Clock::time_point deadline) noexcept {
  const Clock::time_point now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

inline constexpr bool is_never(Clock::time_point deadline) noexcept {
  return deadline == Clock::time_point::max();
}

}  // namespace korvane::rt
