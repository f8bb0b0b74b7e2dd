#pragma once

// gRPC reports connectivity changes only through a completion queue. One
// process-wide thread drains a queue reserved for them: the side queue. Its
// handlers must only hand work off.

#include <grpc/grpc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

namespace grpc {
class Channel;
}  // namespace grpc

namespace korvane::rpc::detail {

// Starts the side queue's thread unless it runs; the error when it cannot
// start. A connect asks first: once the thread runs, watch_state_change no
// longer throws (it throws std::system_error when the thread cannot start).
std::error_code prepare_side_queue() noexcept;

// Calls done(true) once `channel` leaves the state `last`, or done(false) when
// `deadline` passes first. The watch keeps the channel alive until it fires.
void watch_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                        std::chrono::system_clock::time_point deadline,
                        std::function<void(bool changed)> done);

}  // namespace korvane::rpc::detail
