#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace google::protobuf {
class Message;
}

namespace korvane::rpc {

// Serialises one protocol message for the wire: fields in ascending tag
// order, optional fields only when present, repeated numbers unpacked.
grpc::Status encode_message(const google::protobuf::Message& msg, grpc::ByteBuffer* out);

// Decodes one response message. Any fault (a truncated field, a wrong wire
// type for a known tag, invalid UTF-8 in a string, nesting too deep) yields
// INTERNAL with "failed to decode Protobuf message: " followed by the
// enclosing fields, innermost first, and the reason.
grpc::Status decode_message(const grpc::ByteBuffer& in, google::protobuf::Message* msg);

}  // namespace korvane::rpc
