#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace korvane::log {
namespace {

TEST(FilterParse, AcceptsDirectives) {
  // Each case: directives, then (target, the level that target gets).
  const struct {
    const char* text;
    const char* target;
    LevelFilter expected;
  } cases[] = {
      {"warn,korvane_sdk=debug,korvane_python=debug", "korvane_sdk::client", LevelFilter::kDebug},
      {"warn,korvane_sdk=debug,korvane_python=debug", "h2::proto", LevelFilter::kWarn},
      {"warn,korvane_sdk=debug,korvane_python=debug", "korvane_python", LevelFilter::kDebug},
      {"korvane_sdk", "korvane_sdk::config", LevelFilter::kTrace},  // bare target = trace
      {"korvane_sdk", "tonic", LevelFilter::kOff},                  // unmatched: off
      {"off", "korvane_sdk", LevelFilter::kOff},
      {"INFO", "x", LevelFilter::kInfo},
      {"Korvane_sdk=WaRn", "Korvane_sdk", LevelFilter::kWarn},
      {" info , a = error ,, ", "a::b", LevelFilter::kError},
      {"info,warn", "x", LevelFilter::kWarn},        // later default wins
      {"a=info,a=error", "a", LevelFilter::kError},  // later target wins
      {"a=off,info", "a", LevelFilter::kOff},
      {"", "anything", LevelFilter::kError},  // no directive at all: errors only
      {",", "anything", LevelFilter::kError},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto f = Filter::parse(c.text, &reason);
    ASSERT_TRUE(f.has_value()) << c.text << ": " << reason;
    EXPECT_EQ(f->level_for(c.target), c.expected) << c.text << " / " << c.target;
  }
}

TEST(FilterParse, RejectsBadDirectivesWithReason) {
  const struct {
    std::string text;
    const char* reason_part;
  } cases[] = {
      {"korvane_sdk=loud", "invalid level \"loud\""},
      {"warn,a=", "invalid level \"\""},
      {"a=b=c", "invalid level \"b=c\""},
      {"=info", "invalid target"},
      {"a b=info", "invalid target"},
      {"[span]=info", "invalid target"},
      {"warn,\xff", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(Filter::parse(c.text, &reason).has_value()) << c.text;
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.text << " -> " << reason;
  }
  EXPECT_FALSE(Filter::parse("a=nope").has_value());  // reason is optional
}

TEST(FilterDecision, LongestPrefixAndLevels) {
  const auto f = *Filter::parse("warn,korvane_sdk=debug,korvane_sdk::client=error,korvane=info");
  const struct {
    Level level;
    const char* target;
    bool expected;
  } cases[] = {
      {Level::kWarn, "h2::codec", true},
      {Level::kInfo, "h2::codec", false},
      {Level::kDebug, "korvane_sdk::config", true},
      {Level::kTrace, "korvane_sdk::config", false},
      {Level::kWarn, "korvane_sdk::client::master", false},  // longest prefix: error
      {Level::kError, "korvane_sdk::client::master", true},
      {Level::kInfo, "korvane_python", true},  // plain text prefix "korvane"
      {Level::kDebug, "korvane_python", false},
      {Level::kDebug, "korvane_sdkx", true},  // prefix, not path segment
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.enabled(c.level, c.target), c.expected) << level_name(c.level) << " " << c.target;
  }
  EXPECT_EQ(f.max_level(), LevelFilter::kDebug);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::kOff);
  EXPECT_EQ(Filter::all().max_level(), LevelFilter::kTrace);
}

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
