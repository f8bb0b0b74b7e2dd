/*
 * Tests the path of a log event from the logging macros, through the filter of whatever sink is
 * listening, to structured events and formatted lines. The capture tests open a CaptureScope, log
 * inside it and read the results back from the same object. Filtering has to come before field
 * building, which a counter inside the field arguments makes visible. A capture listens only while
 * its scope lives, but an installed default outlasts the test that set it, so the first test
 * relies on running before any default is installed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.h"
#include "log/log.h"
#include "testing/support/wait_limit.h"

namespace korvane::log {
namespace {

using korvane::testing::join_within;

constexpr std::string_view kMaster = "korvane_sdk::client::master";
constexpr std::string_view kAuth = "korvane_sdk::auth::authenticator";

// Reads the epoch on every call, so expected lines can spell out their whole timestamp.
Clock fixed_clock() {
  return [] { return std::optional(std::chrono::system_clock::time_point{}); };
}

// Counts how often a field was built, to show that filtered events build none.
Field counted(int& builds) {
  ++builds;
  return display("n", builds);
}

TEST(Emission, NothingIsBuiltWithoutAnySink) {
  int builds = 0;
  KLOG_ERROR(kMaster, "unseen", counted(builds));
  Span s = KLOG_INFO_SPAN(kMaster, "get_status", counted(builds));
  // Logging through a disabled span is allowed; the event still goes through its own check, and
  // its field stays unbuilt.
  KLOG_ERROR_IN(s, kMaster, "unseen", counted(builds));
  EXPECT_EQ(builds, 0);
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.scope(), nullptr);
}

TEST(Capture, RecordsStructuredEventsAndLines) {
  CaptureScope capture(Filter::all(), fixed_clock());
  Span span = KLOG_INFO_SPAN(kMaster, "get_status", text("path", "/a"));
  KLOG_WARN_IN(span, kMaster, "retriable error; will reconnect and retry", text("op", "get_status"),
               display("attempt", 1u), display("max", 2u), display("error", "e"));
  // No span is passed here. Although get_status is still open, the event's line below has no span
  // prefix: the link is explicit, not taken from the thread.
  KLOG_DEBUG(kAuth, "skipping SASL authentication", text("auth_type", "NOSASL"));

  const auto warns = capture.find(Level::kWarn, "retriable error; will reconnect and retry");
  ASSERT_EQ(warns.size(), 1u);
  const CapturedEvent& w = warns[0];
  EXPECT_EQ(w.target, kMaster);
  EXPECT_EQ(w.field("attempt"), "1");
  EXPECT_EQ(w.field("op"), "get_status");
  EXPECT_FALSE(w.has_field("path"));  // span fields stay with the span
  ASSERT_EQ(w.spans.size(), 1u);
  EXPECT_EQ(w.spans[0].name, "get_status");
  // The stored value is raw; is_text is what makes the formatter add quotes. That is why the line
  // shows path="/a" but error=e.
  EXPECT_EQ(w.spans[0].fields[0].value, "/a");
  EXPECT_TRUE(w.spans[0].fields[0].is_text);

  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "1970-01-01T00:00:00.000000Z  WARN get_status{path=\"/a\"}: "
                "korvane_sdk::client::master: retriable error; will reconnect and retry "
                "op=\"get_status\" attempt=1 max=2 error=e\n",
                "1970-01-01T00:00:00.000000Z DEBUG korvane_sdk::auth::authenticator: "
                "skipping SASL authentication auth_type=\"NOSASL\"\n"}));

  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

TEST(Capture, FilterDecidesEventsAndSpansSeparately) {
  // INFO for the master target only: the span of another target is not
  // recorded, and its child still links events to the enabled outer span.
  CaptureScope capture(*Filter::parse("korvane_sdk::client::master=info"), fixed_clock());
  int builds = 0;
  Span outer = KLOG_INFO_SPAN(kMaster, "rename", text("src", "/a"), text("dst", "/b"));
  // Refused by target: the filter names only the master target and has no default level, so this
  // one is off. The next span has the right target but is refused as DEBUG under an INFO limit.
  Span other = KLOG_SPAN_IN(outer, Level::kInfo, kAuth, "authenticate", counted(builds));
  Span debug = KLOG_DEBUG_SPAN_IN(other, kMaster, "pick", counted(builds));
  EXPECT_TRUE(outer.enabled());
  EXPECT_FALSE(other.enabled());
  EXPECT_FALSE(debug.enabled());
  EXPECT_EQ(builds, 0);

  // The event passes on its own level and target. Its chain runs debug, other, outer, and only
  // outer was recorded, so the line shows rename alone.
  KLOG_INFO_IN(debug, kMaster, "in nested span");
  KLOG_DEBUG_IN(outer, kMaster, "below the level", counted(builds));
  KLOG_WARN(kAuth, "other target", counted(builds));
  EXPECT_EQ(builds, 0);

  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "1970-01-01T00:00:00.000000Z  INFO rename{src=\"/a\" dst=\"/b\"}: "
            "korvane_sdk::client::master: in nested span\n");
}

TEST(Capture, SeesEveryThreadAndStopsWhenClosed) {
  std::vector<std::string> lines;
  {
    CaptureScope capture(*Filter::parse("warn"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) KLOG_WARN("korvane_sdk::rt", "tick", display("t", t));
      });
    }
    // Joining first makes the count final: 4 threads times 50 events gives 200.
    for (auto& th : threads) join_within(th);
    EXPECT_EQ(capture.events().size(), 200u);
  }
  // Closed: the fast check fails again and nothing is built.
  int builds = 0;
  KLOG_ERROR(kMaster, "after", counted(builds));
  EXPECT_EQ(builds, 0);
  EXPECT_FALSE(enabled(Level::kError, kMaster));
}

TEST(Capture, FunctionFormsMatchMacros) {
  CaptureScope capture(Filter::all(), fixed_clock());
  // An ordinary call builds its field list before any filter can refuse it, unlike the macros. The
  // output must still have the same form.
  Span s = Span::make(Level::kInfo, kMaster, "list_status",
                      {display("recursive", true), text("path", "/")});
  s.event(Level::kInfo, kMaster, "listed", {display("count", 3)});
  event(Level::kError, kMaster, "plain");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "1970-01-01T00:00:00.000000Z  INFO list_status{recursive=true path=\"/\"}: "
                "korvane_sdk::client::master: listed count=3\n",
                "1970-01-01T00:00:00.000000Z ERROR korvane_sdk::client::master: plain\n"}));
}

TEST(InstallDefault, OncePerProcess) {
  // Runs in its own process under ctest; installs a quiet default that writes
  // to /dev/null, so other tests in a whole-binary run are not disturbed.
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::string reason;
  // A false result means an earlier default won. Its filter is unknown here, so the checks below
  // would prove nothing and the test is skipped.
  const bool first = install_default(*Filter::parse("korvane_sdk=info"), fd_sink(null_fd), &reason);
  if (!first) GTEST_SKIP() << "a default was installed earlier in this process";
  EXPECT_TRUE(default_installed());
  EXPECT_TRUE(enabled(Level::kInfo, "korvane_sdk::x"));
  EXPECT_FALSE(enabled(Level::kInfo, "other"));

  // Cleared so that "already" can only come from the second call. That call offers a filter
  // accepting everything, so a wrongly replaced default would show up as DEBUG being enabled.
  reason.clear();
  EXPECT_FALSE(install_default(Filter::all(), stderr_sink(), &reason));
  EXPECT_NE(reason.find("already"), std::string::npos) << reason;
  // The first filter stays in force.
  EXPECT_FALSE(enabled(Level::kDebug, "korvane_sdk::x"));
}

}  // namespace
}  // namespace korvane::log
