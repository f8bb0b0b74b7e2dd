#pragma once

// Unicode character properties and the text operations built on them.

#include <string>
#include <string_view>

namespace korvane::text {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Strip White_Space code points from one or both ends. Bytes that do not
// decode as UTF-8 are not white space, so they stop the trim.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Letters and digits: the Unicode alphabetic or numeric code points.
bool is_alphanumeric(char32_t c);
// The code points with the Unicode upper-case property.
bool is_upper_case(char32_t c);

// Full Unicode lower-casing of UTF-8 text (bytes that do not decode are kept).
std::string unicode_lower(std::string_view text);

// True for the code points that a quoted (debug-formatted) text writes as
// \u{..}: those that are not printable, and those that extend a grapheme (so
// that a combining mark never attaches itself to the quote before it).
bool needs_debug_escape(char32_t c);

}  // namespace korvane::text
