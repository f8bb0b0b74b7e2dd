/*
 * Reports client metrics at an interval: counters as the change since the previous report, gauges
 * as their current value. spawn_metrics_heartbeat gathers what a run needs in one shared state and
 * gives spawn_reporter a callback; each run builds a report, sends it under a time limit and logs
 * a failure. The last counter values live in the caller's ReportedCounters and move forward when
 * the report is built, before the RPC starts, so a later report carries only what came after.
 */
#include "metrics/heartbeat.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "auth/channel_id.h"
#include "client/metrics_master.h"
#include "korvane/metric.pb.h"
#include "log/log.h"
#include "rt/timer.h"
#include "text/utf8.h"

namespace korvane::metrics {
namespace {

namespace asio = boost::asio;
namespace pmet = pb::metric;

constexpr std::string_view kTarget = "korvane_sdk::metrics::heartbeat";
constexpr std::string_view kInstance = "Client";
constexpr int kCounterType = 1;
constexpr int kGaugeType = 0;

std::optional<std::string> read_host_name() {
  // Zeroed and one byte longer than the size passed on, so the name is terminated even when it
  // fills the buffer.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// "Client.CachePages" -> "CachePages"; everything after the first ".".
std::string_view short_name(std::string_view name) {
  const auto dot = name.find('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

void add_metric(pmet::HeartbeatClientMetrics& out, const std::string& app_id, std::string_view name,
                std::int64_t value, int type) {
  pmet::HeartbeatMetric* m = out.add_metrics();
  m->set_component(std::string(kInstance));
  m->set_source(app_id);
  m->set_name(std::string(short_name(name)));
  // A double holds integers exactly up to 2^53 in magnitude; larger values may be rounded.
  m->set_value(static_cast<double>(value));
  m->set_metric_type(type);
}

struct HeartbeatState {
  std::shared_ptr<MetricsHeartbeatRpc> client;
  std::shared_ptr<ReportedCounters> counters;
  std::string app_id;
  HeartbeatOptions options;
  // Zero point of elapsed_ms, which gives the limiter small non-negative times.
  std::chrono::steady_clock::time_point started;
  HeartbeatWarnLimiter limiter;

  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(options.now() - started).count();
  }
};

// The state is taken by value so that the coroutine frame keeps it alive across the co_await.
asio::awaitable<void> report_once(std::shared_ptr<HeartbeatState> s) {
  auto report = take_heartbeat_report(*s->options.registry, *s->counters, s->app_id);
  if (!report) {
    KLOG_DEBUG(kTarget, "metrics heartbeat: nothing to report, skipping RPC");
    co_return;
  }
  auto outcome = co_await rt::with_timeout(s->client->metrics_heartbeat(std::move(*report)),
                                           s->options.call_timeout);
  // The outer test is whether the call finished in time, the inner one whether the RPC succeeded.
  if (outcome && *outcome) co_return;
  // Asked once per failure, because a true answer starts a new window. Timeouts and errors share
  // that window: an error soon after a warned timeout is logged at debug level.
  const bool warn = s->limiter.should_warn(s->elapsed_ms());
  if (outcome.timed_out()) {
    const auto timeout_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(s->options.call_timeout).count();
    if (warn) {
      KLOG_WARN(kTarget, "metrics heartbeat timed out (further timeouts suppressed for 30s)",
                log::display("timeout_ms", timeout_ms));
    } else {
      KLOG_DEBUG(kTarget, "metrics heartbeat timed out (suppressed)",
                 log::display("timeout_ms", timeout_ms));
    }
  } else {
    const std::string error = (*outcome).error().to_string();
    if (warn) {
      KLOG_WARN(kTarget, "metrics heartbeat failed (further errors suppressed for 30s)",
                log::display("error", error));
    } else {
      KLOG_DEBUG(kTarget, "metrics heartbeat failed (suppressed)", log::display("error", error));
    }
  }
}

}  // namespace

std::string resolve_app_id(const std::optional<std::string>& configured,
                           const std::optional<std::string>& host_name) {
  // An empty string counts as absent, and a host name that is not valid UTF-8 is passed over too;
  // the channel reference covers what remains.
  if (configured && !configured->empty()) return *configured;
  if (host_name && !host_name->empty() && text::is_valid_utf8(*host_name)) return *host_name;
  return make_channel_ref(new_channel_id());
}

std::string resolve_app_id(const KorvaneConfig& config) {
  return resolve_app_id(config.app_id, read_host_name());
}

std::optional<pmet::MetricsHeartbeatPOptions> take_heartbeat_report(const MetricsRegistry& registry,
                                                                    ReportedCounters& counters,
                                                                    const std::string& app_id) {
  pmet::MetricsHeartbeatPOptions options;
  pmet::HeartbeatClientMetrics* client = options.add_client_metrics();
  client->set_source(app_id);
  {
    // Held over both loops, so two reports cannot subtract from the same old value. The callbacks
    // run under it and must not lock counters.mu again.
    std::lock_guard lock(counters.mu);
    registry.for_each_counter([&](std::string_view name, std::int64_t value) {
      // A counter seen for the first time reports its whole value: readings of 5, 5 and 8 yield 5,
      // nothing and 3.
      auto [it, fresh] = counters.last.try_emplace(std::string(name), value);
      // Wrapping arithmetic: a counter that overflowed still yields its step.
      const std::int64_t delta =
          fresh ? value
                : static_cast<std::int64_t>(static_cast<std::uint64_t>(value) -
                                            static_cast<std::uint64_t>(it->second));
      it->second = value;
      if (delta != 0) add_metric(*client, app_id, name, delta, kCounterType);
    });
    // Gauges are sent even when zero or unchanged, so a registry with a gauge never gives an empty
    // report.
    registry.for_each_gauge([&](std::string_view name, std::int64_t value) {
      add_metric(*client, app_id, name, value, kGaugeType);
    });
  }
  if (client->metrics_size() == 0) return std::nullopt;
  return options;
}

bool HeartbeatWarnLimiter::should_warn(std::int64_t now_ms) {
  // A negative last_warn_ms_ means there is no earlier warning to measure from. A refused call
  // leaves the time alone, so a steady run of failures still warns once per window.
  if (last_warn_ms_ >= 0 && now_ms - last_warn_ms_ < kHeartbeatWarnWindowMs) return false;
  last_warn_ms_ = now_ms;
  return true;
}

std::unique_ptr<HeartbeatHandle> spawn_metrics_heartbeat(
    std::shared_ptr<MetricsHeartbeatRpc> client, std::shared_ptr<ReportedCounters> counters,
    std::string app_id, HeartbeatOptions options, StopFlag stop) {
  // The defaults must be in place before options.now() is called below and before the options move
  // into the state.
  if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
  if (!options.registry) options.registry = global_registry();
  auto state = std::make_shared<HeartbeatState>();
  state->client = std::move(client);
  state->counters = std::move(counters);
  state->app_id = std::move(app_id);
  state->started = options.now();
  const Duration interval = options.interval;
  state->options = std::move(options);
  return spawn_reporter(
      interval, std::move(stop),
      {kTarget, "metrics heartbeat: flush signal received", "metrics heartbeat task exited"},
      [state]() { return report_once(state); });
}

}  // namespace korvane::metrics
