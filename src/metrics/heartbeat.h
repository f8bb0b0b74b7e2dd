#pragma once

// The metrics heartbeat: every interval, and once more when its owner stops
// it, one MetricsHeartbeat call that carries the counters' increments since
// the previous heartbeat of the same task and the gauges' current values.
//
// One report, under the ReportedCounters lock for the snapshot only:
//   - per counter, in registry order: increment = value - the value last
//     stored for its name (the whole value when none is stored); the value is
//     stored whatever happens to the call, so the increments of a failed or
//     timed-out heartbeat are not sent again; a zero increment is left out, a
//     negative one is sent;
//   - per gauge: its value, zero included.
// Nothing to send: DEBUG "metrics heartbeat: nothing to report, skipping RPC"
// and no call. Otherwise one call under the call time-out (retries and
// reconnections included); the call is abandoned when it runs out. Failures
// and time-outs share one limiter: a WARN holds back every later WARN of
// either kind for 30 s from that warning (held-back events log at DEBUG); a
// success does not reset it. No failure ends the task.
//
// The request: one HeartbeatClientMetrics with source = the app id, and per
// metric a HeartbeatMetric with field 1 "Client", field 2 the app id, name =
// the registry name after its first "." (a name without "." whole), value as
// a double, metric_type 1 for a counter and 0 for a gauge, no tags.
//
// Stopping: see metrics/reporter.h (the stop flag is the context's closed
// flag; shutdown waits at most 3 s, the call time-out may be longer, so a
// close can return while the last report is still under way).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/duration.h"
#include "config/korvane_config.h"
#include "metrics/reporter.h"
#include "metrics_registry.h"
#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::metric {
class MetricsHeartbeatPOptions;
}  // namespace com::drelna::vey::korvane::grpc::metric

namespace korvane {
class MetricsHeartbeatRpc;
}  // namespace korvane

namespace korvane::metrics {

// The counter values last put into a heartbeat, by full registry name.
// Gauges never enter it. One per task; only the task uses it.
struct ReportedCounters {
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> last;
};

using HeartbeatHandle = ReporterHandle;

// How long close waits for the heartbeat task.
inline constexpr Duration kHeartbeatShutdownLimit = std::chrono::seconds(3);
// The window in which a heartbeat WARN holds back further ones.
inline constexpr std::int64_t kHeartbeatWarnWindowMs = 30000;

// The configured korvane.user.app.id when set and not empty (as it is, not
// trimmed); else the host name when readable, valid UTF-8 and not empty;
// else "korvane-client-" + 8 hexadecimal digits of a random UUID.
std::string resolve_app_id(const KorvaneConfig& config);
// The same rule over given inputs (the host name as read, or nullopt).
std::string resolve_app_id(const std::optional<std::string>& configured,
                           const std::optional<std::string>& host_name);

// One report's request options from the registry, updating `counters`;
// nullopt when there is nothing to send.
std::optional<pb::metric::MetricsHeartbeatPOptions> take_heartbeat_report(
    const MetricsRegistry& registry, ReportedCounters& counters, const std::string& app_id);

// The failure-log limiter: whether an event at `now_ms` (milliseconds since
// the task started) is warned (true) or held back (false).
class HeartbeatWarnLimiter {
 public:
  bool should_warn(std::int64_t now_ms);

 private:
  std::int64_t last_warn_ms_ = -1;
};

struct HeartbeatOptions {
  Duration interval = std::chrono::seconds(10);
  Duration call_timeout = std::chrono::seconds(5);
  // The registry read by every report.
  RegistryRef registry = global_registry();
  // The limiter's clock (steady time); tests inject one.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Starts the task on the shared runtime. `stop` is the owner's closed flag.
std::unique_ptr<HeartbeatHandle> spawn_metrics_heartbeat(
    std::shared_ptr<MetricsHeartbeatRpc> client, std::shared_ptr<ReportedCounters> counters,
    std::string app_id, HeartbeatOptions options, StopFlag stop);

}  // namespace korvane::metrics
