#pragma once
// One line per measure in the shape bench/run collects into its table:
//   BENCH <measure> | <figure> | <reference> | <ratio> | <goal>
// The human-readable lines of each benchmark stay as they are; these lines
// are the machine-readable summary.
#include <cstdio>
#include <string>

namespace korvane::bench {

// A line whose ratio is already text ("1.2x faster", "-").
inline void report(const std::string& measure, const std::string& figure,
                   const std::string& reference, const std::string& ratio,
                   const std::string& goal) {
  std::printf("BENCH %s | %s | %s | %s | %s\n", measure.c_str(), figure.c_str(), reference.c_str(),
              ratio.c_str(), goal.c_str());
  std::fflush(stdout);
}

inline void report(const std::string& measure, const std::string& figure,
                   const std::string& reference, double ratio, const std::string& goal) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ratio);
  report(measure, figure, reference, std::string(text), goal);
}

// One number through a printf pattern: printed("%.1f MiB/s", rate).
inline std::string printed(const char* pattern, double value) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// "12.3 unit" with a fixed number of decimals.
inline std::string figure(double value, const char* unit, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

}  // namespace korvane::bench
