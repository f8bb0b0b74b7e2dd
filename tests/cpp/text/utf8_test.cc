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
      {.in = "", .valid = true},
      {.in = "plain ascii text, longer than a word", .valid = true},
      {.in = std::string("nul\0inside", 10), .valid = true},
      {.in = "\xc2\x80\xdf\xbf", .valid = true},          // U+0080, U+07FF
      {.in = "\xe0\xa0\x80\xef\xbf\xbf", .valid = true},  // U+0800, U+FFFF
      {.in = "\xed\x9f\xbf\xee\x80\x80", .valid = true},  // U+D7FF, U+E000 around the surrogates
      {.in = "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", .valid = true},  // U+10000, U+10FFFF
      {.in = "1234567\xe6\x97\xa5"
             "89abcdef",
       .valid = true},                     // a sequence across an 8-byte word
      {.in = "\x80", .valid = false},      // lone continuation byte
      {.in = "\xc0\xaf", .valid = false},  // overlong "/"
      {.in = "\xc1\xbf", .valid = false},
      {.in = "\xe0\x80\xaf", .valid = false},      // overlong, three bytes
      {.in = "\xf0\x80\x80\xaf", .valid = false},  // overlong, four bytes
      {.in = "\xed\xa0\x80", .valid = false},      // U+D800
      {.in = "\xed\xbf\xbf", .valid = false},      // U+DFFF
      {.in = "\xf4\x90\x80\x80", .valid = false},  // U+110000
      {.in = "\xf5\x80\x80\x80", .valid = false},
      {.in = "\xfe", .valid = false},
      {.in = "\xff", .valid = false},
      {.in = "\xe2\x82", .valid = false},                     // cut short at the end
      {.in = "\xe2\x82\x41", .valid = false},                 // ASCII where a continuation belongs
      {.in = "12345678\xff", .valid = false},                 // after a whole ASCII word
      {.in = "1234567812345678abcdefg\xc3", .valid = false},  // cut short after several words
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
      {.in = "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       .out = "a\uFFFD\uFFFD\uFFFD"
              "b\uFFFD"
              "c\uFFFD\uFFFD"
              "d"},
      // Bytes that no valid sequence starts with are replaced one by one.
      {.in = "\xc0\xaf", .out = "\uFFFD\uFFFD"},
      {.in = "\xed\xa0\x80", .out = "\uFFFD\uFFFD\uFFFD"},
      {.in = "\xf4\x90\x80\x80", .out = "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {.in = "\xf0\x9f\x98", .out = "\uFFFD"},
      {.in = "caf\xc3\xa9", .out = "caf\xc3\xa9"},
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
