// map_range_to_blocks: the documented examples and the degenerate statuses.

#include "block/mapper.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Runs a table of file layouts and byte ranges through map_range_to_blocks and compares the
// returned segments, order included, with hand-computed ones.
constexpr std::uint64_t MiB = 1 << 20;

// Length and block size stay signed so that rows can pass negative values, and ids may be fewer
// than the length needs.
URIStatus file(std::int64_t length, std::int64_t block_size, std::vector<std::int64_t> ids) {
  URIStatus s;
  s.length = length;
  s.block_size_bytes = block_size;
  s.block_ids = std::move(ids);
  return s;
}

TEST(Mapper, Examples) {
  // Blocks of 64, 64 and 22 MiB: offset 140 MiB lies 12 MiB into block 12, leaving 10 MiB to read.
  const URIStatus f150 = file(150 * MiB, 64 * MiB, {10, 11, 12});
  struct Case {
    const char* what;
    URIStatus status;
    // In the huge request, offset 1 plus UINT64_MAX wraps to 0 in 64 bits, yet the 4 bytes left
    // must come back.
    std::uint64_t offset, length;
    // Each segment holds block id, block index, offset inside the block and length; id -1 marks a
    // block without an id.
    std::vector<BlockSegment> want;
  } cases[] = {
      {"whole blocks",
       file(128 * MiB, 64 * MiB, {1, 2}),
       0,
       128 * MiB,
       {{1, 0, 0, 64 * MiB}, {2, 1, 0, 64 * MiB}}},
      {"across a boundary",
       f150,
       60 * MiB,
       10 * MiB,
       {{10, 0, 60 * MiB, 4 * MiB}, {11, 1, 0, 6 * MiB}}},
      {"cut at the end", f150, 140 * MiB, 100 * MiB, {{12, 2, 12 * MiB, 10 * MiB}}},
      {"offset at the end", f150, 150 * MiB, 1, {}},
      {"zero length", f150, 0, 0, {}},
      {"missing ids", file(10, 4, {5}), 2, 100, {{5, 0, 2, 2}, {-1, 1, 0, 4}, {-1, 2, 0, 2}}},
      {"no block size: 64 MiB",
       file(65 * MiB, 0, {1, 2}),
       63 * MiB,
       2 * MiB,
       {{1, 0, 63 * MiB, MiB}, {2, 1, 0, MiB}}},
      {"negative block size: 64 MiB", file(65 * MiB, -1, {1, 2}), 64 * MiB, 9, {{2, 1, 0, 9}}},
      {"negative length: empty file", file(-5, 4, {1}), 0, 10, {}},
      {"huge request", file(5, 4, {1, 2}), 1, UINT64_MAX, {{1, 0, 1, 3}, {2, 1, 0, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_range_to_blocks(c.status, c.offset, c.length), c.want) << c.what;
  }
}

}  // namespace
}  // namespace korvane
