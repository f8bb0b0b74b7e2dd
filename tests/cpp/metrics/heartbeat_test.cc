// The metrics heartbeat: the report built from the registry (increments,
// gauges, names), the app id, the warning limiter, and the task against the
// fake cluster's metrics master (first report, periodic deltas, final flush,
// failures and time-outs, a report that outlasts the shutdown limit).

#include "metrics/heartbeat.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "client/metrics_master.h"
#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "metrics_support.h"
#include "testing/support/faults.h"
#include "testing/support/matchers.h"

namespace korvane::metrics {
namespace {

using korvane::testing::IsOk;
using namespace std::chrono_literals;
using testing::run_inside_runtime;

namespace pmet = pb::metric;

struct Sent {
  std::string name;
  double value;
  int type;
  bool operator==(const Sent&) const = default;
};

// The metrics of one report, sorted by name (the registry order is not defined).
std::vector<Sent> sent(const pmet::MetricsHeartbeatPOptions& options) {
  std::vector<Sent> out;
  for (const auto& m : options.client_metrics(0).metrics())
    out.push_back({m.name(), m.value(), m.metric_type()});
  std::sort(out.begin(), out.end(), [](const Sent& a, const Sent& b) {
    return std::tie(a.type, a.name) > std::tie(b.type, b.name);
  });
  return out;
}

TEST(HeartbeatReport, IncrementsSinceTheLastReportAndEveryGauge) {
  auto registry = MetricsRegistry::make_standalone();
  ReportedCounters counters;
  EXPECT_FALSE(take_heartbeat_report(*registry, counters, "app")) << "empty registry";

  auto blocks = registry->counter("Client.BlocksReadTotal");
  auto pages = registry->gauge("Client.CachePages");
  registry->counter("Client.Sub.Name");
  registry->counter("NoDot")->add(1);
  blocks->add(7);

  auto first = take_heartbeat_report(*registry, counters, "app");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->client_metrics_size(), 1);
  EXPECT_EQ(first->client_metrics(0).source(), "app");
  for (const auto& m : first->client_metrics(0).metrics()) {
    EXPECT_EQ(m.component(), "Client");
    EXPECT_EQ(m.source(), "app");
    EXPECT_EQ(m.tags_size(), 0);
  }
  EXPECT_EQ(sent(*first), (std::vector<Sent>{{.name = "NoDot", .value = 1, .type = 1},
                                             {.name = "BlocksReadTotal", .value = 7, .type = 1},
                                             {.name = "CachePages", .value = 0, .type = 0}}))
      << "zero increments are left out; a gauge at 0 is sent";

  blocks->add(3);
  pages->store(-4);
  auto second = take_heartbeat_report(*registry, counters, "app");
  ASSERT_TRUE(second);
  EXPECT_EQ(sent(*second), (std::vector<Sent>{{.name = "BlocksReadTotal", .value = 3, .type = 1},
                                              {.name = "CachePages", .value = -4, .type = 0}}));

  // The stored values are the baseline whatever became of the call.
  registry->counter("Client.Sub.Name")->add(2);
  auto third = take_heartbeat_report(*registry, counters, "app");
  EXPECT_EQ(sent(*third), (std::vector<Sent>{{.name = "Sub.Name", .value = 2, .type = 1},
                                             {.name = "CachePages", .value = -4, .type = 0}}))
      << "a second dot stays in the name";
  EXPECT_EQ(counters.last.at("Client.BlocksReadTotal"), 10);
  EXPECT_EQ(counters.last.count("Client.CachePages"), 0u) << "gauges are never stored";

