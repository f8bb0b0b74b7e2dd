/*
 * Trims, lower-cases and compares text, and classifies single code points. ASCII is settled by
 * plain range checks; beyond it, letter properties and case mappings come from one C.UTF-8 locale,
 * created on first use and shared by later calls. If that locale cannot be created, non-ASCII
 * characters count as neither alphanumeric nor upper case, and lower-casing leaves them as they
 * are, except U+0130.
 */
#include "text/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "text/unicode_table.h"
#include "text/utf8.h"

namespace korvane::text {
namespace {

char ascii_to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The length of the valid sequence that ends just before text[end], or 0 when
// the bytes there do not decode.
std::size_t valid_length_before(std::string_view text, std::size_t end, char32_t& out) {
  // Tries the shortest length first. For C3 A9, one byte (A9) does not decode and two bytes do,
  // giving 2. The length must match as well: with a space followed by a stray A9, decoding from
  // the space succeeds but takes one byte, not two, so the stray byte is not swallowed and the
  // result is 0.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const Utf8Char c = decode_utf8(text, end - len);
    if (c.valid && c.length == len) {
      out = c.value;
      return len;
    }
  }
  return 0;
}

locale_t utf8_locale() {
  // glibc ships C.UTF-8 built in; its case tables cover all of Unicode's
  // simple mappings. Made once, never freed.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid || !is_white_space(c.value)) break;
    i += c.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  char32_t cp;
  while (end > 0) {
    const std::size_t n = valid_length_before(text, end, cp);
    // `cp` is unset when n is 0, so that test has to come first.
    if (n == 0 || !is_white_space(cp)) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_to_lower);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_to_upper);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Passing both ends makes texts of different lengths unequal instead of reading past the shorter
  // one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_to_lower(x) == ascii_to_lower(y); });
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

bool is_upper_case(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(c), loc) != 0;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // Only a first estimate, as the result can outgrow the input: U+0130 takes two bytes and becomes
  // three.
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) {
      // Copies a single byte and decodes again from the next, so a broken sequence comes out byte
      // for byte.
      out.push_back(text[i++]);
      continue;
    }
    i += c.length;
    if (c.value < 0x80) {
      out.push_back(ascii_to_lower(static_cast<char>(c.value)));
    } else if (c.value == 0x130) {
      // The one letter whose full lower case is two code points: i + U+0307.
      out.push_back('i');
      append_utf8(out, 0x307);
    } else {
      const wint_t lowered = loc != static_cast<locale_t>(0)
                                 ? towlower_l(static_cast<wint_t>(c.value), loc)
                                 : static_cast<wint_t>(c.value);
      append_utf8(out, static_cast<char32_t>(lowered));
    }
  }
  return out;
}

bool needs_debug_escape(char32_t c) {
  const auto* begin = detail::kEscapedRanges;
  const auto* end = begin + detail::kEscapedRangeCount;
  // First range whose upper bound is >= c.
  const auto* it = std::lower_bound(
      begin, end, c, [](const detail::CodeRange& r, char32_t v) { return r.hi < v; });
  // The ranges are sorted and disjoint, so only the one found can hold `c`. With ranges 10-20 and
  // 30-40, 25 finds 30-40 and fails on `lo`; 50 finds none.
  return it != end && it->lo <= c;
}

}  // namespace korvane::text
