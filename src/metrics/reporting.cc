/*
 * Turns one client configuration into up to two background reporters and later stops them. start()
 * brings up the heartbeat first, because that step can fail, and a failure there returns before
 * any push task exists. The push settings are then worked out on a blocking thread and handed to
 * the second task. The resulting handles live in MetricsReporting, where a null handle means that
 * reporter is not running, and close() takes them out one after the other. Both reporters are
 * given the same registry from the hooks.
 */
#include "metrics/reporting.h"

#include "client/metrics_master.h"
#include "log/log.h"
#include "rt/run_blocking.h"

namespace korvane::metrics {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kContextTarget = "korvane_sdk::context";

// Truncates toward zero, so 1999 microseconds would show as 1. Used only for log fields; the tasks
// get the untruncated durations.
std::int64_t whole_millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The pushgateway settings to start with, or nullopt when the push stays off.
// Blocking: may read the properties file.
std::optional<KorvaneConfig> pushgateway_source(const KorvaneConfig& config,
                                                const MetricsReporting::Hooks& hooks) {
  if (config.pushgateway_enabled) return config;
  auto loaded = hooks.load();
  // A failed load counts as disabled, and its error is dropped. The failure test comes first
  // because only a successful result holds a record to look at.
  if (!loaded || !loaded->pushgateway_enabled) {
    KLOG_DEBUG(kContextTarget, "pushgateway disabled — push task not started");
    return std::nullopt;
  }
  KLOG_DEBUG(kContextTarget,
             "pushgateway not enabled in initial config, but enabled in properties file — using "
             "file config");
  return std::move(loaded).value();
}

}  // namespace

PushgatewayConfig pushgateway_config_from(const KorvaneConfig& config, bool* generated) {
  PushgatewayConfig out;
  out.endpoint = config.pushgateway_endpoint;
  out.job = config.pushgateway_job;
  out.push_interval = config.pushgateway_push_interval;
  // Presence alone decides: an instance that is set but empty is kept as it is and reported as not
  // generated.
  if (generated != nullptr) *generated = !config.pushgateway_instance.has_value();
  out.instance =
      config.pushgateway_instance ? *config.pushgateway_instance : generated_pushgateway_instance();
  return out;
}

namespace {

// Heartbeat start-up; nullptr when collection is off.
asio::awaitable<Result<std::unique_ptr<HeartbeatHandle>>> start_heartbeat(
    const KorvaneConfig& config, std::shared_ptr<MasterInquireClient> inquire, StopFlag closed,
    const MetricsReporting::Hooks& hooks) {
  if (!config.metrics_enabled) {
    KLOG_DEBUG(kContextTarget, "metrics disabled — heartbeat task not started");
    // A success holding null, not an error, so start() goes on to the push and heartbeat_started()
    // stays false.
    co_return std::unique_ptr<HeartbeatHandle>();
  }
  auto client = co_await MetricsMasterClient::connect(config, std::move(inquire));
  if (!client) co_return std::move(client).error();
  std::string app_id = resolve_app_id(config);
  KLOG_DEBUG(kContextTarget, "starting metrics heartbeat task", log::text("app_id", app_id),
             log::display("interval_ms", whole_millis(config.metrics_heartbeat_interval)),
             log::display("timeout_ms", whole_millis(config.metrics_heartbeat_timeout)));
  HeartbeatOptions options;
  options.interval = config.metrics_heartbeat_interval;
  options.call_timeout = config.metrics_heartbeat_timeout;
  options.registry = hooks.registry;
  options.now = hooks.now;
  // Each start gets its own ReportedCounters, so nothing recorded by an earlier heartbeat carries
  // over.
  co_return spawn_metrics_heartbeat(std::move(client).value(), std::make_shared<ReportedCounters>(),
                                    std::move(app_id), std::move(options), std::move(closed));
}

// The settings the push starts with, or nullopt when it stays off. Blocking:
// may read the properties file and probe the route.
std::optional<PushgatewayConfig> pushgateway_settings(const KorvaneConfig& config,
                                                      const MetricsReporting::Hooks& hooks) {
  std::optional<KorvaneConfig> source = pushgateway_source(config, hooks);
  if (!source) return std::nullopt;
  bool generated = false;
  PushgatewayConfig settings = pushgateway_config_from(*source, &generated);
  if (generated) {
    KLOG_DEBUG(kContextTarget, "auto-generated pushgateway instance",
               log::text("auto_instance", settings.instance));
  }
  // pushgateway_config_from fills in only what the record holds, so the registry has to be added
  // here.
  settings.registry = hooks.registry;
  return settings;
}

// Pushgateway start-up; nullptr when the push stays off. Never fails.
asio::awaitable<std::unique_ptr<PushgatewayHandle>> start_pushgateway(
    const KorvaneConfig& config, const MetricsReporting::Hooks& hooks) {
  // Captures by reference: config and hooks belong to the frame of start() and must outlive the
  // blocking job.
  auto settings = [&config, &hooks] { return pushgateway_settings(config, hooks); };
  std::optional<PushgatewayConfig> push = co_await rt::run_blocking(std::move(settings));
  if (!push) co_return std::unique_ptr<PushgatewayHandle>();
  KLOG_DEBUG(kContextTarget, "starting pushgateway push task",
             log::text("endpoint", url_for_display(push->endpoint)), log::text("job", push->job),
             log::display("interval_ms", whole_millis(push->push_interval)));
  co_return spawn_pushgateway_reporter(std::move(*push));
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them across suspensions; both
// helpers hold references into it.
asio::awaitable<Result<std::unique_ptr<MetricsReporting>>> MetricsReporting::start(
    KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire, StopFlag closed,
    Hooks hooks) {
  auto reporting = std::make_unique<MetricsReporting>();
  auto heartbeat = co_await start_heartbeat(config, std::move(inquire), std::move(closed), hooks);
  if (!heartbeat) co_return std::move(heartbeat).error();
  reporting->heartbeat_ = std::move(heartbeat).value();
  reporting->pushgateway_ = co_await start_pushgateway(config, hooks);
  co_return reporting;
}

asio::awaitable<void> MetricsReporting::close() {
  // Moving the handle out before waiting leaves the member null, so another close() call entered
  // during the wait skips this reporter.
  if (auto heartbeat = std::move(heartbeat_)) {
    co_await heartbeat->shutdown(kHeartbeatShutdownLimit);
    KLOG_DEBUG(kContextTarget, "metrics heartbeat task shut down");
  }
  // Reached only after the heartbeat's shutdown has ended, so the two time limits add up instead
  // of overlapping.
  if (auto push = std::move(pushgateway_)) {
    co_await push->shutdown(kPushgatewayShutdownLimit);
    KLOG_DEBUG(kContextTarget, "pushgateway task shut down");
  }
}

}  // namespace korvane::metrics
