/*
 * Builds the quoted form in one left-to-right pass that appends to the caller's string: stretches
 * of plain ASCII are copied whole, and whatever stops a stretch is decoded as one character, then
 * escaped or encoded again.
 */
#include "log/quote.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "text/unicode.h"
#include "text/utf8.h"

namespace korvane::log {

void append_quoted(std::string& out, std::string_view value) {
  // Room for the text and both quotes; escapes can still make the string grow.
  out.reserve(out.size() + value.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    // Plain printable ASCII is by far the common case: copy it in runs.
    std::size_t run = i;
    while (run < value.size()) {
      const unsigned char c = static_cast<unsigned char>(value[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(value.substr(i, run - i));
    i = run;
    if (i == value.size()) break;
    // Lossy: each maximal invalid subpart shows as one U+FFFD.
    const text::Utf8Char c = text::decode_utf8(value, i);
    i += c.length;
    switch (c.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (text::needs_debug_escape(c.value)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                         static_cast<std::uint32_t>(c.value));
        } else {
          text::append_utf8(out, c.value);
        }
    }
  }
  out.push_back('"');
}

// append_bare in format.cc cuts the first and last byte off this result, so it must keep exactly
// one quote at each end.
std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace korvane::log
