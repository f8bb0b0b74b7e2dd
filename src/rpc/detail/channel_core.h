#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <string>

#include "result.h"
#include "rpc/channel.h"

namespace grpc {
class Channel;
}

namespace korvane::rpc::detail {

// What all handles of one channel share: the options and the gRPC channel
// (one connection), which shutdown() and give_up() let go of.
class ChannelCore {
 public:
  ChannelCore(ChannelOptions options, std::shared_ptr<grpc::Channel> channel)
      : options_(std::move(options)), channel_(std::move(channel)) {}

  const ChannelOptions& options() const { return options_; }

  // The gRPC channel for a new call, or the readiness failure.
  Result<std::shared_ptr<grpc::Channel>, grpc::Status> acquire() const {
    std::lock_guard lock(mu_);
    if (!channel_) return not_ready_locked();
    return channel_;
  }

  grpc::Status ready() const {
    std::lock_guard lock(mu_);
    return channel_ ? grpc::Status::OK : not_ready_locked();
  }

  void shutdown(std::string reason) {
    give_up(grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + reason));
  }

  // Gives up the gRPC channel; every later call is refused with `refusal`.
  // The first refusal is kept. False when the channel was already given up.
  bool give_up(grpc::Status refusal) {
    std::shared_ptr<grpc::Channel> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    if (!channel_) return false;
    refusal_ = std::move(refusal);
    dropped.swap(channel_);
    return true;
  }

  bool is_shut_down() const {
    std::lock_guard lock(mu_);
    return !channel_;
  }

 private:
  grpc::Status not_ready_locked() const { return refusal_; }

  const ChannelOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::Status refusal_;
};

}  // namespace korvane::rpc::detail
