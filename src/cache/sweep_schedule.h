#pragma once
// SweepSchedule: when a map swept of its stale entries sweeps next. The
// first sweep comes once the map holds more than `first` entries; after
// that, only once it has doubled since the last sweep left it. While most
// entries are fresh, a sweep at every insertion would scan the whole map
// each time (under the map's lock), making insertions cost the square of
// the map's size; this way stale entries wait at most until the map doubles,
// so it keeps within about twice its live entries (or `first`).
//
// Not thread-safe: guarded by the lock of the map it schedules.

#include <algorithm>
#include <cstddef>

namespace korvane::cache {

class SweepSchedule {
 public:
  explicit constexpr SweepSchedule(std::size_t first) noexcept : first_(first), above_(first) {}

  // Whether a map of `size` entries sweeps now.
  bool due(std::size_t size) const noexcept { return size > above_; }
  // A sweep left `left` entries.
  void swept(std::size_t left) noexcept {
    ++sweeps_;
    above_ = std::max(first_, 2 * left);
  }
  // The map was emptied: the next sweep comes after `first` again.
  void reset() noexcept { above_ = first_; }
  // How many sweeps ran (for tests).
  std::size_t sweeps() const noexcept { return sweeps_; }

 private:
  std::size_t first_;
  std::size_t above_;
  std::size_t sweeps_ = 0;
};

}  // namespace korvane::cache
