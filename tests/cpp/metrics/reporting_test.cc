// Starting and closing both reporters as the context does: collection on and
// off, the pushgateway enabled by the configuration or by the properties
// file, a metrics master that cannot be reached, and close flushing both.

#include "metrics/reporting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_cluster/fixture.h"
#include "http_sink.h"
#include "log/capture.h"
#include "metrics_support.h"
#include "testing/support/matchers.h"

namespace korvane::metrics {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using namespace std::chrono_literals;
using testing::run_inside_runtime;

// Starts and closes MetricsReporting against a fake cluster and an HTTP sink, then checks the log
// lines, heartbeats and pushes that result. A test adjusts a fresh config, picks through hooks()
// what reading the properties file yields, and hands both to start(), which blocks until the
// coroutine ends. The registry and the closed flag are shared with the reporter, so a test can
// render the same metrics or raise the flag itself. Log capture has to be opened before start(),
// because the start messages are among those checked.
class ReportingTest : public fake::FakeClusterTest {
 protected:
  ReportingTest() { registry_->counter("Client.BlocksReadTotal")->add(4); }

  KorvaneConfig config() { return testing::config_for(cluster()); }

  // With no argument the loader reports an unreadable file; with one, every load yields a copy of
  // that config.
  MetricsReporting::Hooks hooks(std::optional<KorvaneConfig> file = std::nullopt) {
    MetricsReporting::Hooks h;
    h.registry = registry_;
    // Captured by value, because the loader runs after this function has returned and its
    // parameter is gone.
    h.load = [file]() -> Result<KorvaneConfig, ConfigLoadError> {
      if (!file) return ConfigLoadError{"/etc/korvane/korvane-site.properties", "unreadable"};
      return *file;
    };
    return h;
  }

  Result<std::unique_ptr<MetricsReporting>> start(const KorvaneConfig& c,
                                                  MetricsReporting::Hooks h) {
    return run_inside_runtime(
        MetricsReporting::start(c, create_master_inquire_client(c), closed_, std::move(h)));
  }

  std::shared_ptr<MetricsRegistry> registry_ = MetricsRegistry::make_standalone();
  StopFlag closed_ = std::make_shared<std::atomic<bool>>(false);
  testing::HttpSink sink_;
};

TEST_F(ReportingTest, CollectionOffConnectsNothing) {
  KorvaneConfig c = config();
  c.metrics_enabled = false;
  cluster().stop("master0");  // would fail the start if it were tried
  log::CaptureScope capture;
  auto reporting = start(c, hooks());
  ASSERT_THAT(reporting, IsOk());
  EXPECT_FALSE((*reporting)->heartbeat_started());
  EXPECT_FALSE((*reporting)->pushgateway_started());
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "metrics disabled — heartbeat task not started").size(), 1u);
  // A failed load counts as push disabled and does not fail the start.
  EXPECT_EQ(capture.find(log::Level::kDebug, "pushgateway disabled — push task not started").size(),
            1u)
      << "the properties file could not be read";
  run_inside_runtime((*reporting)->close());
}

TEST_F(ReportingTest, AnUnreachableMetricsMasterFailsTheStart) {
  // Unlike the test above, collection stays on here, so the start needs the master and passes its
  // transport error on.
  cluster().stop("master0");
  auto reporting = start(config(), hooks());
  ASSERT_THAT(reporting, ErrorIs(SdkError::Kind::Transport));
}

