/*
 * Carries block data between gRPC buffers and block messages while sharing the payload's slices
 * rather than joining them. Decoding lays the received slices out as wire segments, lets
 * check_wire validate them and record where the chunk's data lies, then cuts that range out of the
 * same slices. Encoding writes the keys and lengths by hand and puts the caller's slice behind
 * them.
 */
#include "rpc/chunk_codec.h"

#include <cstring>
#include <utility>

#include "korvane/block.pb.h"
#include "rpc/wire_check.h"

namespace korvane::rpc {
namespace {

namespace block = com::drelna::vey::korvane::grpc::block;

// Low seven bits go first, and the high bit marks that more bytes follow: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must agree with put_varint, because encode_write_chunk counts a length's bytes before writing
// them. Zero still takes one byte.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The bytes [offset, offset + length) of `slices`, as shared sub-slices.
std::vector<grpc::Slice> sub_slices(const std::vector<grpc::Slice>& slices, std::size_t offset,
                                    std::size_t length) {
  std::vector<grpc::Slice> out;
  std::size_t start = 0;  // of the current slice
  for (const grpc::Slice& s : slices) {
    if (length == 0) break;
    std::size_t end = start + s.size();
    if (offset < end) {
      // With slices of 4 and 6 bytes, offset 3 and length 4, the first gives its last byte; offset
      // is then 4, the second slice's start, which gives three more.
      std::size_t from = offset - start;
      std::size_t take = std::min(length, s.size() - from);
      out.push_back(s.sub(from, from + take));
      offset += take;
      length -= take;
    }
    start = end;
  }
  return out;
}

}  // namespace

SliceBytes::SliceBytes(std::vector<grpc::Slice> slices) : slices_(std::move(slices)) {
  for (const grpc::Slice& s : slices_) size_ += s.size();
}

std::span<const std::byte> SliceBytes::piece(std::size_t i) const {
  const grpc::Slice& s = slices_[i];
  return {reinterpret_cast<const std::byte*>(s.begin()), s.size()};
}

void SliceBytes::copy_to(std::byte* dst) const {
  for (const grpc::Slice& s : slices_) {
    if (s.size() == 0) continue;
    std::memcpy(dst, s.begin(), s.size());
    dst += s.size();
  }
}

std::string SliceBytes::to_string() const {
  std::string out(size_, '\0');
  copy_to(reinterpret_cast<std::byte*>(out.data()));
  return out;
}

grpc::Status decode_read_response(const grpc::ByteBuffer& in, ReadChunk* out) {
  *out = ReadChunk{};
  std::vector<grpc::Slice> slices;
  if (in.Valid() && !in.Dump(&slices).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to decode Protobuf message: unreadable buffer");
  }
  // The segments only point into `slices`, which must stay unchanged until the check is done.
  std::vector<WireSegment> segments;
  segments.reserve(slices.size());
  for (const grpc::Slice& s : slices) segments.push_back({s.begin(), s.size()});

  // The last occurrence of `data` wins, as repeated `chunk` fields merge.
  FieldCapture captures[2];
  captures[0].field = block::ReadResponse::descriptor()->FindFieldByNumber(1);
  captures[1].field = block::Chunk::descriptor()->FindFieldByNumber(1);
  WireCheckOptions options;
  options.captures = captures;
  WireCheckResult check = check_wire(block::ReadResponse::descriptor(), segments, options);
  if (check.error) return grpc::Status(grpc::StatusCode::INTERNAL, *check.error);

  out->has_chunk = captures[0].seen;
  out->has_data = captures[1].seen;
  if (captures[1].seen) {
    out->data = SliceBytes(sub_slices(slices, captures[1].offset, captures[1].length));
  }
  return grpc::Status::OK;
}

grpc::ByteBuffer encode_write_chunk(grpc::Slice data) {
  // WriteRequest.chunk (key 0x12) holding Chunk.data (key 0x0A).
  std::size_t n = data.size();
  std::string header;
  header.push_back('\x12');
  // The chunk's length covers the data's key, its length and its bytes: 1 + 2 + 300 = 303 for 300
  // bytes.
  put_varint(header, 1 + varint_size(n) + n);
  header.push_back('\x0A');
  put_varint(header, n);
  grpc::Slice slices[2] = {grpc::Slice(header), std::move(data)};
  // Without data the header alone is complete, as it already ends with a zero length.
  return grpc::ByteBuffer(slices, n == 0 ? 1 : 2);
}

grpc::ByteBuffer encode_write_chunk(std::span<const std::byte> data) {
  return encode_write_chunk(grpc::Slice(data.data(), data.size()));
}

}  // namespace korvane::rpc
