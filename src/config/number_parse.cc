/*
 * Reads decimal integers without exceptions or silent wrap-around. Each typed reader strips the
 * sign with digits_of, then lets accumulate_unsigned build the value against the largest one its
 * type allows. The signed reader works on an unsigned magnitude and applies the sign last.
 */
#include "config/number_parse.h"

#include <limits>

namespace korvane::config {

namespace {

// Reads digits one by one; as with a checked accumulator, the first problem
// met decides the error (an overflow before a later bad character wins).
template <class U>
Result<U, IntParseError> accumulate_unsigned(std::string_view digits, U limit) {
  U value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return IntParseError::InvalidDigit;
    const U d = static_cast<U>(c - '0');
    // Both tests run before the step they guard, so value never wraps. For a limit of 65535, 6553
    // passes and becomes 65530; a next digit of 5 fits, 6 is refused. A value of 6554 is refused
    // before multiplying.
    if (value > limit / 10) return IntParseError::PosOverflow;
    value = static_cast<U>(value * 10);
    if (value > limit - d) return IntParseError::PosOverflow;
    value = static_cast<U>(value + d);
  }
  return Result<U, IntParseError>::success(value);
}

// Strips one sign; a sign alone is an invalid digit, nothing at all is empty.
Result<std::string_view, IntParseError> digits_of(std::string_view text, bool allow_minus,
                                                  bool& negative) {
  // Set before any return, as the callers pass an uninitialised flag.
  negative = false;
  if (text.empty()) return IntParseError::Empty;
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return IntParseError::InvalidDigit;
  if (text[0] == '+') return text.substr(1);
  // Without allow_minus the '-' stays in the text, so "-5" fails as an invalid digit in the
  // accumulator. So does "+-5", because only one sign is removed.
  if (text[0] == '-' && allow_minus) {
    negative = true;
    return text.substr(1);
  }
  return text;
}

}  // namespace

std::string_view reason_text(IntParseError error) {
  switch (error) {
    case IntParseError::Empty:
      return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit:
      return "invalid digit found in string";
    case IntParseError::PosOverflow:
      return "number too large to fit in target type";
    case IntParseError::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

Result<std::uint64_t, IntParseError> parse_u64(std::string_view text) {
  bool negative;
  auto digits = digits_of(text, false, negative);
  if (!digits) return digits.error();
  return accumulate_unsigned<std::uint64_t>(*digits, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint16_t, IntParseError> parse_u16(std::string_view text) {
  bool negative;
  auto digits = digits_of(text, false, negative);
  if (!digits) return digits.error();
  return accumulate_unsigned<std::uint16_t>(*digits, std::numeric_limits<std::uint16_t>::max());
}

Result<std::int64_t, IntParseError> parse_i64(std::string_view text) {
  bool negative;
  auto digits = digits_of(text, true, negative);
  if (!digits) return digits.error();
  // Accumulate the magnitude; the negative range is one larger.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  auto magnitude = accumulate_unsigned<std::uint64_t>(*digits, limit);
  if (!magnitude) {
    // The accumulator knows only magnitudes, so its overflow is renamed for a negative number:
    // "-9223372036854775809" is too small, not too large.
    if (magnitude.error() == IntParseError::PosOverflow && negative) {
      return IntParseError::NegOverflow;
    }
    return magnitude.error();
  }
  if (negative) {
    // Negating while still unsigned is well defined even for the magnitude 2^63, which has no
    // positive int64 counterpart; the cast then yields INT64_MIN.
    return Result<std::int64_t, IntParseError>::success(static_cast<std::int64_t>(0 - *magnitude));
  }
  return Result<std::int64_t, IntParseError>::success(static_cast<std::int64_t>(*magnitude));
}

}  // namespace korvane::config
