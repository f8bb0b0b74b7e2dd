#pragma once

// map_range_to_blocks: the pieces, one per block touched, that cover a byte
// range of a file. Reads only the status record; no I/O.
//
// The range is cut at the end of the file. A negative file length counts as
// 0, and a block size that is not positive counts as the default 64 MiB, so
// that every plan is finite. Pieces are contiguous and in file order; each
// lies inside one block and is never empty. A piece whose block index is
// past the end of `block_ids` carries block_id -1: the caller decides.

#include <cstdint>
#include <vector>

#include "block/layout.h"
#include "uri_status.h"

namespace korvane {

struct BlockSegment {
  std::int64_t block_id = -1;
  std::uint64_t block_index = 0;
  std::uint64_t offset_in_block = 0;
  std::uint64_t length = 0;
  friend bool operator==(const BlockSegment&, const BlockSegment&) = default;
};

std::vector<BlockSegment> map_range_to_blocks(const URIStatus& status, std::uint64_t offset,
                                              std::uint64_t length);

}  // namespace korvane