  auto counters_only = MetricsRegistry::make_standalone();
  counters_only->counter("Client.X")->add(1);
  ReportedCounters fresh;
  EXPECT_TRUE(take_heartbeat_report(*counters_only, fresh, "app"));
  EXPECT_FALSE(take_heartbeat_report(*counters_only, fresh, "app")) << "nothing changed";
}

TEST(HeartbeatReport, AppId) {
  EXPECT_EQ(resolve_app_id(std::string("my-app"), std::string("host")), "my-app");
  EXPECT_EQ(resolve_app_id(std::string("   "), std::string("host")), "   ");
  EXPECT_EQ(resolve_app_id(std::string(""), std::string("host")), "host");
  EXPECT_EQ(resolve_app_id(std::nullopt, std::string("host")), "host");
  const std::regex generated("korvane-cpp-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(resolve_app_id(std::nullopt, std::string("")), generated));
  EXPECT_TRUE(std::regex_match(resolve_app_id(std::nullopt, std::nullopt), generated));
  EXPECT_TRUE(std::regex_match(resolve_app_id(std::nullopt, std::string("\xff")), generated));
  KorvaneConfig c;
  c.app_id = "configured";
  EXPECT_EQ(resolve_app_id(c), "configured");
}

TEST(HeartbeatReport, WarningsAreHeldBackForThirtySecondsFromTheLastWarning) {
  HeartbeatWarnLimiter limiter;
  const std::vector<std::pair<std::int64_t, bool>> events = {
      {0, true}, {10000, false}, {29999, false}, {30000, true}, {35000, false}, {70000, true},
  };
  for (const auto& [at, warned] : events) EXPECT_EQ(limiter.should_warn(at), warned) << at;
}

// The reporters' tick: on time it keeps the grid; late, the next tick is one
// whole interval after the late one was taken (no burst of missed ticks).
TEST(ReporterTick, LateTicksAreDelayedNotMadeUp) {
  const rt::Clock::time_point due{std::chrono::seconds(100)};
  struct Case {
    Duration taken_after_due;
    Duration next_after_due;
  };
  const std::vector<Case> cases = {
      {.taken_after_due = 0ms, .next_after_due = 10s},
      {.taken_after_due = 2ms, .next_after_due = 10s},  // wake-up jitter keeps the grid
      {.taken_after_due = 250ms,
       .next_after_due = 10250ms},  // late: one interval from when it was taken
      {.taken_after_due = 35s,
       .next_after_due = 45s},  // three ticks missed: still one tick, then a whole interval
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_tick(due, due + c.taken_after_due, 10s) - due, c.next_after_due)
        << c.taken_after_due.count();
  }
  EXPECT_EQ(next_tick(due, due, kNeverDuration), rt::Clock::time_point::max());
}

// A report that throws ends the loop; the owner's close still completes
// normally rather than passing the reporter's failure on.
TEST(ReporterShutdown, AReportThatThrowsDoesNotFailTheClose) {
  auto handle = spawn_reporter(1h, nullptr, {"test", "flush", "exited"},
                               []() -> boost::asio::awaitable<void> {
                                 throw std::runtime_error("report failed");
                                 co_return;
                               });
  EXPECT_TRUE(run_inside_runtime(handle->shutdown(30s)));
}

class HeartbeatTaskTest : public fake::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    auto made = run_inside_runtime(
        MetricsMasterClient::connect(testing::config_for(cluster()),
                                     create_master_inquire_client(testing::config_for(cluster()))));
    ASSERT_THAT(made, IsOk());
    client_ = *made;
    registry_->counter("Client.BlocksReadTotal")->add(5);
    registry_->gauge("Client.CachePages")->store(2);
  }

  std::unique_ptr<HeartbeatHandle> spawn(Duration interval, Duration timeout = 5s) {
    HeartbeatOptions options;
    options.interval = interval;
    options.call_timeout = timeout;
    options.registry = registry_;
    return spawn_metrics_heartbeat(client_, std::make_shared<ReportedCounters>(), "app",
                                   std::move(options), stop_);
  }

  void hang_every_heartbeat() { cluster().add_fault(testing::hang_fault("MetricsHeartbeat", -1)); }

  static bool shutdown(HeartbeatHandle& handle, Duration limit = kHeartbeatShutdownLimit) {
    return run_inside_runtime(handle.shutdown(limit));
  }

  std::shared_ptr<MetricsMasterClient> client_;
  std::shared_ptr<MetricsRegistry> registry_ = MetricsRegistry::make_standalone();
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(HeartbeatTaskTest, TheFirstReportComesOneIntervalAfterTheStartAndCloseFlushes) {
  log::CaptureScope capture;
  auto handle = spawn(1h);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(testing::heartbeats(cluster()).empty()) << "nothing is sent at the start";

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown(*handle));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(stop_->load()) << "the stop flag is the owner's closed flag";
  auto beats = testing::heartbeats(cluster());
  ASSERT_EQ(beats.size(), 1u) << "one final report";
  EXPECT_EQ(sent(beats[0].options()),
            (std::vector<Sent>{{.name = "BlocksReadTotal", .value = 5, .type = 1},
                               {.name = "CachePages", .value = 2, .type = 0}}));
  EXPECT_EQ(capture.find(log::Level::kDebug, "metrics heartbeat: flush signal received").size(),
            1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "metrics heartbeat task exited").size(), 1u);
  EXPECT_FALSE(shutdown(*handle)) << "a second shutdown finds no task";
}

// Counted while reports run: every increment is sent exactly once, split
// between consecutive heartbeats, and every heartbeat carries the gauge.
// The test waits for the increments before it stops the task: a report under
// way when the stop flag is set is the task's last, so what was counted after
// its snapshot is never sent (as documented), and a report abandoned at its
// time-out is not sent again (hence the long one here).
TEST_F(HeartbeatTaskTest, PeriodicReportsSplitTheIncrementsWithoutOverlapOrGap) {
  const auto started = std::chrono::steady_clock::now();
  auto handle = spawn(30ms, 1min);
  auto blocks = registry_->counter("Client.BlocksReadTotal");
  ASSERT_TRUE(testing::eventually([&] { return !testing::heartbeats(cluster()).empty(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms) << "not before one interval";
  for (int i = 0; i < 20; ++i) {
    blocks->add(1);
    std::this_thread::sleep_for(5ms);
  }
  auto sent_increments = [&] {
    double total = 0;
    for (const auto& beat : testing::heartbeats(cluster()))
      for (const auto& m : beat.options().client_metrics(0).metrics())
        if (m.metric_type() == 1) total += m.value();
    return total;
  };
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::heartbeats(cluster()).size() >= 3 && sent_increments() >= 25; }, 30s))
      << sent_increments();
  EXPECT_TRUE(shutdown(*handle));
  EXPECT_EQ(sent_increments(), 25);
  for (const auto& beat : testing::heartbeats(cluster())) {
    bool gauge = false;
    for (const auto& m : beat.options().client_metrics(0).metrics()) {
      if (m.metric_type() == 1) {
        EXPECT_NE(m.value(), 0);
      } else {
        gauge = m.name() == "CachePages" && m.value() == 2;
      }
    }
    EXPECT_TRUE(gauge);
  }
}

