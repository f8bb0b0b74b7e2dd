#pragma once

// Compile-time checks of tables that hold one row per value of an enumeration,
// indexed by the value: use as
//   static_assert(korvane::is_enum_table(kRows, &Row::kind, kKindCount));
// so that a value added without its row, or rows out of order, stop the build.

#include <cstddef>

namespace korvane {

// Exactly `count` rows, row i holding the enumerator numbered first + i.
template <class Row, class Enum, std::size_t N>
constexpr bool is_enum_table(const Row (&rows)[N], Enum Row::*key, int count, int first = 0) {
  if (static_cast<int>(N) != count) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<long long>(rows[i].*key) != first + static_cast<long long>(i)) return false;
  }
  return true;
}

}  // namespace korvane
