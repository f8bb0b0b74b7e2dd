/*
 * Checks how directive text becomes a level limit per target, and how that limit accepts or
 * refuses an event. Filter::parse either yields a filter or fails and fills in a reason. Parsed
 * filters are then queried through level_for for the limit itself, enabled for a yes or no, and
 * max_level for the most verbose limit they hold. Tables of cases drive the loops, and each
 * failure message names the case it came from.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace korvane::log {
namespace {

// Directives are separated by commas: a bare level sets the default, and target=level sets the
// limit for targets starting with that text. In " info , a = error ,, " the blanks are trimmed and
// the empty pieces skipped, so a::b matches a and gets error. In "a=off,info" the target's own
// entry beats the default, although the default comes later.
TEST(FilterParse, AcceptsDirectives) {
  // Each case: directives, then (target, the level that target gets).
  const struct {
    const char* text;
    const char* target;
    LevelFilter expected;
  } cases[] = {
      {.text = "warn,korvane_sdk=debug,korvane_python=debug",
       .target = "korvane_sdk::client",
       .expected = LevelFilter::kDebug},
      {.text = "warn,korvane_sdk=debug,korvane_python=debug",
       .target = "h2::proto",
       .expected = LevelFilter::kWarn},
      {.text = "warn,korvane_sdk=debug,korvane_python=debug",
       .target = "korvane_python",
       .expected = LevelFilter::kDebug},
      {.text = "korvane_sdk",
       .target = "korvane_sdk::config",
       .expected = LevelFilter::kTrace},  // bare target = trace
      {.text = "korvane_sdk", .target = "tonic", .expected = LevelFilter::kOff},  // unmatched: off
      {.text = "off", .target = "korvane_sdk", .expected = LevelFilter::kOff},
      {.text = "INFO", .target = "x", .expected = LevelFilter::kInfo},
      {.text = "Korvane_sdk=WaRn", .target = "Korvane_sdk", .expected = LevelFilter::kWarn},
      {.text = " info , a = error ,, ", .target = "a::b", .expected = LevelFilter::kError},
      {.text = "info,warn", .target = "x", .expected = LevelFilter::kWarn},  // later default wins
      {.text = "a=info,a=error",
       .target = "a",
       .expected = LevelFilter::kError},  // later target wins
      {.text = "a=off,info", .target = "a", .expected = LevelFilter::kOff},
      {.text = "",
       .target = "anything",
       .expected = LevelFilter::kError},  // no directive at all: errors only
      {.text = ",", .target = "anything", .expected = LevelFilter::kError},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto f = Filter::parse(c.text, &reason);
    // Stops before the dereference below, which would be undefined on an empty optional.
    ASSERT_TRUE(f.has_value()) << c.text << ": " << reason;
    EXPECT_EQ(f->level_for(c.target), c.expected) << c.text << " / " << c.target;
  }
}

// One bad directive rejects the whole text, even after a good one, as in "warn,a=". The split is
// at the first equals sign, so "a=b=c" reports the level as "b=c". An empty level is an error,
// while a target with no equals sign at all means trace.
TEST(FilterParse, RejectsBadDirectivesWithReason) {
  const struct {
    std::string text;
    const char* reason_part;
  } cases[] = {
      {.text = "korvane_sdk=loud", .reason_part = "invalid level \"loud\""},
      {.text = "warn,a=", .reason_part = "invalid level \"\""},
      {.text = "a=b=c", .reason_part = "invalid level \"b=c\""},
      {.text = "=info", .reason_part = "invalid target"},
      {.text = "a b=info", .reason_part = "invalid target"},
      {.text = "[span]=info", .reason_part = "invalid target"},
      {.text = "warn,\xff", .reason_part = "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(Filter::parse(c.text, &reason).has_value()) << c.text;
    // Only a part of the reason is compared, so the wording around it may change freely.
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.text << " -> " << reason;
  }
  EXPECT_FALSE(Filter::parse("a=nope").has_value());  // reason is optional
}

TEST(FilterDecision, LongestPrefixAndLevels) {
  // korvane_sdk::client::master starts with three of these targets. The longest,
  // korvane_sdk::client, decides alone, so WARN is refused even though the shorter korvane_sdk
  // would let it through.
  const auto f = *Filter::parse("warn,korvane_sdk=debug,korvane_sdk::client=error,korvane=info");
  const struct {
    Level level;
    const char* target;
    bool expected;
  } cases[] = {
      {.level = Level::kWarn, .target = "h2::codec", .expected = true},
      {.level = Level::kInfo, .target = "h2::codec", .expected = false},
      {.level = Level::kDebug, .target = "korvane_sdk::config", .expected = true},
      {.level = Level::kTrace, .target = "korvane_sdk::config", .expected = false},
      {.level = Level::kWarn,
       .target = "korvane_sdk::client::master",
       .expected = false},  // longest prefix: error
      {.level = Level::kError, .target = "korvane_sdk::client::master", .expected = true},
      {.level = Level::kInfo,
       .target = "korvane_python",
       .expected = true},  // plain text prefix "korvane"
      {.level = Level::kDebug, .target = "korvane_python", .expected = false},
      {.level = Level::kDebug,
       .target = "korvane_sdkx",
       .expected = true},  // prefix, not path segment
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.enabled(c.level, c.target), c.expected) << level_name(c.level) << " " << c.target;
  }
  // The most verbose limit among all directives, not the default: of warn, debug, error and info
  // it is debug.
  EXPECT_EQ(f.max_level(), LevelFilter::kDebug);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::kOff);
  EXPECT_EQ(Filter::all().max_level(), LevelFilter::kTrace);
}

// Letter case is ignored, but the name must be exact, so "warning" fails. "off" is a limit that
// filters accept, not a level an event can have, so it is refused here. Names come back in lower
// case, unlike the upper-case column in log lines.
TEST(LevelNames, ParseCaseInsensitively) {
  EXPECT_EQ(parse_level("DEBUG"), Level::kDebug);
  EXPECT_EQ(parse_level("Warn"), Level::kWarn);
  EXPECT_EQ(parse_level("warning"), std::nullopt);
  EXPECT_EQ(parse_level("off"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
  EXPECT_EQ(level_name(Level::kError), "error");
}

}  // namespace
}  // namespace korvane::log
