/*
 * Builds new buffers from gRPC slices that borrow the memory of existing ones. Cutting and joining
 * share one path: the source buffers go into a shared vector, a walk over their pieces picks the
 * wanted ranges, and each resulting slice carries its own reference to that vector. The source
 * memory therefore lasts until the last slice is destroyed. Input that needs no cutting or joining
 * skips this path.
 */
#include "io/slices.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace korvane {
namespace {

using Owner = std::shared_ptr<const std::vector<rpc::SliceBytes>>;

void drop_owner(void* user_data) { std::unique_ptr<Owner> owner(static_cast<Owner*>(user_data)); }

// A slice over `piece` whose life holds one reference to `owner`.
grpc::Slice borrowed_slice(const Owner& owner, std::span<const std::byte> piece) {
  auto ref = std::make_unique<Owner>(owner);
  // The unique_ptr keeps the reference until the slice exists, so an exception here cannot leak
  // it.
  grpc::Slice slice(const_cast<std::byte*>(piece.data()), piece.size(), &drop_owner, ref.get());
  ref.release();  // owned by the slice now
  return slice;
}

// Appends the slices for bytes [offset, offset + length) of part `index` of `owner`.
void append_range(const Owner& owner, std::size_t index, std::size_t offset, std::size_t length,
                  std::vector<grpc::Slice>& out) {
  const rpc::SliceBytes& bytes = (*owner)[index];
  for (std::size_t i = 0; i < bytes.piece_count() && length > 0; ++i) {
    std::span<const std::byte> piece = bytes.piece(i);
    // With pieces of 4 and 6 bytes, offset 5 and length 3, the first is skipped, leaving offset 1,
    // and the second yields its bytes 1 to 3. Empty pieces are skipped too.
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    const std::size_t n = std::min(length, piece.size() - offset);
    out.push_back(borrowed_slice(owner, piece.subspan(offset, n)));
    offset = 0;
    length -= n;
  }
}

}  // namespace

rpc::SliceBytes sub_bytes(const rpc::SliceBytes& bytes, std::size_t offset, std::size_t length) {
  if (offset >= bytes.size() || length == 0) return {};
  // The offset is below the size here, so the subtraction cannot wrap; offset + length, which
  // could, is never formed.
  length = std::min(length, bytes.size() - offset);
  if (offset == 0 && length == bytes.size()) return bytes;
  auto owner = std::make_shared<const std::vector<rpc::SliceBytes>>(1, bytes);
  std::vector<grpc::Slice> slices;
  append_range(owner, 0, offset, length, slices);
  return rpc::SliceBytes(std::move(slices));
}

rpc::SliceBytes join_bytes(std::vector<rpc::SliceBytes> parts) {
  std::erase_if(parts, [](const rpc::SliceBytes& p) { return p.empty(); });
  if (parts.empty()) return {};
  if (parts.size() == 1) return std::move(parts.front());
  auto owner = std::make_shared<const std::vector<rpc::SliceBytes>>(std::move(parts));
  std::vector<grpc::Slice> slices;
  for (std::size_t i = 0; i < owner->size(); ++i) {
    append_range(owner, i, 0, (*owner)[i].size(), slices);
  }
  return rpc::SliceBytes(std::move(slices));
}

}  // namespace korvane
