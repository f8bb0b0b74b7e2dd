#pragma once
// One line per measure in the shape bench/run collects into its table:
//   BENCH <measure> | <figure> | <reference> | <ratio> | <goal>
// The human-readable lines of each benchmark stay as they are; these lines
// are the machine-readable summary.
#include <cstdio>
#include <string>

namespace korvane::bench {

inline void report(const std::string& measure, const std::string& figure,
                   const std::string& reference, double ratio, const std::string& goal) {
  std::printf("BENCH %s | %s | %s | %.2f | %s\n", measure.c_str(), figure.c_str(),
              reference.c_str(), ratio, goal.c_str());
  std::fflush(stdout);
}

// "12.3 unit" with a fixed number of decimals.
inline std::string figure(double value, const char* unit, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

}  // namespace korvane::bench
