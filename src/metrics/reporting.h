#pragma once

// MetricsReporting: the context's metrics reporters, started and stopped as
// one. The file-system context calls start() as the last steps of its
// construction and close() from its own close:
//
//   auto reporting = co_await metrics::MetricsReporting::start(config, inquire, closed);
//   if (!reporting) co_return std::move(reporting).error();   // fails connect
//   ...
//   closed->store(true);                 // the context's close
//   co_await (*reporting)->close();      // at most ~3 s + ~5 s
//
// start(), in order:
//  1. Heartbeat. Collection off (korvane.user.metrics.collection.enabled):
//     DEBUG "metrics disabled — heartbeat task not started", no connection.
//     Otherwise connect the MetricsMasterClient (its error is start's error:
//     a context that cannot reach the metrics service is not built), resolve
//     the app id, DEBUG "starting metrics heartbeat task" {app_id,
//     interval_ms, timeout_ms}, and spawn the heartbeat with `closed` as its
//     stop flag.
//  2. Pushgateway, whether or not collection is on; never fails. Enabled in
//     `config`: its settings. Otherwise KorvaneConfig::load() (properties file
//     in the fixed places, then the environment; run on a blocking thread):
//     failing or disabled there too gives DEBUG "pushgateway disabled — push
//     task not started" and no task; enabled there gives DEBUG "pushgateway
//     not enabled in initial config, but enabled in properties file — using
//     file config" and all four settings (endpoint, job, instance, interval)
//     from that record. No instance: "<local IPv4>:<pid>", DEBUG
//     "auto-generated pushgateway instance" {auto_instance}. Then DEBUG
//     "starting pushgateway push task" {endpoint (url_for_display), job,
//     interval_ms} and the task is spawned with a stop flag of its own.
// Events of start and close use the target korvane_sdk::context.
//
// close(): the heartbeat's shutdown (at most 3 s), DEBUG "metrics heartbeat
// task shut down"; then the push's shutdown (at most 5 s), DEBUG
// "pushgateway task shut down". Each sends one flush, so each task makes one
// final report. A second close does nothing. Never fails. Abandoned part-way
// (its wait cancelled), it releases the reporter it had taken out and leaves
// the one whose turn had not come running.
//
// Destruction (a context dropped without close): both handles set their stop
// flags, offer one flush without waiting and detach their tasks. Never waits.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "config/korvane_config.h"
#include "config/site_file.h"
#include "error.h"
#include "metrics/heartbeat.h"
#include "metrics/pushgateway.h"

namespace korvane {
class MasterInquireClient;
}  // namespace korvane

namespace korvane::metrics {

// The pushgateway settings from one record (its instance, or a generated one
// when absent; `generated` tells which).
PushgatewayConfig pushgateway_config_from(const KorvaneConfig& config, bool* generated = nullptr);

class MetricsReporting {
 public:
  // Seams for tests; the defaults are what the context uses.
  struct Hooks {
    // The second configuration read of the pushgateway start (blocking).
    std::function<Result<KorvaneConfig, ConfigLoadError>()> load = [] {
      return KorvaneConfig::load();
    };
    RegistryRef registry = global_registry();
    // The heartbeat limiter's clock; empty: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  static boost::asio::awaitable<Result<std::unique_ptr<MetricsReporting>>> start(
      KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire, StopFlag closed,
      Hooks hooks);
  static boost::asio::awaitable<Result<std::unique_ptr<MetricsReporting>>> start(
      KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire, StopFlag closed) {
    return start(std::move(config), std::move(inquire), std::move(closed), Hooks{});
  }

  boost::asio::awaitable<void> close();

  bool heartbeat_started() const { return heartbeat_ != nullptr; }
  bool pushgateway_started() const { return pushgateway_ != nullptr; }

  MetricsReporting() = default;
  MetricsReporting(const MetricsReporting&) = delete;
  MetricsReporting& operator=(const MetricsReporting&) = delete;

 private:
  std::unique_ptr<HeartbeatHandle> heartbeat_;
  std::unique_ptr<PushgatewayHandle> pushgateway_;
};

}  // namespace korvane::metrics
