#include "config/reloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/capture.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace korvane {
namespace {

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
  first.join();
  second.join();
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

}  // namespace
}  // namespace korvane
