#pragma once
// Generated sync stubs over a plain channel to a fake server, with a
// deadline on every call so that a broken server fails the test instead of
// hanging it.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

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

}  // namespace korvane::fake::testing
