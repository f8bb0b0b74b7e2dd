#include "rpc/codec.h"

#include <google/protobuf/message.h>

#include <string>

namespace korvane::rpc {

grpc::Status encode_message(const google::protobuf::Message& msg, grpc::ByteBuffer* out) {
  std::string bytes;
  if (!msg.SerializePartialToString(&bytes)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to encode Protobuf message");
  }
  grpc::Slice slice(std::move(bytes));
  *out = grpc::ByteBuffer(&slice, 1);
  return grpc::Status::OK;
}

grpc::Status decode_message(const grpc::ByteBuffer& in, google::protobuf::Message* msg) {
  grpc::Slice slice;
  if (!in.DumpToSingleSlice(&slice).ok() ||
      !msg->ParsePartialFromArray(slice.begin(), static_cast<int>(slice.size()))) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to decode Protobuf message: invalid message");
  }
  return grpc::Status::OK;
}

}  // namespace korvane::rpc
