#pragma once
// A grpc::ByteBuffer that moves.
//
// gRPC's class (1.51) has no move constructor or move assignment: every
// std::move of one (into a Result or an optional, through a queue, out of a
// coroutine) copies it, which takes a fresh grpc_byte_buffer from malloc and
// one more reference on each of its slices. A 4 KiB read made about fifty
// such copies on its way through the call layer. MessageBuffer holds one
// ByteBuffer and moves it by swapping; a copy must be asked for.

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>

namespace korvane::rpc {

class MessageBuffer {
 public:
  MessageBuffer() = default;
  // Takes over what `other` holds and leaves it empty; implicit, so that a
  // freshly made ByteBuffer passes where a MessageBuffer is asked for.
  MessageBuffer(grpc::ByteBuffer&& other) noexcept {  // NOLINT(google-explicit-constructor)
    buffer_.Swap(&other);
  }
  MessageBuffer(MessageBuffer&& other) noexcept { buffer_.Swap(&other.buffer_); }
  MessageBuffer& operator=(MessageBuffer&& other) noexcept {
    if (this != &other) {
      buffer_.Clear();
      buffer_.Swap(&other.buffer_);
    }
    return *this;
  }
  // A copy: new references on the same slices.
  explicit MessageBuffer(const grpc::ByteBuffer& other) : buffer_(other) {}
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer() = default;

  grpc::ByteBuffer& get() noexcept { return buffer_; }
  const grpc::ByteBuffer& get() const noexcept { return buffer_; }
  // Readers (decoders) take the ByteBuffer itself.
  operator const grpc::ByteBuffer&() const noexcept { return buffer_; }  // NOLINT

  std::size_t size() const noexcept { return buffer_.Length(); }

 private:
  grpc::ByteBuffer buffer_;
};

}  // namespace korvane::rpc
