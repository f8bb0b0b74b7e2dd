// The pushgateway push: label and metric-name encoding, the exposition text,
// the push URL, and the task against a loopback HTTP sink (interval, final
// push on close, failed pushes, an unreachable or hanging gateway).

#include "metrics/pushgateway.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "http_sink.h"
#include "log/capture.h"
#include "testing/support/cluster.h"
#include "testing/support/run.h"

namespace korvane::metrics {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run_inside_runtime;

TEST(PushgatewayText, EncodeLabelValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"korvane_client", "korvane_client"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"10.1.2.3:4242", "10.1.2.3%3A4242"},
      {"my job", "my%20job"},
      {"a/b", "a%2Fb"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"%", "%25"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_label_value(in), out) << in;
}

TEST(PushgatewayText, PrometheusMetricName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Client.CachePages", "korvane_client_cache_pages"},
      {"Client.BlocksReadTotal", "korvane_client_blocks_read_total"},
      {"Client.GetStatusLatencyUs", "korvane_client_get_status_latency_us"},
      {"Client.ShortCircuitMmapFail", "korvane_client_short_circuit_mmap_fail"},
      {"Client.CachePageReadExternalTimeNanos",
       "korvane_client_cache_page_read_external_time_nanos"},
      {"Client.RPCErrors", "korvane_client_rpcerrors"},
      {"Cache2Pages", "korvane_cache2_pages"},
      {"Foo_Bar", "korvane_foo__bar"},
      {"ns:Name", "korvane_ns:_name"},
      {"a-b c", "korvane_a_b_c"},
      {"a-B", "korvane_a__b"},
      {"", "korvane_"},
      // Beyond ASCII: letters and digits are kept, capitals lower-cased,
      // anything else (a currency sign, a dash, a no-break space) is "_".
      {"\u00C9tatCaf\u00E9", "korvane_\u00E9tat_caf\u00E9"},
      {"a\u0391", "korvane_a_\u03B1"},
      {"n\u0663", "korvane_n\u0663"},
      {"a\u20ACb", "korvane_a_b"},
      {"x\u2014y", "korvane_x_y"},
      {"a\u00A0b", "korvane_a_b"},
      {"a\xFF"
       "b",
       "korvane_a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prometheus_metric_name(in), out) << in;
}

TEST(PushgatewayText, ExpositionText) {
  auto registry = MetricsRegistry::make_standalone();
  EXPECT_EQ(render_exposition_text(*registry), "") << "empty registry, not a lone line feed";

  registry->counter("Client.BlocksReadTotal")->add(12);
  registry->gauge("Client.CachePages")->store(3);
  EXPECT_EQ(render_exposition_text(*registry),
            "# HELP korvane_client_blocks_read_total Korvane client counter: "
            "Client.BlocksReadTotal\n"
            "# TYPE korvane_client_blocks_read_total counter\n"
            "korvane_client_blocks_read_total 12\n"
            "# HELP korvane_client_cache_pages Korvane client gauge: Client.CachePages\n"
            "# TYPE korvane_client_cache_pages gauge\n"
            "korvane_client_cache_pages 3\n");

  registry->gauge("Client.CachePages")->store(-5);
  EXPECT_NE(render_exposition_text(*registry).find("\nkorvane_client_cache_pages -5\n"),
            std::string::npos);
}

TEST(PushgatewayText, PushUrl) {
  struct Case {
    const char *endpoint, *job, *instance, *url;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9091", "korvane_client", "10.1.2.3:4242",
       "http://127.0.0.1:9091/metrics/job/korvane_client/instance/10.1.2.3%3A4242"},
      {"http://gw:9091//", "j", "i", "http://gw:9091/metrics/job/j/instance/i"},
      {"https://gw/base/", "my job", "a/b~",
       "https://gw/base/metrics/job/my%20job/instance/a%2Fb~"},
  };
  for (const Case& c : cases) EXPECT_EQ(pushgateway_url(c.endpoint, c.job, c.instance), c.url);
}

