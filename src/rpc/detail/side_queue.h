#pragma once

// gRPC reports connectivity changes only through a completion queue. One
// process-wide thread drains a queue reserved for them: the side queue. Its
// handlers must only hand work off.

#include <grpc/grpc.h>

#include <chrono>
#include <functional>
#include <memory>

namespace grpc {
class Channel;
}  // namespace grpc

namespace korvane::rpc::detail {

// Calls done(true) once `channel` leaves the state `last`, or done(false) when
// `deadline` passes first. The watch keeps the channel alive until it fires.
void watch_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                        std::chrono::system_clock::time_point deadline,
                        std::function<void(bool changed)> done);

}  // namespace korvane::rpc::detail
