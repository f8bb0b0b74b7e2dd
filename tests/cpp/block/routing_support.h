#pragma once

// Helpers of the routing suites: worker records, a settable clock and a host
// whose names and local addresses the test chooses.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "block/router.h"

namespace korvane::testing {

inline WorkerInfo worker(std::int64_t id, std::optional<std::string> host,
                         std::optional<std::int32_t> port = 9203,
                         std::optional<std::int32_t> vnodes = std::nullopt) {
  WorkerInfo w;
  w.set_id(id);
  if (host || port) {
    auto* a = w.mutable_address();
    if (host) a->set_host(*host);
    if (port) a->set_rpc_port(*port);
  }
  if (vnodes) w.set_virtual_node_num(*vnodes);
  return w;
}

class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  MonotonicClock fn() {
    return [this] { return now_; };
  }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

class FakeHost final : public HostInfo {
 public:
  explicit FakeHost(std::optional<std::string> name = std::nullopt,
                    std::set<std::string> local = {})
      : name_(std::move(name)), local_(std::move(local)) {}
  std::optional<std::string> host_name() const override { return name_; }
  bool is_local_address(const std::string& host) const override { return local_.count(host) > 0; }

 private:
  std::optional<std::string> name_;
  std::set<std::string> local_;
};

// A router on a manual clock whose host is `host` (none of the workers'
// hosts is local by default).
inline std::shared_ptr<WorkerRouter> make_router(
    ManualClock& clock, std::shared_ptr<const HostInfo> host = std::make_shared<FakeHost>()) {
  RouterOptions o;
  o.clock = clock.fn();
  o.host = std::move(host);
  return std::make_shared<WorkerRouter>(std::move(o));
}

}  // namespace korvane::testing
