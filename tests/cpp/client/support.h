#pragma once

// Helpers shared by the client suites: running coroutines to completion,
// configurations with short time-outs, and hex views of wire bytes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "config/korvane_config.h"
#include "fake_cluster/fake_cluster.h"
#include "fake_cluster/fixture.h"
#include "metrics_registry.h"
#include "rt/block_on.h"

namespace korvane::testing {

template <class T>
T run(boost::asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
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

inline std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Waits (briefly polling) until `done` holds; false after `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
