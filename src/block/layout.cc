#include "block/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace korvane {

std::uint64_t block_size_or_default(std::int64_t block_size_bytes) {
  return block_size_bytes > 0 ? static_cast<std::uint64_t>(block_size_bytes)
                              : kDefaultBlockSizeBytes;
}

std::uint64_t block_size_of(const pb::file::FileInfo& record) {
  return block_size_or_default(record.has_block_size_bytes() ? record.block_size_bytes() : 0);
}

std::uint64_t block_count(std::int64_t length, std::uint64_t block_size) {
  const std::uint64_t bytes = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  return bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
}

std::int64_t file_block_id(std::int64_t file_id, std::uint64_t index) {
  constexpr std::uint64_t kIndexMask = kMaxBlocksPerFile - 1;
  const auto upper = static_cast<std::uint64_t>(file_id) & ~kIndexMask;
  return static_cast<std::int64_t>(upper | (index & kIndexMask));
}

namespace {

std::optional<std::int64_t> first_repeat(std::vector<std::int64_t> ids) {
  std::erase_if(ids, [](std::int64_t id) { return id <= 0; });
  std::sort(ids.begin(), ids.end());
  const auto at = std::adjacent_find(ids.begin(), ids.end());
  if (at == ids.end()) return std::nullopt;
  return *at;
}

// The ids block_id_at gives the file's blocks that block_ids leaves open
// (missing or not positive), beside the positive ids block_ids gives the
// others. Each list can be free of repeats while the two together name one
// block at two places: block_ids = [A, 0], file_block_infos = [A at offset
// 1 x the block size]. Only the blocks within the file's length count: no
// read asks for the others.
std::vector<std::int64_t> ids_of_blocks(const pb::file::FileInfo& record) {
  const std::uint64_t block_size = block_size_of(record);
  const std::uint64_t blocks = block_count(record.length(), block_size);
  const auto listed = static_cast<std::uint64_t>(record.block_ids_size());
  auto open = [&](std::uint64_t i) {
    return i < blocks && (i >= listed || record.block_ids(static_cast<int>(i)) <= 0);
  };
  std::vector<std::uint64_t> holes;
  for (std::uint64_t i = 0; i < listed && i < blocks; ++i) {
    if (open(i)) holes.push_back(i);
  }
  for (int k = 0; k < record.file_block_infos_size(); ++k) {
    const pb::file::FileBlockInfo& info = record.file_block_infos(k);
    std::uint64_t i = static_cast<std::uint64_t>(k);
    if (info.has_offset()) {
      if (info.offset() < 0 || static_cast<std::uint64_t>(info.offset()) % block_size != 0)
        continue;
      i = static_cast<std::uint64_t>(info.offset()) / block_size;
    }
    if (i >= listed && open(i)) holes.push_back(i);
  }
  if (holes.empty()) return {};
  std::sort(holes.begin(), holes.end());
  holes.erase(std::unique(holes.begin(), holes.end()), holes.end());
  std::vector<std::int64_t> ids;
  for (std::uint64_t i = 0; i < listed && i < blocks; ++i) {
    if (!open(i)) ids.push_back(record.block_ids(static_cast<int>(i)));
  }
  // block_id_at's own rule, with the entries looked up by offset once: a
  // record of many entries would otherwise cost a scan of them per hole.
  std::unordered_map<std::int64_t, std::int64_t> first_at_offset;
  for (const pb::file::FileBlockInfo& info : record.file_block_infos()) {
    if (info.has_offset()) first_at_offset.try_emplace(info.offset(), info.block_info().block_id());
  }
  for (const std::uint64_t i : holes) {
    const auto offset = static_cast<std::int64_t>(i * block_size);
    if (auto at = first_at_offset.find(offset); at != first_at_offset.end()) {
      ids.push_back(at->second);
      continue;
    }
    if (i < static_cast<std::uint64_t>(record.file_block_infos_size())) {
      const auto& info = record.file_block_infos(static_cast<int>(i));
      if (!info.has_offset()) ids.push_back(info.block_info().block_id());
    }
  }
  return ids;
}

}  // namespace

Result<void> check_distinct_block_ids(const pb::file::FileInfo& record) {
  // A one-block file, the common small read, needs no copy or sort.
  if (record.block_ids_size() + record.file_block_infos_size() < 2) return {};
  std::optional<std::int64_t> repeated;
  if (record.block_ids_size() >= 2) {
    repeated = first_repeat({record.block_ids().begin(), record.block_ids().end()});
  }
  if (!repeated && record.file_block_infos_size() >= 2) {
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(record.file_block_infos_size()));
    for (const pb::file::FileBlockInfo& info : record.file_block_infos()) {
      ids.push_back(info.block_info().block_id());
    }
    repeated = first_repeat(std::move(ids));
  }
  if (!repeated) repeated = first_repeat(ids_of_blocks(record));
  if (repeated)
    return SdkError::internal(fmt::format("file record names block {} twice", *repeated));
  return {};
}

std::optional<std::int64_t> block_id_at(const pb::file::FileInfo& record,
                                        std::uint64_t block_index) {
  if (block_index < static_cast<std::uint64_t>(record.block_ids_size())) {
    const std::int64_t id = record.block_ids(static_cast<int>(block_index));
    if (id > 0) return id;
  }
  // Entries normally carry their offset in the file; one without it stands
  // at its position.
  const auto offset = static_cast<std::int64_t>(block_index * block_size_of(record));
  for (const pb::file::FileBlockInfo& info : record.file_block_infos()) {
    if (!info.has_offset() || info.offset() != offset) continue;
    if (info.block_info().block_id() > 0) return info.block_info().block_id();
    return std::nullopt;
  }
  if (block_index < static_cast<std::uint64_t>(record.file_block_infos_size())) {
    const auto& info = record.file_block_infos(static_cast<int>(block_index));
    if (!info.has_offset() && info.block_info().block_id() > 0) return info.block_info().block_id();
  }
  return std::nullopt;
}

std::vector<IndexedBlock> blocks_by_index(const URIStatus& status) {
  struct Entry {
    std::int64_t sort_offset;  // an absent offset sorts as 0
    IndexedBlock block;
  };
  std::vector<Entry> entries;
  for (const auto& [id, info] : status.file_block_infos) {
    if (!info.has_block_info() || !info.block_info().has_block_id()) continue;
    const std::int64_t block_id = info.block_info().block_id();
    if (block_id <= 0) continue;
    std::optional<std::int64_t> offset;
    if (info.has_offset()) offset = info.offset();
    entries.push_back({offset.value_or(0), IndexedBlock{block_id, offset}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.sort_offset < b.sort_offset; });
  std::vector<IndexedBlock> blocks;
  if (entries.empty()) {
    for (const std::int64_t id : status.block_ids) blocks.push_back(IndexedBlock{id, std::nullopt});
    return blocks;
  }
  blocks.reserve(entries.size());
  for (Entry& e : entries) blocks.push_back(e.block);
  return blocks;
}

}  // namespace korvane
