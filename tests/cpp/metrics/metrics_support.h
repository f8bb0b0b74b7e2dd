#pragma once

// Helpers of the metrics suites: a primary-master lookup from a script, and
// the recorded heartbeats of the fake cluster, decoded.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../client/support.h"
#include "client/master_inquire.h"
#include "korvane/metric.pb.h"
#include "testing/support/faults.h"

namespace korvane::testing {

// Each lookup takes the next entry (an address, or nullopt for the error
// "no primary") and repeats the last one when the script ends.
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

using HeartbeatRequest = ::com::drelna::vey::korvane::grpc::metric::MetricsHeartbeatPRequest;

// The MetricsHeartbeat requests the masters received, in order, decoded.
inline std::vector<HeartbeatRequest> heartbeats(const fake::FakeCluster& cluster) {
  std::vector<HeartbeatRequest> out;
  for (const fake::CallRecord& r : cluster.records("MetricsHeartbeat")) {
    if (r.requests.empty()) continue;
    out.emplace_back();
    out.back().ParseFromString(r.requests.front());
  }
  return out;
}

inline fake::Fault heartbeat_fault(int code, int count = 1) {
  return status_fault("MetricsHeartbeat", code, count);
}

}  // namespace korvane::testing
