#pragma once
// One fake master or worker: a gRPC server on 127.0.0.1 that can be stopped
// and started again on the same port.
#include <memory>
#include <mutex>
#include <string>

#include "fake_cluster/core.h"

namespace grpc {
class Server;
class CallbackGenericService;
}  // namespace grpc

namespace korvane::fake {

class FakeServer {
 public:
  // The core must outlive the server.
  FakeServer(ClusterCore& core, ServerInfo info);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  // Listens on the server's port, or on a fresh ephemeral port the first
  // time. Throws std::runtime_error when the port cannot be bound.
  void start();
  // Stops listening and cancels the calls in flight; idempotent.
  void stop();
  bool running() const;

  const ServerInfo& info() const { return info_; }
  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

 private:
  ClusterCore& core_;
  ServerInfo info_;
  mutable std::mutex mu_;  // guards the fields below; held across start/stop
  int port_ = 0;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace korvane::fake
