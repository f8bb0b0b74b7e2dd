/*
 * Walks a byte range of a file block by block, turning each step into one segment from the status
 * record alone.
 */
#include "block/mapper.h"

#include <algorithm>

namespace korvane {

std::vector<BlockSegment> map_range_to_blocks(const URIStatus& status, std::uint64_t offset,
                                              std::uint64_t length) {
  const std::uint64_t block_size = block_size_or_default(status.block_size_bytes);
  const std::uint64_t file_length =
      status.length > 0 ? static_cast<std::uint64_t>(status.length) : 0;
  std::vector<BlockSegment> segments;
  if (length == 0 || offset >= file_length) return segments;
  // Offset is below file_length here, so the subtraction cannot wrap, while offset + length could.
  std::uint64_t remaining = std::min(file_length - offset, length);
  while (remaining > 0) {
    // With 100-byte blocks, offset 250 and 120 bytes remaining give index 2, within 50, piece 50,
    // then index 3, within 0, piece 70.
    const std::uint64_t index = offset / block_size;
    const std::uint64_t within = offset % block_size;
    const std::uint64_t piece = std::min(block_size - within, remaining);
    const std::int64_t id =
        index < status.block_ids.size() ? status.block_ids[static_cast<std::size_t>(index)] : -1;
    segments.push_back(BlockSegment{id, index, within, piece});
    offset += piece;
    remaining -= piece;
  }
  return segments;
}

}  // namespace korvane
