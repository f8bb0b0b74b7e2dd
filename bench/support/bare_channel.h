#pragma once
// The channel of the bare clients on the generated stubs: the SDK's
// transport settings (a connection of its own, no message size limits, no
// compression, no proxy).

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace korvane::bench {

inline std::shared_ptr<grpc::Channel> bare_channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace korvane::bench
