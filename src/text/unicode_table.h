#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::text::detail {

struct CodeRange {
  std::uint32_t lo, hi;  // inclusive
};

// Sorted, disjoint ranges of the code points that quoted texts write as \u{..}.
extern const CodeRange kEscapedRanges[];
extern const std::size_t kEscapedRangeCount;

}  // namespace korvane::text::detail
