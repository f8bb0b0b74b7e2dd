/*
 * Validates, trims, case-maps and splits UTF-8 configuration text. The validating, trimming and
 * Unicode lower-casing paths step through the text with decode, and its 0 for a bad sequence means
 * something different in each: validation fails, trimming stops there, and lower-casing copies the
 * byte. The trim functions return views into their argument, whose buffer must outlive them; the
 * case and list functions return strings of their own.
 */
#include "config/text.h"

#include <locale.h>
#include <wctype.h>

namespace korvane::config {

namespace {

// Decodes one UTF-8 sequence at text[i]. Returns its length, or 0 when the
// bytes there are not a valid sequence.
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // The smallest code point that needs len bytes. A smaller result is an overlong form: C0 80
  // decodes to 0, below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Does not check cp: surrogates and values above 0x10FFFF must be kept out by the caller.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point that ends just before text[end], with its length; 0 when the
// bytes there do not decode.
std::size_t decode_back(std::string_view text, std::size_t end, char32_t& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    // The length must match exactly. In "a" followed by a stray 80, len 2 decodes only the "a" and
    // returns 1; accepting that would skip the bad byte. It also rejects a sequence running past
    // end.
    if (decode(text, end - len, out) == len) return len;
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

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    const std::size_t n = decode(text, i, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  char32_t cp;
  while (end > 0) {
    const std::size_t n = decode_back(text, end, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Bytes above 0x7F stay as they are, so multi-byte sequences survive intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode(text, i, cp);
    if (n == 0) {
      // Advancing a single byte lets decoding resume at the next valid sequence.
      out.push_back(text[i++]);
      continue;
    }
    i += n;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else if (cp == 0x130) {
      // The one letter whose full lower case is two code points: i + U+0307.
      out.push_back('i');
      encode(0x307, out);
    } else {
      // Without the locale, non-ASCII letters keep their case.
      const wint_t lowered =
          loc != static_cast<locale_t>(0) ? towlower_l(static_cast<wint_t>(cp), loc) : cp;
      encode(static_cast<char32_t>(lowered), out);
    }
  }
  return out;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    // Tested after the push because the last piece has no comma behind it; empty text passes
    // through once and gives an empty list.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace korvane::config
