#pragma once

// Text helpers shared by the configuration parsers: UTF-8 validation, the
// Unicode White_Space trim and case mapping, and the comma-separated list.

#include <string>
#include <string_view>
#include <vector>

namespace korvane::config {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (bytes that do not decode are kept).
std::string unicode_lower(std::string_view text);

// Splits at every ",", trims each piece and drops the empty ones.
std::vector<std::string> split_list(std::string_view text);

}  // namespace korvane::config
