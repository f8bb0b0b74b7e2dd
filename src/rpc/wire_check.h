#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace korvane::rpc {

// One contiguous piece of an encoded message; a received gRPC message may
// arrive in several.
struct WireSegment {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Asks the walker to remember where the last occurrence of a length-delimited
// field lies in the input (a bytes field, say), so that a caller can take the
// value straight out of the received buffers instead of a parsed copy.
struct FieldCapture {
  const google::protobuf::FieldDescriptor* field = nullptr;
  bool seen = false;
  std::size_t offset = 0;  // of the value's first byte, counted over all segments
  std::size_t length = 0;
};

struct WireCheckOptions {
  std::span<FieldCapture> captures;
  // When set, receives a canonical encoding of the input: known fields only,
  // minimal varints, packed numbers unpacked. Any protobuf parser accepts it.
  std::string* canonical = nullptr;
};

struct WireCheckResult {
  // Empty when the input decodes; otherwise the full decode error text,
  // "failed to decode Protobuf message: " + field contexts + reason.
  std::optional<std::string> error;
  bool has_unknown_fields = false;
};

// Walks the raw encoding of one message of `type` and checks it against the
// decoding rules of the protocol: valid keys and varints, every known field in
// its own wire type (numbers of a repeated field also packed), lengths inside
// their data, UTF-8 in strings, nesting at most 100 levels. Unknown fields are
// skipped by wire type. Runs in one linear pass; bytes values are skipped, not
// scanned.
WireCheckResult check_wire(const google::protobuf::Descriptor* type,
                           std::span<const WireSegment> input,
                           const WireCheckOptions& options = {});

}  // namespace korvane::rpc
