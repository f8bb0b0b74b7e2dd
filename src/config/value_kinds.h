#pragma once

// How one property or environment value sets one field. Each setter returns
// whether it changed the field; a value that its kind rejects leaves the
// field alone (configuration values that do not parse are ignored silently).
// The callers decide about trimming: properties come trimmed, environment
// values are taken exactly as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/duration.h"
#include "config/number_parse.h"
#include "config/split_list.h"
#include "text/unicode.h"

namespace korvane::config {

// "true"/"false", any letter case.
inline bool set_flag(std::string_view v, bool& field) {
  const std::string lower = text::ascii_lower(v);
  if (lower == "true") return field = true, true;
  if (lower == "false") return field = false, true;
  return false;
}

// Exactly "true" or "false".
inline bool set_exact_flag(std::string_view v, bool& field) {
  if (v == "true") return field = true, true;
  if (v == "false") return field = false, true;
  return false;
}

inline bool set_text(std::string_view v, std::string& field) {
  if (v.empty()) return false;
  field.assign(v);
  return true;
}

inline bool set_text(std::string_view v, std::optional<std::string>& field) {
  if (v.empty()) return false;
  field.emplace(v);
  return true;
}

inline bool set_list(std::string_view v, std::vector<std::string>& field) {
  std::vector<std::string> pieces = split_list(v);
  if (pieces.empty()) return false;
  field = std::move(pieces);
  return true;
}

enum class Zero { Accepted, Ignored, BecomesOne };

inline bool set_count(std::string_view v, std::uint64_t& field, Zero zero = Zero::Accepted) {
  auto n = parse_u64(v);
  if (!n) return false;
  if (*n == 0 && zero == Zero::Ignored) return false;
  field = (*n == 0 && zero == Zero::BecomesOne) ? 1 : *n;
  return true;
}

// Milliseconds, accepted from min_ms upwards; huge values saturate to "never".
inline bool set_ms(std::string_view v, Duration& field, std::uint64_t min_ms = 0) {
  auto n = parse_u64(v);
  if (!n || *n < min_ms) return false;
  field = duration_from_ms(*n);
  return true;
}

inline bool set_port(std::string_view v, std::uint16_t& field) {
  auto n = parse_u16(v);
  if (!n) return false;
  field = *n;
  return true;
}

inline bool set_signed(std::string_view v, std::int64_t& field) {
  auto n = parse_i64(v);
  if (!n) return false;
  field = *n;
  return true;
}

// Through one of the enumeration parse operations; its error text is dropped.
template <class T, class Parser>
bool set_enum(std::string_view v, T& field, Parser parse) {
  auto parsed = parse(v);
  if (!parsed) return false;
  field = *parsed;
  return true;
}

template <class T, class Parser>
bool set_enum(std::string_view v, std::optional<T>& field, Parser parse) {
  auto parsed = parse(v);
  if (!parsed) return false;
  field = *parsed;
  return true;
}

}  // namespace korvane::config
