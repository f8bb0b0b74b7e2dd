#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::text {
namespace {

// Every character decoded one after another, invalid subparts as U+FFFD.
std::string lossy(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const Utf8Char c = decode_utf8(in, i);
    EXPECT_GE(c.length, 1);
    append_utf8(out, c.value);
    i += c.length;
  }
  return out;
}

bool all_decode(std::string_view in) {
  for (std::size_t i = 0; i < in.size();) {
    const Utf8Char c = decode_utf8(in, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

TEST(Utf8, StrictValidation) {
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, longer than a word", true},
      {std::string("nul\0inside", 10), true},
      {"\xc2\x80\xdf\xbf", true},                  // U+0080, U+07FF
      {"\xe0\xa0\x80\xef\xbf\xbf", true},          // U+0800, U+FFFF
      {"\xed\x9f\xbf\xee\x80\x80", true},          // U+D7FF, U+E000 around the surrogates
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
      {"1234567\xe6\x97\xa5"
       "89abcdef",
       true},               // a sequence across an 8-byte word
      {"\x80", false},      // lone continuation byte
      {"\xc0\xaf", false},  // overlong "/"
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},  // overlong, four bytes
      {"\xed\xa0\x80", false},      // U+D800
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xfe", false},
      {"\xff", false},
      {"\xe2\x82", false},                     // cut short at the end
      {"\xe2\x82\x41", false},                 // ASCII where a continuation belongs
      {"12345678\xff", false},                 // after a whole ASCII word
      {"1234567812345678abcdefg\xc3", false},  // cut short after several words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(all_decode(c.in), c.valid);  // the decoder draws the same line
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // One replacement for a cut-short sequence, one for each stray byte.
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "a\uFFFD\uFFFD\uFFFD"
       "b\uFFFD"
       "c\uFFFD\uFFFD"
       "d"},
      // Bytes that no valid sequence starts with are replaced one by one.
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", "\uFFFD"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lossy(c.in), c.out);
  }
}

TEST(Utf8, EncodeDecodeRoundTripAtEveryWidthBoundary) {
  for (const char32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes;
    append_utf8(bytes, cp);
    const Utf8Char c = decode_utf8(bytes, 0);
    EXPECT_TRUE(c.valid) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(c.value, cp);
    EXPECT_EQ(c.length, bytes.size());
  }
}

}  // namespace
}  // namespace korvane::text