// The URL logged for an endpoint that carries Basic-authentication
// credentials: the password (or a bare token) never reaches the log.
TEST(PushgatewayText, UrlForDisplayHidesThePassword) {
  // clang-format off
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9091/metrics/job/j", "http://127.0.0.1:9091/metrics/job/j"},
      {"http://ops:s3cret@gw:9091/metrics", "http://ops:***@gw:9091/metrics"},
      {"https://u:p@ss:w:d@gw", "https://u:***@gw"},
      {"http://tok3n@gw:9091/", "http://***@gw:9091/"},
      {"ops:s3cret@gw:9091", "ops:***@gw:9091"},
      // No scheme, but "://" further on: never pushed to, yet logged all the same.
      {"ops:s3cret@gw:9091/relay/http://up", "ops:***@gw:9091/relay/http://up"},
      {"ops:s3cret@gw:9091/?next=http://up", "ops:***@gw:9091/?next=http://up"},
      {"gw:9091/relay/http://a@b", "gw:9091/relay/http://a@b"},
      {"http://:pw@gw", "http://:***@gw"},
      {"http://gw:9091/a@b?c@d#e@f", "http://gw:9091/a@b?c@d#e@f"},
      {"http://gw?x:y@z", "http://gw?x:y@z"},
      {"", ""},
  };
  // clang-format on
  for (const auto& [in, out] : cases) EXPECT_EQ(url_for_display(in), out) << in;
}

TEST(PushgatewayText, GeneratedInstanceIsAnAddressAndThePid) {
  const std::string ip = detect_local_ip();
  EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ip;
  const std::string instance = generated_pushgateway_instance();
  EXPECT_EQ(instance, ip + ":" + std::to_string(::getpid()));
}

class PushgatewayTaskTest : public ::testing::Test {
 protected:
  PushgatewayTaskTest() {
    registry_->counter("Client.BlocksReadTotal")->add(12);
    registry_->gauge("Client.CachePages")->store(3);
  }

  PushgatewayConfig config(std::string endpoint, Duration interval) {
    PushgatewayConfig c;
    c.endpoint = std::move(endpoint);
    c.job = "my job";
    c.instance = "10.1.2.3:4242";
    c.push_interval = interval;
    c.registry = registry_;
    return c;
  }

  static bool shutdown(PushgatewayHandle& handle, Duration limit = kPushgatewayShutdownLimit) {
    return run_inside_runtime(handle.shutdown(limit));
  }

  std::shared_ptr<MetricsRegistry> registry_ = MetricsRegistry::make_standalone();
  testing::HttpSink sink_;
};

TEST_F(PushgatewayTaskTest, PushesEveryIntervalToTheEncodedPath) {
  log::CaptureScope capture;
  const auto started = std::chrono::steady_clock::now();
  auto handle = spawn_pushgateway_reporter(config(sink_.endpoint() + "/", 50ms));
  ASSERT_TRUE(sink_.wait_for(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms) << "not before one interval";
  auto starting = capture.find(log::Level::kInfo, "pushgateway reporter starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].field("push_url"),
            sink_.endpoint() + "/metrics/job/my%20job/instance/10.1.2.3%3A4242");
  EXPECT_EQ(starting[0].field("interval_secs"), "0");

  ASSERT_TRUE(sink_.wait_for(3));
  // The last push is either a flushed one or, when the stop came during a
  // push, that push itself (the flag is read after every push).
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown(*handle));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(capture.find(log::Level::kDebug, "pushgateway reporter task exited").size(), 1u);
  EXPECT_FALSE(
      capture.find(log::Level::kDebug, "pushgateway: metrics pushed successfully").empty());
  EXPECT_EQ(capture.find(log::Level::kDebug, "pushgateway: metrics pushed successfully")[0].field(
                "status"),
            "200 OK");

  for (const testing::HttpRequest& r : sink_.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/metrics/job/my%20job/instance/10.1.2.3%3A4242");
    EXPECT_EQ(r.content_type, "text/plain; version=0.0.4");
    EXPECT_EQ(r.body, render_exposition_text(*registry_));
  }
  EXPECT_FALSE(shutdown(*handle)) << "a second shutdown finds no task";
}

