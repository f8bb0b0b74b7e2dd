#pragma once
// Generated sync stubs over a plain channel to a fake server, with a
// deadline on every call so that a broken server fails the test instead of
// hanging it; plain sockets for what lies below gRPC.
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "fake_cluster/server.h"
#include "korvane/block.grpc.pb.h"
#include "korvane/file.grpc.pb.h"
#include "korvane/metric.grpc.pb.h"
#include "korvane/sasl.grpc.pb.h"
#include "korvane/version.grpc.pb.h"
#include "testing/support/eventually.h"

namespace korvane::fake::testing {

namespace pf = ::com::drelna::vey::korvane::grpc::file;
namespace pb = ::com::drelna::vey::korvane::grpc::block;
namespace ps = ::com::drelna::vey::korvane::grpc::sasl;
namespace pm = ::com::drelna::vey::korvane::grpc::metric;
namespace pv = ::com::drelna::vey::korvane::grpc::version;

inline std::shared_ptr<grpc::Channel> channel_to(const std::string& address) {
  grpc::ChannelArguments args;
  // Each channel its own connection, so that connection counts are exact.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// A client context with a 10 s deadline and, optionally, a channel-id.
inline std::unique_ptr<grpc::ClientContext> context(const std::string& channel_id = {}) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!channel_id.empty()) ctx->AddMetadata("channel-id", channel_id);
  return ctx;
}

// The shared bounded poll (10 s by default).
using ::korvane::testing::eventually;

inline int port_of(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// The errno of a plain socket's connect to (or, with `bind_only`, bind to)
// 127.0.0.1:port; 0 on success. The socket sets no SO_REUSEADDR, as a
// program that asks for that port outright would not either.
inline int socket_errno(int port, bool bind_only) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const sockaddr_in addr = loopback_address(port);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  int rc = bind_only ? ::bind(fd, sa, sizeof addr) : ::connect(fd, sa, sizeof addr);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace korvane::fake::testing
