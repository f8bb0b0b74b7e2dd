#pragma once

// Helpers of the metrics suites: the recorded heartbeats of the fake
// cluster, decoded, and the heartbeat fault.

#include <optional>
#include <string>
#include <vector>

#include "korvane/metric.pb.h"
#include "testing/support/cluster.h"
#include "testing/support/faults.h"

namespace korvane::testing {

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
