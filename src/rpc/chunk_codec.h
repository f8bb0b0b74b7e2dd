#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace korvane::rpc {

// Immutable bytes held in reference-counted gRPC slices, possibly several.
// Copies share the slices; the bytes themselves move only in copy_to().
class SliceBytes {
 public:
  SliceBytes() = default;
  explicit SliceBytes(std::vector<grpc::Slice> slices);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The contiguous pieces, in order.
  std::size_t piece_count() const { return slices_.size(); }
  std::span<const std::byte> piece(std::size_t i) const;

  // Copies all bytes to `dst`, which must hold size() bytes.
  void copy_to(std::byte* dst) const;
  std::string to_string() const;

 private:
  std::vector<grpc::Slice> slices_;
  std::size_t size_ = 0;
};

// What one ReadResponse carries, its block data left in the received buffer.
struct ReadChunk {
  bool has_chunk = false;  // `chunk` was present
  bool has_data = false;   // `chunk.data` was present
  SliceBytes data;         // empty unless has_data
};

// Decodes a ReadResponse under the same rules and with the same error texts
// as decode_message, without copying the chunk data out of `in`.
grpc::Status decode_read_response(const grpc::ByteBuffer& in, ReadChunk* out);

// Encodes a WriteRequest whose `chunk` arm holds `data` (present, also when
// empty): a small header slice followed by `data` itself, shared, not copied.
grpc::ByteBuffer encode_write_chunk(grpc::Slice data);

// The same, copying `data` once into a new slice.
grpc::ByteBuffer encode_write_chunk(std::span<const std::byte> data);

}  // namespace korvane::rpc
