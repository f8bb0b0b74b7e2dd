#pragma once

// The quoted form of a text, as log lines show text fields and as messages and
// reprs show quoted values: double quotes around it; a double quote or
// backslash gets a backslash before it (a single quote does not); tab, carriage
// return, line feed and NUL appear as \t, \r, \n and \0; other non-printable
// characters and combining (grapheme-extending) marks as \u{hex} (lower-case,
// no leading zeros); everything else, non-ASCII included, as it is. Bytes that
// are not valid UTF-8 show as U+FFFD.

#include <string>
#include <string_view>

namespace korvane::log {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace korvane::log
