/*
 * Runs tables and single cases through the trimming and case-mapping functions, with attention to
 * non-ASCII characters and bytes that are not valid UTF-8.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::text {
namespace {

TEST(Unicode, TrimStripsWhiteSpaceOnlyAndStopsAtUndecodableBytes) {
  // Each row gives the input, then the results of trimming the start, the end and both.
  const struct {
    std::string in;
    std::string start, end, both;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {" a b ", "a b ", " a b", "a b"},
      // U+00A0, U+0085, U+3000, U+2028 are White_Space; U+200B is not.
      {"\u00a0\xc2\x85x\u3000\u2028", "x\u3000\u2028", "\u00a0\xc2\x85x", "x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"\xff x \xff", "\xff x \xff", "\xff x \xff", "\xff x \xff"},
      {" \xe3\x80", "\xe3\x80", " \xe3\x80", "\xe3\x80"},  // cut-short U+3000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
    EXPECT_EQ(trim(c.in), c.both);
  }
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(ascii_lower("MiXeD \xc3\x80"), "mixed \xc3\x80");  // À left alone
  EXPECT_EQ(ascii_upper("MiXeD \xc3\xa0"), "MIXED \xc3\xa0");
  EXPECT_TRUE(ascii_iequals("WaRn", "warn"));
  EXPECT_FALSE(ascii_iequals("war", "warn"));
  // À and à differ only in case, but the ASCII comparison does not fold them.
  EXPECT_FALSE(ascii_iequals("\xc3\x80", "\xc3\xa0"));

  EXPECT_EQ(unicode_lower("ABC \xc3\x80\xc3\x89 \xce\xa3"), "abc \xc3\xa0\xc3\xa9 \xcf\x83");
  // Two bytes become three here, so the output can be longer than the input.
  EXPECT_EQ(unicode_lower("\xc4\xb0"), "i\xcc\x87");  // İ lower-cases to two code points
  // The literals are split because a hex escape would otherwise swallow the following B as another
  // digit.
  EXPECT_EQ(unicode_lower("A\xff"
                          "B\xc3"),
            "a\xff"
            "b\xc3");  // undecodable bytes kept
}

}  // namespace
}  // namespace korvane::text
