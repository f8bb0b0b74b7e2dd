#pragma once
// Figures over the rounds of a benchmark. The machines are shared and noisy:
// rounds alternate between the roads compared, and medians count.

#include <algorithm>
#include <vector>

namespace korvane::bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace korvane::bench
