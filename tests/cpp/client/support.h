#pragma once

// Helpers shared by the suites that run against the fake cluster:
// configurations with short time-outs, counters, an authenticating cluster.
// Running coroutines, hex views and waiting live in testing/support.

#include <chrono>
#include <string>
#include <string_view>

#include "config/korvane_config.h"
#include "fake_cluster/fake_cluster.h"
#include "fake_cluster/fixture.h"
#include "metrics_registry.h"
#include "testing/support/eventually.h"
#include "testing/support/hex.h"
#include "testing/support/run.h"

namespace korvane::testing {

// `run` is run_inside_runtime (testing/support/run.h), kept for suites not moved over yet.
template <class T>
T run(boost::asio::awaitable<T> op) {
  return run_inside_runtime(std::move(op));
}

// A configuration for the cluster's masters with time-outs short enough for tests.
inline KorvaneConfig config_for(const fake::FakeCluster& cluster,
                                AuthType auth = AuthType::Simple) {
  KorvaneConfig c = cluster.master_count() > 1
                        ? KorvaneConfig::with_masters(cluster.master_addresses())
                        : KorvaneConfig();
  if (cluster.master_count() == 1) c.master_addr = cluster.master_address(0);
  c.auth_type = auth;
  c.auth_username = "tester";
  c.auth_timeout = std::chrono::seconds(5);
  c.connect_timeout = std::chrono::seconds(5);
  c.request_timeout = std::chrono::seconds(20);
  c.discovery_budget = std::chrono::seconds(5);
  c.discovery_backoff = std::chrono::milliseconds(10);
  c.discovery_max_backoff = std::chrono::milliseconds(50);
  c.ping_timeout = std::chrono::seconds(2);
  return c;
}

inline std::int64_t counter(std::string_view name) { return metrics_counter(name)->load(); }

// A cluster of one master that requires authentication.
class AuthenticatedClusterTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.require_auth = true;
    return o;
  }
};

inline constexpr const char* kAuthenticate = "authenticate";
inline constexpr const char* kGetServiceVersion = "getServiceVersion";

}  // namespace korvane::testing
