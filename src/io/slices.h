#pragma once

// Zero-copy views over received block data. The new buffers hold slices that
// point into the original ones and keep them alive; no byte is copied.

#include <cstddef>
#include <vector>

#include "rpc/chunk_codec.h"

namespace korvane {

// Bytes [offset, offset + length) of `bytes`, clamped to its size.
rpc::SliceBytes sub_bytes(const rpc::SliceBytes& bytes, std::size_t offset, std::size_t length);

// The parts one after the other, as one buffer.
rpc::SliceBytes join_bytes(std::vector<rpc::SliceBytes> parts);

}  // namespace korvane
