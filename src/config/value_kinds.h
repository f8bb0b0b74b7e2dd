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
#include <type_traits>
#include <vector>

#include "config/duration.h"
#include "config/enums.h"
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

// A byte size with its optional suffix (parse_byte_size, beside which it is
// defined); 0 only when zero_ok.
bool set_size(std::string_view v, std::uint64_t& field, bool zero_ok);

// The parse operation of each enumeration a setting can hold.
inline auto parser_of(const std::optional<WriteType>&) { return parse_write_type; }
inline auto parser_of(const AuthType&) { return parse_auth_type; }
inline auto parser_of(const EvictionPolicy&) { return parse_eviction_policy; }
inline auto parser_of(const MasterPoolSchedule&) { return parse_master_pool_schedule; }

// Through the field's enumeration parse operation; its error text is dropped.
template <class T>
bool set_enum(std::string_view v, T& field) {
  auto parsed = parser_of(field)(v);
  if (!parsed) return false;
  field = *parsed;
  return true;
}

// How a value is read, named as the configuration documentation names the
// kinds. A setting has one kind per source (properties, environment).
enum class ValueKind : std::uint8_t {
  Flag,       // "true"/"false", any letter case
  ExactFlag,  // exactly "true" or "false"
  Text,       // non-empty text; an optional field becomes present
  List,       // split at ",", pieces trimmed, empty ones dropped; at least one piece
  Size,       // a byte size, "KB"/"MB"/"GB" allowed; 0 ignored
  Size0,      // as Size, 0 accepted
  Count,      // an unsigned decimal number; 0 accepted
  CountNz,    // as Count, 0 ignored
  Count1,     // as Count, 0 becoming 1
  Ms,         // milliseconds; 0 accepted
  Ms1000,     // milliseconds, from 1000 up
  Port,       // an unsigned 16-bit number
  Signed,     // a signed 64-bit number
  Enum,       // the field's enumeration parse operation
};

// Whether a field of type T can be read with the kind: the one place that
// pairs kinds with field types (the settings table is checked against it).
template <class T>
constexpr bool fits(ValueKind kind) {
  switch (kind) {
    case ValueKind::Flag:
    case ValueKind::ExactFlag:
      return std::is_same_v<T, bool>;
    case ValueKind::Text:
      return std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;
    case ValueKind::List:
      return std::is_same_v<T, std::vector<std::string>>;
    case ValueKind::Size:
    case ValueKind::Size0:
    case ValueKind::Count:
    case ValueKind::CountNz:
    case ValueKind::Count1:
      return std::is_same_v<T, std::uint64_t>;
    case ValueKind::Ms:
    case ValueKind::Ms1000:
      return std::is_same_v<T, Duration>;
    case ValueKind::Port:
      return std::is_same_v<T, std::uint16_t>;
    case ValueKind::Signed:
      return std::is_same_v<T, std::int64_t>;
    case ValueKind::Enum:
      return requires(const T& field) { parser_of(field); };
  }
  return false;
}

// Reads `v` by its kind into the field; whether the field changed.
template <class T>
bool set_value(ValueKind kind, std::string_view v, T& field) {
  switch (kind) {
    case ValueKind::Flag:
      if constexpr (fits<T>(ValueKind::Flag)) return set_flag(v, field);
      break;
    case ValueKind::ExactFlag:
      if constexpr (fits<T>(ValueKind::ExactFlag)) return set_exact_flag(v, field);
      break;
    case ValueKind::Text:
      if constexpr (fits<T>(ValueKind::Text)) return set_text(v, field);
      break;
    case ValueKind::List:
      if constexpr (fits<T>(ValueKind::List)) return set_list(v, field);
      break;
    case ValueKind::Size:
      if constexpr (fits<T>(ValueKind::Size)) return set_size(v, field, false);
      break;
    case ValueKind::Size0:
      if constexpr (fits<T>(ValueKind::Size0)) return set_size(v, field, true);
      break;
    case ValueKind::Count:
      if constexpr (fits<T>(ValueKind::Count)) return set_count(v, field);
      break;
    case ValueKind::CountNz:
      if constexpr (fits<T>(ValueKind::CountNz)) return set_count(v, field, Zero::Ignored);
      break;
    case ValueKind::Count1:
      if constexpr (fits<T>(ValueKind::Count1)) return set_count(v, field, Zero::BecomesOne);
      break;
    case ValueKind::Ms:
      if constexpr (fits<T>(ValueKind::Ms)) return set_ms(v, field);
      break;
    case ValueKind::Ms1000:
      if constexpr (fits<T>(ValueKind::Ms1000)) return set_ms(v, field, 1000);
      break;
    case ValueKind::Port:
      if constexpr (fits<T>(ValueKind::Port)) return set_port(v, field);
      break;
    case ValueKind::Signed:
      if constexpr (fits<T>(ValueKind::Signed)) return set_signed(v, field);
      break;
    case ValueKind::Enum:
      if constexpr (fits<T>(ValueKind::Enum)) return set_enum(v, field);
      break;
  }
  return false;  // a kind that does not fit the field: the settings table rules it out
}

}  // namespace korvane::config
