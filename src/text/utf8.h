#pragma once

// UTF-8 in its strict form: no overlong encodings, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. Whoever needs to validate, decode or encode
// UTF-8 uses these, so that every part of the SDK agrees on what valid text is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// True when all of `text` is well-formed UTF-8. Runs of ASCII are checked
// eight bytes at a time: decoders call this for every string they receive.
bool is_valid_utf8(std::string_view text);

struct Utf8Char {
  char32_t value = 0;       // the code point, or U+FFFD when not valid
  std::uint8_t length = 0;  // bytes taken: 1 to 4, never 0
  bool valid = false;
};

// Decodes the sequence that starts at text[pos] (pos < text.size()). When the
// bytes there are not a whole valid sequence, `length` is that of the maximal
// invalid subpart (the longest prefix that could still have begun a valid
// sequence, at least one byte), so that lossy decoding puts exactly one U+FFFD
// in its place and goes on after it.
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

// Appends the encoding of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace korvane::text