TEST_F(PushgatewayTaskTest, TheFirstPushComesOneIntervalAfterTheStartAndCloseFlushes) {
  auto handle = spawn_pushgateway_reporter(config(sink_.endpoint(), 1h));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink_.count(), 0u) << "nothing is pushed at the start";
  EXPECT_TRUE(shutdown(*handle));
  EXPECT_EQ(sink_.count(), 1u) << "only the final push";
}

TEST_F(PushgatewayTaskTest, AnEmptyRegistryPushesNothing) {
  log::CaptureScope capture;
  auto cfg = config(sink_.endpoint(), 1h);
  auto empty = MetricsRegistry::make_standalone();
  cfg.registry = empty;
  auto handle = spawn_pushgateway_reporter(cfg);
  EXPECT_TRUE(shutdown(*handle));
  EXPECT_EQ(sink_.count(), 0u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "pushgateway: no metrics to push, skipping").size(),
            1u);
}

TEST_F(PushgatewayTaskTest, ResponseStatuses) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    const char* shown;
    std::string logged_body = body;
  };
  const std::vector<Case> cases = {
      {.status = 202, .body = "", .ok = true, .shown = "202 Accepted"},
      {.status = 203, .body = "", .ok = true, .shown = "203 Non-Authoritative Information"},
      {.status = 299, .body = "", .ok = true, .shown = "299"},
      {.status = 300, .body = "try elsewhere", .ok = false, .shown = "300 Multiple Choices"},
      {.status = 410, .body = "gone", .ok = false, .shown = "410 Gone"},
      {.status = 422, .body = "bad line", .ok = false, .shown = "422 Unprocessable Entity"},
      {.status = 500, .body = "broken", .ok = false, .shown = "500 Internal Server Error"},
      {.status = 505, .body = "", .ok = false, .shown = "505 HTTP Version Not Supported"},
      {.status = 599, .body = "", .ok = false, .shown = "599"},
      {.status = 400,
       .body = std::string("\xff\xfe", 2),
       .ok = false,
       .shown = "400 Bad Request",
       .logged_body = ""},  // not text: logged as empty
      // A body is kept up to 1 MiB; a larger one is not held, and logged as
      // empty. A 2xx body is not read at all.
      {.status = 500,
       .body = std::string(std::size_t{1} << 20, 'y'),
       .ok = false,
       .shown = "500 Internal Server Error"},
      {.status = 500,
       .body = std::string((std::size_t{1} << 20) + 1, 'z'),
       .ok = false,
       .shown = "500 Internal Server Error",
       .logged_body = ""},
      {.status = 200,
       .body = std::string(std::size_t{4} << 20, 'w'),
       .ok = true,
       .shown = "200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    sink_.respond(c.status, c.body);
    log::CaptureScope capture;
    auto handle = spawn_pushgateway_reporter(config(sink_.endpoint(), 1h));
    EXPECT_TRUE(shutdown(*handle));
    auto good = capture.find(log::Level::kDebug, "pushgateway: metrics pushed successfully");
    auto bad = capture.find(log::Level::kWarn, "pushgateway: push failed with non-2xx status");
    ASSERT_EQ(good.size() + bad.size(), 1u);
    const auto& event = c.ok ? good.at(0) : bad.at(0);
    EXPECT_EQ(event.field("status"), c.shown);
    if (!c.ok) {
      // Compared whole but shown by size: a body can be a megabyte.
      const std::string body = event.field("body").value_or("(no body field)");
      EXPECT_EQ(body.size(), c.logged_body.size());
      EXPECT_TRUE(body == c.logged_body);
    }
  }
}