TEST_F(HeartbeatTaskTest, ARetriedCallReconnectsQuietly) {
  cluster().add_fault(testing::heartbeat_fault(14));
  log::CaptureScope capture(log::Filter::all());
  auto handle = spawn(1h);
  EXPECT_TRUE(shutdown(*handle));
  auto calls = cluster().records("MetricsHeartbeat");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].channel_id, calls[1].channel_id);
  EXPECT_TRUE(
      capture
          .find(log::Level::kWarn, "metrics heartbeat failed (further errors suppressed for 30s)")
          .empty());
}

// Failures never stop the task; the first is warned, the next held back,
// and the increments of a failed report are not sent again.
TEST_F(HeartbeatTaskTest, FailedReportsAreLoggedThroughTheLimiterAndNotResent) {
  cluster().add_fault(testing::heartbeat_fault(3, -1));  // INVALID_ARGUMENT, every call
  log::CaptureScope capture;
  auto handle = spawn(30ms);
  ASSERT_TRUE(testing::eventually([&] { return testing::heartbeats(cluster()).size() >= 3; }));
  cluster().clear_faults();
  auto warns = capture.find(log::Level::kWarn,
                            "metrics heartbeat failed (further errors suppressed for 30s)");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("error"), "invalid argument: injected");
  EXPECT_FALSE(capture.find(log::Level::kDebug, "metrics heartbeat failed (suppressed)").empty());
  EXPECT_TRUE(shutdown(*handle));
  double total = 0;
  for (const auto& beat : testing::heartbeats(cluster()))
    for (const auto& m : beat.options().client_metrics(0).metrics())
      if (m.metric_type() == 1) total += m.value();
  EXPECT_EQ(total, 5) << "the counter's value went out once, in the first (failed) report";
}

TEST_F(HeartbeatTaskTest, ACallThatOutlastsItsTimeOutIsAbandoned) {
  hang_every_heartbeat();
  log::CaptureScope capture;
  auto handle = spawn(1h, 100ms);
  EXPECT_TRUE(shutdown(*handle)) << "the final report times out well within the limit";
  auto warns = capture.find(log::Level::kWarn,
                            "metrics heartbeat timed out (further timeouts suppressed for 30s)");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("timeout_ms"), "100");
}

// The call time-out bounds the whole report: a retry whose reconnection
// stalls in the authentication exchange is cut off with the call.
TEST_F(HeartbeatTaskTest, TheTimeOutAlsoCutsOffAStalledReconnection) {
  for (const auto action : {fake::Fault::Action::kNoHead, fake::Fault::Action::kHang}) {
    SCOPED_TRACE(fake::fault_action_name(action));
    cluster().clear_faults();
    cluster().add_fault(testing::heartbeat_fault(14));
    cluster().add_fault(testing::fault(testing::kAuthenticate, action));
    log::CaptureScope capture;
    auto handle = spawn(1h, 300ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(shutdown(*handle));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "the exchange's own bound is 5 s";
    EXPECT_EQ(capture
                  .find(log::Level::kWarn,
                        "metrics heartbeat timed out (further timeouts suppressed for 30s)")
                  .size(),
              1u);
  }
}

// A report longer than the shutdown limit: shutdown stops waiting, the task
// goes on and ends by itself after its report.
TEST_F(HeartbeatTaskTest, ShutdownWaitsNoLongerThanItsLimit) {
  hang_every_heartbeat();
  log::CaptureScope capture;
  // The report's own bound is far above the limit, so that a starved
  // machine cannot blur the two.
  auto handle = spawn(1h, 3s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown(*handle, 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  handle.reset();
  ASSERT_TRUE(testing::eventually(
      [&] { return !capture.find(log::Level::kDebug, "metrics heartbeat task exited").empty(); }));
}

// Dropping the handle without shutdown: the task makes one last report and ends.
TEST_F(HeartbeatTaskTest, DroppingTheHandleStopsTheTaskAfterOneReport) {
  log::CaptureScope capture;
  auto handle = spawn(1h);
  handle.reset();
  EXPECT_TRUE(stop_->load());
  ASSERT_TRUE(testing::eventually(
      [&] { return !capture.find(log::Level::kDebug, "metrics heartbeat task exited").empty(); }));
  EXPECT_EQ(testing::heartbeats(cluster()).size(), 1u);
}

}  // namespace
}  // namespace korvane::metrics
