#pragma once

// How a file is laid out in blocks: the rules every reader, the writer and
// the Python positioned read share, so that a block has one size, one id and
// one place however it is reached.
//
// A file's blocks are named two ways, and the two orders differ:
//   - by position in the file (the readers: block_id_at): block_ids[i]
//     when it is a usable id, else the block info whose offset is
//     i x the block size (an info without an offset stands at its place in
//     the list);
//   - by block index as a caller counts them (the positioned read:
//     blocks_by_index): the block infos that carry a usable id, in the order
//     of their offsets, else block_ids as listed.
// A usable id is positive. Reads only the records; no I/O.

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"
#include "korvane/file.pb.h"
#include "rpc/pb.h"
#include "uri_status.h"

namespace korvane {

// A block size that is absent or not positive counts as this.
inline constexpr std::uint64_t kDefaultBlockSizeBytes = 64ull << 20;

// Blocks a file can have: a block id carries its block index in the low 24
// bits (file_block_id).
inline constexpr std::uint64_t kMaxBlocksPerFile = std::uint64_t{1} << 24;

// The block size a record gives, or the default.
std::uint64_t block_size_or_default(std::int64_t block_size_bytes);
std::uint64_t block_size_of(const pb::file::FileInfo& record);

// Blocks of a file of `length` bytes (negative: 0) in blocks of `block_size`
// (> 0): the last may be short.
std::uint64_t block_count(std::int64_t length, std::uint64_t block_size);

// The id the writer gives block `index` of file `file_id`: the file id's
// upper 40 bits, the index in the low 24 bits.
std::int64_t file_block_id(std::int64_t file_id, std::uint64_t index);

// The block id at `block_index` of a file record, in the readers' order
// (above); nullopt: the record names no usable block there.
std::optional<std::int64_t> block_id_at(const pb::file::FileInfo& record,
                                        std::uint64_t block_index);

// Internal "file record names block {id} twice" when block_ids, or the
// block_info ids of file_block_infos, hold one positive id more than once,
// or when block_id_at gives one id at two indices of the file's blocks (an
// index block_ids leaves open filled from file_block_infos with an id that
// block_ids holds elsewhere): a block has one place in a file, and reading
// the record would serve the first place's bytes at the second.
Result<void> check_distinct_block_ids(const pb::file::FileInfo& record);

// One block of a file as the positioned read counts them.
struct IndexedBlock {
  std::int64_t block_id = 0;
  // Its offset in the file, when its block info gives one.
  std::optional<std::int64_t> file_offset;
};

// The blocks of a status record by block index, in the positioned read's
// order (above).
std::vector<IndexedBlock> blocks_by_index(const URIStatus& status);

}  // namespace korvane
