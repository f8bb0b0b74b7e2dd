#pragma once

// A peer that goes silent on demand, for tests that count what a client
// leaves knocking on it: a loopback port of its own relayed to a server
// (fake_cluster/relay.h), which a freeze turns into a port that takes
// connects and answers none; and a gRPC channel made as the client makes
// its own, which keeps reconnecting at such a port as long as it lives.

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

#include "fake_cluster/relay.h"
#include "fake_cluster/server.h"
#include "rpc/detail/settle.h"

namespace korvane::testing {

// 127.0.0.1:port(), relayed to 127.0.0.1:target_port while not frozen.
class RelayedPort {
 public:
  explicit RelayedPort(int target_port)
      : port_(fake::PortReservation::make()), target_port_(target_port) {
    relay_.start(port_.port(), target_port_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_.port()); }
  int port() const { return port_.port(); }
  fake::Relay& relay() { return relay_; }
  // Stops the relay (every connection through it is reset) and starts it
  // again frozen: the port now takes new connects and answers none.
  void restart_frozen() {
    relay_.stop();
    relay_.start(port_.port(), target_port_);
    relay_.freeze();
  }

 private:
  fake::PortReservation port_;
  int target_port_;
  fake::Relay relay_;  // last: stops before the port is given back
};

// A gRPC channel to `address` ("host:port") whose connection attempts are
// those of a client's channel of connect bound `bound` (one connection,
// rpc/detail/settle.h), asked to connect now.
inline std::shared_ptr<grpc::Channel> connecting_channel(const std::string& address,
                                                         std::chrono::nanoseconds bound) {
  grpc::ChannelArguments args;
  rpc::detail::limit_attempts(args, bound);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel("ipv4:" + address, grpc::InsecureChannelCredentials(), args);
  channel->GetState(/*try_to_connect=*/true);
  return channel;
}

}  // namespace korvane::testing
