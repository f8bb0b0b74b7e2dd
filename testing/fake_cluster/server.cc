/*
 * Runs a fake gRPC server on a loopback port that stays the same over stops and restarts. A
 * reservation binds the port without listening, and start puts the gRPC server on it or, when
 * relayed, puts the relay there and gRPC on a second reserved port. Calls of any method go through
 * one generic service to run_call. A mutex orders start, stop and the queries.
 */
#include "fake_cluster/server.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "fake_cluster/call.h"

namespace korvane::fake {
namespace {

// The message takes errno before the throw unwinds the stack, so a close in a destructor cannot
// change it.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Binds to port 0, so the kernel picks a free port, then asks which one it was. The socket never
// listens; it only holds the number.
PortReservation PortReservation::make() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("cannot reserve a port: socket");
  PortReservation held(fd, 0);  // closes the socket on every error below
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw_errno("cannot reserve a port: SO_REUSEADDR");
  }
  sockaddr_in addr = loopback_address(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw_errno("cannot reserve a port on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw_errno("cannot reserve a port: getsockname");
  }
  held.port_ = ntohs(addr.sin_port);
  return held;
}

// The source is left with -1, so just one object closes the socket.
PortReservation::PortReservation(PortReservation&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

PortReservation::~PortReservation() {
  if (fd_ >= 0) ::close(fd_);
}

FakeServer::FakeServer(ClusterCore& core, ServerInfo info, bool relayed)
    : core_(core), info_(std::move(info)), relay_(relayed ? std::make_unique<Relay>() : nullptr) {}

FakeServer::~FakeServer() { stop(); }

// Does nothing when already running. The members service_ and server_ are set last, so after a
// throw the server counts as stopped and start can be called again, on the ports already reserved.
void FakeServer::start() {
  std::lock_guard lk(mu_);
  if (server_) return;
  if (!reservation_) reservation_ = PortReservation::make();
  if (relay_ && !backend_) backend_ = PortReservation::make();
  const int grpc_port = relay_ ? backend_.port() : reservation_.port();
  const std::string address = "127.0.0.1:" + std::to_string(grpc_port);
  // The handlers copy info but keep a pointer to the core, which must therefore outlive the
  // server.
  auto service = make_generic_service(
      info_.name, core_.recorder, core_.pool,
      [core = &core_, info = info_](ServerCall& call) { run_call(*core, info, call); },
      [core = &core_, info = info_](const std::string& method) {
        return runs_inline(*core, info, method);
      });
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selected);
  // gRPC binds with SO_REUSEADDR, which the reservation's socket allows.
  // SO_REUSEPORT stays off: it would let a listener share the port with
  // another process's instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.RegisterCallbackGenericService(service.get());
  auto server = builder.BuildAndStart();
  if (!server || selected != grpc_port) {
    throw std::runtime_error(info_.name + ": cannot listen on " + address);
  }
  // The relay opens only once gRPC listens, so the first forwarded connection finds its target.
  if (relay_) {
    try {
      relay_->start(reservation_.port(), grpc_port);
    } catch (...) {
      // The gRPC server is already up here, so it is taken down before the error goes on.
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      throw;
    }
  }
  service_ = std::move(service);
  server_ = std::move(server);
}

void FakeServer::stop() {
  std::lock_guard lk(mu_);
  if (!server_) return;
  // The relay goes first, so clients see a reset connection, as from a killed process, and not
  // gRPC's orderly shutdown.
  if (relay_) relay_->stop();
  // A deadline of now cancels the calls in flight at once; their handlers
  // see the cancellation and end, and Shutdown returns when all are done.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // The server goes before the service registered with it. The reservations stay, which keeps the
  // port for the next start.
  server_.reset();
  service_.reset();
}

bool FakeServer::running() const {
  std::lock_guard lk(mu_);
  return server_ != nullptr;
}

// The port clients connect to: with a relay, the relay's and not gRPC's own.
int FakeServer::port() const {
  std::lock_guard lk(mu_);
  return reservation_.port();
}

std::string FakeServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

}  // namespace korvane::fake
