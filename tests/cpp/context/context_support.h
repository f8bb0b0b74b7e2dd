#pragma once

// What the context suites share: a configuration for the fake cluster, the
// context's seams with short periods and hand-driven clocks, and tokens that
// tell when a member the background tasks hold has been released.

#include <atomic>
#include <chrono>
#include <memory>

#include "context.h"
#include "metrics_registry.h"
#include "testing/support/cluster.h"

namespace korvane::testing {

// A monotonic clock that moves only when told, counting how often it is read.
struct ManualClock {
  struct State {
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
    std::atomic<std::int64_t> reads{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [s = state] {
      s->reads.fetch_add(1);
      return s->now.load();
    };
  }
  void advance(std::chrono::nanoseconds d) const { state->now.store(state->now.load() + d); }
  std::int64_t reads() const { return state->reads.load(); }
};

// Short periods, hand-driven router and reloader clocks, no properties file
// for the pushgateway and a reloader that reads nothing unless told.
struct ContextSeams {
  ManualClock router_clock;
  ManualClock reloader_clock;
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<KorvaneConfig> file = std::make_shared<KorvaneConfig>();

  ContextOptions options() const {
    ContextOptions o;
    o.worker_refresh_period = std::chrono::milliseconds(5);
    o.config_refresh_period = std::chrono::milliseconds(5);
    o.router.clock = router_clock.fn();
    o.reloader_now = reloader_clock.fn();
    o.reloader_load = [loads = loads, file = file]() -> Result<KorvaneConfig, ConfigLoadError> {
      loads->fetch_add(1);
      return *file;
    };
    o.metrics.load = []() -> Result<KorvaneConfig, ConfigLoadError> {
      return ConfigLoadError{"/etc/korvane/korvane-site.properties", "not there"};
    };
    o.metrics.registry = MetricsRegistry::make_standalone();
    return o;
  }
};

inline KorvaneConfig context_config(const fake::FakeCluster& cluster) {
  KorvaneConfig c = config_for(cluster);
  c.metrics_enabled = false;
  return c;
}

inline std::shared_ptr<FileSystemContext> connect_context(const KorvaneConfig& config,
                                                          ContextOptions options) {
  auto made = run_inside_runtime(FileSystemContext::connect(config, std::move(options)));
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? *made : nullptr;
}

}  // namespace korvane::testing
