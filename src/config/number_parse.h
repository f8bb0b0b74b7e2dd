#pragma once

// Decimal integer readers with the reason texts that byte-size errors show.
// Accepted: an optional "+" (and "-" for signed), then ASCII digits only.

#include <cstdint>
#include <string_view>

#include "error.h"

namespace korvane::config {

enum class IntParseError {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

std::string_view reason_text(IntParseError error);

Result<std::uint64_t, IntParseError> parse_u64(std::string_view text);
Result<std::int64_t, IntParseError> parse_i64(std::string_view text);
Result<std::uint16_t, IntParseError> parse_u16(std::string_view text);

}  // namespace korvane::config
