/*
 * Maps levels to their printed names and back through two tables indexed by the numeric value of
 * Level, and renders field values as text: streamable types through a string stream, durations by
 * integer arithmetic alone. Nothing is kept between calls.
 */
#include <array>
#include <cstdint>
#include <sstream>

#include "log/log.h"
#include "text/unicode.h"

namespace korvane::log {
namespace {

// Both tables follow the enumerator order of Level: the lookups index them by its value without a
// range check, and parse_level casts an index straight back to a Level.
constexpr std::array<std::string_view, 5> kNames = {"trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 5> kColumns = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<std::uint8_t>(level)]; }

std::string_view level_column(Level level) { return kColumns[static_cast<std::uint8_t>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (text::ascii_iequals(text, kNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

namespace detail {
// `write` must cast the pointer back to the type the caller erased; log::display passes a matching
// pair.
std::string stream_display(void (*write)(std::ostream&, const void*), const void* value) {
  std::ostringstream os;
  write(os, value);
  return std::move(os).str();
}
}  // namespace detail

std::string display_duration(std::chrono::nanoseconds d) {
  std::string out;
  std::uint64_t ns;
  if (d.count() < 0) {
    out.push_back('-');
    ns = static_cast<std::uint64_t>(-(d.count() + 1)) + 1;  // no overflow at the minimum
  } else {
    ns = static_cast<std::uint64_t>(d.count());
  }
  // Integer part, fraction (in units of `unit` / 10^digits) and suffix.
  std::uint64_t whole, frac, unit;
  const char* suffix;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, unit = 1'000'000'000, suffix = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, unit = 1'000'000, suffix = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, unit = 1'000, suffix = "\u00b5s";
  } else {
    whole = ns, frac = 0, unit = 1, suffix = "ns";
  }
  out += std::to_string(whole);
  if (frac != 0) {
    out.push_back('.');
    // Digits of frac/unit, trailing zeros dropped.
    while (frac != 0) {
      // Each pass yields one digit, zeros included, so leading zeros survive: 12003 ns leaves frac
      // 3 and unit 1000, and units 100, 10 and 1 give 0, 0 and 3, hence "12.003".
      unit /= 10;
      out.push_back(static_cast<char>('0' + frac / unit));
      frac %= unit;
    }
  }
  out += suffix;
  return out;
}

}  // namespace korvane::log
