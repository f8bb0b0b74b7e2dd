#include "config/reloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "log/capture.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait_limit.h"

namespace korvane {
namespace {

using korvane::testing::join_within;
using namespace std::chrono_literals;
using Clock = ConfigReloader::Clock;

// A manual clock; counts how often it was read.
struct FakeClock {
  std::atomic<Clock::rep> ticks{0};
  std::atomic<int> reads{0};
  ConfigReloader::NowFn fn() {
    return [this] {
      ++reads;
      return Clock::time_point(Clock::duration(ticks.load()));
    };
  }
  void advance(Clock::duration d) { ticks += d.count(); }
};

KorvaneConfig flags(bool accel, bool veyranger) {
  KorvaneConfig c;
  c.transparent_acceleration_enabled = accel;
  c.transparent_acceleration_veyranger_enabled = veyranger;
  return c;
}

TEST(ConfigReloader, ReloadsAtMostOncePerInterval) {
  FakeClock clock;
  int loads = 0;
  ConfigReloader reloader(flags(true, false), clock.fn(), 30s, [&] {
    ++loads;
    return Result<KorvaneConfig, ConfigLoadError>(flags(false, true));
  });
  log::CaptureScope capture;

  EXPECT_EQ(reloader.reload_if_due(),
            (AccelerationFlags{true, false}));  // creation counts as a check
  clock.advance(29s);
  EXPECT_EQ(reloader.reload_if_due(), (AccelerationFlags{true, false}));
  EXPECT_EQ(loads, 0);

  clock.advance(1s);  // exactly the interval: due
  EXPECT_EQ(reloader.reload_if_due(), (AccelerationFlags{false, true}));
  EXPECT_EQ(loads, 1);
  const auto refreshed = capture.find(log::Level::kDebug, "config refreshed from properties file");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].target, "korvane_sdk::config");
  EXPECT_EQ(refreshed[0].field("transparent_acceleration_enabled"), "false");
  EXPECT_EQ(refreshed[0].field("veyranger_enabled"), "true");

  clock.advance(10s);
  (void)reloader.reload_if_due();
  EXPECT_EQ(loads, 1);

  clock.ticks = 0;  // a clock that goes backwards counts as no time elapsed
  (void)reloader.reload_if_due();
  EXPECT_EQ(loads, 1);
}

TEST(ConfigReloader, FailureKeepsTheFlagsAndWaitsAnotherInterval) {
  FakeClock clock;
  int loads = 0;
  ConfigReloader reloader(flags(false, true), clock.fn(), 30s, [&] {
    ++loads;
    clock.advance(5s);  // the interval runs from the end of the attempt
    return Result<KorvaneConfig, ConfigLoadError>(ConfigLoadError{"/p", "boom (os error 5)"});
  });
  log::CaptureScope capture;

  clock.advance(30s);
  EXPECT_EQ(reloader.reload_if_due(), (AccelerationFlags{false, true}));
  EXPECT_EQ(loads, 1);
  const auto warns = capture.find(
      log::Level::kWarn,
      "failed to reload config: failed to read config file '/p': boom (os error 5), keeping "
      "previous values");
  EXPECT_EQ(warns.size(), 1u);

  clock.advance(29s);  // 29 s after the end of the failed attempt
  EXPECT_EQ(reloader.reload_if_due(), (AccelerationFlags{false, true}));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(capture.events().size(), 1u);

  clock.advance(1s);
  (void)reloader.reload_if_due();
  EXPECT_EQ(loads, 2);
}

TEST(ConfigReloader, ConcurrentDueCallsReloadOnce) {
  FakeClock clock;
  std::atomic<int> loads{0};
  ConfigReloader reloader(flags(true, false), clock.fn(), 30s, [&] {
    ++loads;
    // Hold the reload until the other caller has read the clock, so that it
    // is certainly waiting for the lock with a "due" time.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (clock.reads.load() < 3 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    return Result<KorvaneConfig, ConfigLoadError>(flags(false, true));
  });
  clock.advance(30s);
  AccelerationFlags a{}, b{};
  std::thread first([&] { a = reloader.reload_if_due(); });
  std::thread second([&] { b = reloader.reload_if_due(); });
  join_within(first);
  join_within(second);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(a, (AccelerationFlags{false, true}));
  EXPECT_EQ(b, (AccelerationFlags{false, true}));
}

TEST(ConfigReloader, RereadsTheSitePropertiesFile) {
  testing::ScopedEnv env;
  env.clear_korvane();
  testing::TempDir dir;
  const std::string path = dir.write("site.properties", "");
  env.set("KORVANE_CONFIG_FILE", path);

  FakeClock clock;
  ConfigReloader reloader(KorvaneConfig(), clock.fn());
  dir.write("site.properties",
            "korvane.user.client.transparent_acceleration.veyranger.enabled=true\n");
  EXPECT_EQ(reloader.reload_if_due(), (AccelerationFlags{true, false}));
  clock.advance(60s);
  EXPECT_EQ(reloader.reload_if_due(), (AccelerationFlags{true, true}));
}

// The site file as it changes between checks: every due check logs one
// event, a file that cannot be read keeps the flags it had, a value that
// does not parse leaves that flag at its default, and a file that is gone
// counts as no file at all.
TEST(ConfigReloader, FollowsTheSiteFileThroughItsChanges) {
  testing::ScopedEnv env;
  env.clear_korvane();
  testing::TempDir dir;
  env.set("HOME", dir.str());  // no file in the home place either
  const std::filesystem::path file = dir.path() / "site.properties";
  env.set("KORVANE_CONFIG_FILE", file.string());
  const std::string accel = "korvane.user.client.transparent_acceleration.enabled";
  const std::string veyranger = "korvane.user.client.transparent_acceleration.veyranger.enabled";

  struct Step {
    const char* what;
    std::function<void()> change;
    AccelerationFlags flags;
    bool warned;
  };
  auto write = [&](const std::string& text) {
    std::filesystem::remove_all(file);
    dir.write("site.properties", text);
  };
  const std::vector<Step> steps = {
      {"both set",
       [&] { write(accel + "=false\n" + veyranger + "=true\n"); },
       {false, true},
       false},
      {"a directory",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       {false, true},
       true},
      {"not UTF-8", [&] { write(accel + "=true\n" + veyranger + "=\xff\n"); }, {false, true}, true},
      {"a value that does not parse",
       [&] { write(accel + "=maybe\n" + veyranger + "=true\n"); },
       {true, true},
       false},
      {"no separator, a truncated line",
       [&] { write(veyranger + "\n" + accel + "=fal"); },
       {true, false},
       false},
      {"gone", [&] { std::filesystem::remove_all(file); }, {true, false}, false},
  };
  FakeClock clock;
  ConfigReloader reloader(flags(true, false), clock.fn());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    clock.advance(60s);
    log::CaptureScope capture;
    EXPECT_EQ(reloader.reload_if_due(), step.flags);
    const std::vector<log::CapturedEvent> events = capture.events();
    const auto warns = std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.level == log::Level::kWarn && e.message.starts_with("failed to reload config: ");
    });
    EXPECT_EQ(warns, step.warned ? 1 : 0);
    EXPECT_EQ(capture.find(log::Level::kDebug, "config refreshed from properties file").size(),
              step.warned ? 0u : 1u);
  }
}

}  // namespace
}  // namespace korvane