// Connection refused: every push logs a warning, the task keeps its interval,
// and close is prompt.
TEST_F(PushgatewayTaskTest, AnUnreachableGatewayNeitherStopsTheTaskNorHoldsClose) {
  testing::ReservedPort refused;
  log::CaptureScope capture;
  auto handle = spawn_pushgateway_reporter(config(refused.endpoint(), 50ms));
  ASSERT_TRUE(testing::eventually([&] {
    return capture.find(log::Level::kWarn, "pushgateway: HTTP request failed").size() >= 3;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown(*handle));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto warns = capture.find(log::Level::kWarn, "pushgateway: HTTP request failed");
  EXPECT_FALSE(warns.at(0).field("error").value_or("").empty());
}

TEST_F(PushgatewayTaskTest, ABadEndpointFailsEveryPushQuietly) {
  // An endpoint with a NUL byte is no URL; cut at the NUL it would be the
  // gateway's own root, which must not receive the push. Nor must an
  // endpoint without the http scheme that names the gateway's address.
  const std::string address = sink_.endpoint().substr(std::string_view("http://").size());
  for (const std::string& endpoint :
       {std::string("ftp://127.0.0.1:1"), sink_.endpoint() + std::string("\0/elsewhere", 11),
        address, "localhost:" + address.substr(address.find(':') + 1)}) {
    SCOPED_TRACE(endpoint);
    log::CaptureScope capture;
    auto handle = spawn_pushgateway_reporter(config(endpoint, 1h));
    EXPECT_TRUE(shutdown(*handle));
    EXPECT_EQ(capture.find(log::Level::kWarn, "pushgateway: HTTP request failed").size(), 1u);
  }
  EXPECT_EQ(sink_.count(), 0u);
}

// A gateway that never answers: the request time-out ends the push; close
// waits at most its limit and the task ends on its own afterwards.
TEST_F(PushgatewayTaskTest, AHangingGatewayIsBoundedByTheRequestTimeOut) {
  sink_.hang(true);
  log::CaptureScope capture;
  auto cfg = config(sink_.endpoint(), 1h);
  // Far above the limit, so that a starved machine cannot blur the two.
  cfg.request_timeout = 3s;
  auto handle = spawn_pushgateway_reporter(cfg);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown(*handle, 100ms)) << "close stops waiting at its limit";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(testing::eventually([&] {
    return !capture.find(log::Level::kDebug, "pushgateway reporter task exited").empty();
  }));
  EXPECT_EQ(capture.find(log::Level::kWarn, "pushgateway: HTTP request failed").size(), 1u);
  EXPECT_EQ(sink_.count(), 1u) << "no further push after the stop";
}

// A gateway that closes the connection after reading a push, without an
// answer: the push fails with a warning and the next one, on a new
// connection of the same client, goes through.
TEST_F(PushgatewayTaskTest, AConnectionClosedMidRequestFailsOnlyThatPush) {
  sink_.drop(true);
  log::CaptureScope capture;
  auto handle = spawn_pushgateway_reporter(config(sink_.endpoint(), 50ms));
  ASSERT_TRUE(testing::eventually([&] {
    return !capture.find(log::Level::kWarn, "pushgateway: HTTP request failed").empty();
  }));
  sink_.drop(false);
  ASSERT_TRUE(testing::eventually([&] {
    return !capture.find(log::Level::kDebug, "pushgateway: metrics pushed successfully").empty();
  }));
  EXPECT_TRUE(shutdown(*handle));
  EXPECT_FALSE(capture.find(log::Level::kWarn, "pushgateway: HTTP request failed")
                   .at(0)
                   .field("error")
                   .value_or("")
                   .empty());
}

}  // namespace
}  // namespace korvane::metrics
