#pragma once

// Helpers of the suites that run against the fake cluster (link
// korvane_fake_cluster): configurations with short time-outs, counters, a
// scripted primary-master lookup, an authenticating cluster, the method names
// tests fault most. Includes the runners, hex views and bounded waits.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/master_inquire.h"
#include "config/korvane_config.h"
#include "fake_cluster/fake_cluster.h"
#include "fake_cluster/fixture.h"
#include "metrics_registry.h"
#include "testing/support/eventually.h"
#include "testing/support/hex.h"
#include "testing/support/patience.h"
#include "testing/support/run.h"

namespace korvane::testing {

// A configuration for the cluster's masters with time-outs short enough for tests.
inline KorvaneConfig config_for(const fake::FakeCluster& cluster,
                                AuthType auth = AuthType::Simple) {
  KorvaneConfig c = cluster.master_count() > 1
                        ? KorvaneConfig::with_masters(cluster.master_addresses())
                        : KorvaneConfig();
  if (cluster.master_count() == 1) c.master_addr = cluster.master_address(0);
  c.auth_type = auth;
  c.auth_username = "tester";
  // A live worker's or master's connect and login need longer under a
  // sanitizer (ThreadSanitizer's report writing stalls a process for
  // seconds): only a machine that slow misses them.
  c.auth_timeout = std::chrono::seconds(5) * kSanitizerSlowdown;
  c.connect_timeout = std::chrono::seconds(5) * kSanitizerSlowdown;
  c.request_timeout = std::chrono::seconds(20);
  c.discovery_budget = std::chrono::seconds(5);
  c.discovery_backoff = std::chrono::milliseconds(10);
  c.discovery_max_backoff = std::chrono::milliseconds(50);
  c.ping_timeout = std::chrono::seconds(2);
  return c;
}

inline std::int64_t counter(std::string_view name) { return metrics_counter(name)->load(); }

// Names the primary from a script: each lookup takes the next entry (an
// address, or nullopt for the internal error "no primary"), and repeats the
// last one when the script ends.
class ScriptedInquire final : public MasterInquireClient {
 public:
  explicit ScriptedInquire(std::vector<std::optional<std::string>> script)
      : script_(script.begin(), script.end()) {}

  boost::asio::awaitable<Result<std::string>> get_primary_address(
      const log::Span* = nullptr) override {
    std::optional<std::string> next;
    {
      std::lock_guard lk(mu_);
      next = script_.front();
      if (script_.size() > 1) script_.pop_front();
    }
    if (next) co_return *next;
    co_return SdkError::internal("no primary");
  }
  std::vector<std::string> get_master_addresses() const override { return {}; }
  boost::asio::awaitable<void> reset_primary() override {
    std::lock_guard lk(mu_);
    ++resets_;
    co_return;
  }
  int resets() const {
    std::lock_guard lk(mu_);
    return resets_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<std::string>> script_;
  int resets_ = 0;
};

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
