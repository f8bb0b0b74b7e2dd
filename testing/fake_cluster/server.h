#pragma once
// One fake master or worker: a gRPC server on 127.0.0.1 that can be stopped
// and started again on the same port, optionally behind a Relay (relay.h)
// that can freeze it.
//
// The port stays reserved from the first start until the server is destroyed:
// a socket bound to it (never listening) is held the whole time. While the
// server is stopped, connects to the port are refused (ECONNREFUSED) and the
// kernel hands the port to no other socket that asks for an ephemeral one, so
// a test that keeps dialling a stopped server never reaches another
// process's server on a reused port.
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>

#include "fake_cluster/core.h"
#include "fake_cluster/relay.h"

namespace grpc {
class Server;
class CallbackGenericService;
}  // namespace grpc

namespace korvane::fake {

// A TCP port on 127.0.0.1 held by a bound, non-listening socket with
// SO_REUSEADDR. Linux lets a listener bind the same address beside it when
// that listener sets SO_REUSEADDR too (gRPC's servers always do), while
// ephemeral binds and outgoing connects skip the port. Move-only; closes the
// socket when destroyed.
class PortReservation {
 public:
  // Reserves a fresh ephemeral port. Throws std::runtime_error on failure.
  static PortReservation make();

  PortReservation() = default;
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation();

  int port() const { return port_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  PortReservation(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// 127.0.0.1:port.
sockaddr_in loopback_address(int port);

class FakeServer {
 public:
  // The core must outlive the server. A relayed server's gRPC server listens
  // on a private port of its own, and its relay on the public one.
  FakeServer(ClusterCore& core, ServerInfo info, bool relayed = false);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  // Listens on the server's port, reserved on the first start. Throws
  // std::runtime_error when the port cannot be reserved or listened on.
  void start();
  // Stops listening and cancels the calls in flight; idempotent. The port
  // stays reserved: connects to it are refused until the next start(). A
  // relay stops first, so that its connections end as a killed process's
  // do: reset, with no GOAWAY from the gRPC server.
  void stop();
  bool running() const;

  // The relay in front of the server, or null; it lives as long as the
  // server. Freeze and thaw it directly (neither takes the server's lock, so
  // a call handler may); its start and stop belong to the server.
  Relay* relay() const { return relay_.get(); }

  const ServerInfo& info() const { return info_; }
  int port() const;             // the public port: the relay's when relayed
  std::string address() const;  // "127.0.0.1:<port>"

 private:
  ClusterCore& core_;
  ServerInfo info_;
  mutable std::mutex mu_;  // guards the fields below; held across start/stop
  PortReservation reservation_;
  PortReservation backend_;  // the gRPC server's own port when relayed
  const std::unique_ptr<Relay> relay_;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace korvane::fake