TEST_F(ReportingTest, BothRunAndCloseFlushesBoth) {
  KorvaneConfig c = config();
  c.app_id = "app-1";
  c.pushgateway_enabled = true;
  c.pushgateway_endpoint = sink_.endpoint();
  // A fixed instance makes the push path predictable and rules out a generated one, which is
  // checked below.
  c.pushgateway_instance = "inst";
  log::CaptureScope capture;
  auto reporting = start(c, hooks());
  ASSERT_THAT(reporting, IsOk());
  EXPECT_TRUE((*reporting)->heartbeat_started());
  EXPECT_TRUE((*reporting)->pushgateway_started());
  auto starting = capture.find(log::Level::kDebug, "starting metrics heartbeat task");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].target, "korvane_sdk::context");
  EXPECT_EQ(starting[0].field("app_id"), "app-1");
  // Heartbeat and push both wait ten seconds between rounds, so the single heartbeat and single
  // push counted after close are its flush, not periodic work.
  EXPECT_EQ(starting[0].field("interval_ms"), "10000");
  EXPECT_EQ(starting[0].field("timeout_ms"), "5000");
  auto push_start = capture.find(log::Level::kDebug, "starting pushgateway push task");
  ASSERT_EQ(push_start.size(), 1u);
  EXPECT_EQ(push_start[0].field("endpoint"), sink_.endpoint());
  EXPECT_EQ(push_start[0].field("job"), "korvane_client");
  EXPECT_EQ(push_start[0].field("interval_ms"), "10000");
  EXPECT_TRUE(capture.find(log::Level::kDebug, "auto-generated pushgateway instance").empty());

  closed_->store(true);  // the context's close sets its flag first
  run_inside_runtime((*reporting)->close());
  EXPECT_EQ(capture.find(log::Level::kDebug, "metrics heartbeat task shut down").size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "pushgateway task shut down").size(), 1u);
  auto beats = testing::heartbeats(cluster());
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].options().client_metrics(0).source(), "app-1");
  ASSERT_EQ(sink_.count(), 1u);
  EXPECT_EQ(sink_.requests()[0].path, "/metrics/job/korvane_client/instance/inst");
  EXPECT_EQ(sink_.requests()[0].body, render_exposition_text(*registry_));

  // The capture keeps earlier lines, so a count still at one means that this close logged no
  // further shutdown.
  run_inside_runtime((*reporting)->close());  // a second close does nothing
  EXPECT_EQ(capture.find(log::Level::kDebug, "pushgateway task shut down").size(), 1u);
}

// The push is off in the given record but on in the properties file: all four
// settings come from the file, whatever the given record says of them.
TEST_F(ReportingTest, ThePropertiesFileCanEnableThePush) {
  KorvaneConfig c = config();
  // Turning collection off as well shows that the push does not depend on the heartbeat.
  c.metrics_enabled = false;
  // Differs from the sink's address, so pushes reach the sink only if the file's endpoint wins.
  c.pushgateway_endpoint = "http://127.0.0.1:1";
  c.pushgateway_job = "ignored";
  KorvaneConfig file;
  file.pushgateway_enabled = true;
  // Trailing slashes must be dropped before the path is joined: kept, they would give
  // "///metrics/job/..." instead of the single leading slash expected below.
  file.pushgateway_endpoint = sink_.endpoint() + "//";
  // The space shows the escaping: "from file" becomes "from%20file" in the path.
  file.pushgateway_job = "from file";
  file.pushgateway_push_interval = 20ms;  // the file's own interval
  log::CaptureScope capture;
  auto reporting = start(c, hooks(file));
  ASSERT_THAT(reporting, IsOk());
  EXPECT_EQ(capture
                .find(log::Level::kDebug,
                      "pushgateway not enabled in initial config, but enabled in properties file "
                      "— using file config")
                .size(),
            1u);
  auto generated = capture.find(log::Level::kDebug, "auto-generated pushgateway instance");
  ASSERT_EQ(generated.size(), 1u);
  const std::string instance = generated[0].field("auto_instance").value_or("");
  // Calling the generator again must give the same value, so the instance is stable within the
  // process.
  EXPECT_EQ(instance, generated_pushgateway_instance());
  ASSERT_TRUE(sink_.wait_for(2)) << "pushes at the file's interval";
  // Closing first ends the push task, so the list of requests no longer grows while the loop walks
  // it.
  run_inside_runtime((*reporting)->close());
  for (const auto& r : sink_.requests())
    EXPECT_EQ(r.path, "/metrics/job/from%20file/instance/" + encode_label_value(instance));
}

}  // namespace
}  // namespace korvane::metrics
