#include "fake_cluster/server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <climits>
#include <stdexcept>

#include "fake_cluster/call.h"

namespace korvane::fake {

FakeServer::FakeServer(ClusterCore& core, ServerInfo info) : core_(core), info_(std::move(info)) {}

FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
  std::lock_guard lk(mu_);
  if (server_) return;
  auto service = make_generic_service(
      info_.name, core_.recorder, core_.pool,
      [core = &core_, info = info_](ServerCall& call) { run_call(*core, info, call); });
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials(),
                           &selected);
  // A restart must fail rather than share a port that someone else took.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.RegisterCallbackGenericService(service.get());
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) {
    throw std::runtime_error(info_.name + ": cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  port_ = selected;
  service_ = std::move(service);
  server_ = std::move(server);
}

void FakeServer::stop() {
  std::lock_guard lk(mu_);
  if (!server_) return;
  // A deadline of now cancels the calls in flight at once; their handlers
  // see the cancellation and end, and Shutdown returns when all are done.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  service_.reset();
}

bool FakeServer::running() const {
  std::lock_guard lk(mu_);
  return server_ != nullptr;
}

int FakeServer::port() const {
  std::lock_guard lk(mu_);
  return port_;
}

std::string FakeServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

}  // namespace korvane::fake
