#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace google::protobuf {
class Message;
}

namespace korvane::rpc {

// Serialises one protocol message for the wire: fields in ascending tag
// order, optional fields only when present (then also when 0, false or
// empty), a present nested message with no field set as its key and length 0,
// repeated numbers unpacked, and required fields always (an unset one is
// written with its default). The body goes into one freshly allocated slice.
// Fails only for a message that protobuf cannot serialise at all (2 GiB or
// more): RESOURCE_EXHAUSTED.
grpc::Status encode_message(const google::protobuf::Message& msg, grpc::ByteBuffer* out);

// Decodes one response message. Any fault (a truncated field, a wrong wire
// type for a known tag, invalid UTF-8 in a string, nesting too deep) yields
// INTERNAL with "failed to decode Protobuf message: " followed by the
// enclosing fields, innermost first, and the reason; `msg` is then left
// empty. Unknown fields are skipped and not kept. An invalid (empty)
// ByteBuffer decodes as an empty body.
grpc::Status decode_message(const grpc::ByteBuffer& in, google::protobuf::Message* msg);

}  // namespace korvane::rpc
