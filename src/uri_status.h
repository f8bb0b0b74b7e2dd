#pragma once

// URIStatus: the SDK's record of one path's metadata, built from a decoded
// FileInfo. Unset optional fields become defaults (only `symlink` keeps the
// difference between unset and empty); the block layout is indexed by block
// id; access-control lists and the capability are dropped. A plain value:
// copying it is a deep copy.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvane/file.pb.h"

namespace korvane {

namespace proto_file = ::com::drelna::vey::korvane::grpc::file;

struct URIStatus {
  std::int64_t file_id = 0;
  std::string name;
  std::string path;
  std::string ufs_path;
  std::int64_t length = 0;
  std::int64_t block_size_bytes = 0;
  std::int64_t creation_time_ms = 0;
  bool completed = false;
  bool folder = false;
  bool cacheable = false;
  bool persisted = false;
  // Block ids in file order, duplicates kept.
  std::vector<std::int64_t> block_ids;
  std::int64_t last_modification_time_ms = 0;
  std::string owner;
  std::string group;
  std::int32_t mode = 0;
  std::string persistence_state;
  bool mount_point = false;
  // Keyed by block_info.block_id; the last entry with an id wins. Not
  // reconciled with block_ids: an id may be in one and not the other.
  std::unordered_map<std::int64_t, proto_file::FileBlockInfo> file_block_infos;
  std::int64_t mount_id = 0;
  std::int32_t in_korvane_percentage = 0;
  std::int32_t in_memory_percentage = 0;
  std::string ufs_fingerprint;
  std::int64_t last_access_time_ms = 0;
  std::unordered_map<std::string, std::string> xattr;  // values are bytes
  std::optional<std::string> symlink;

  // Consumes the message: strings, lists and maps are moved out of it. Pass a
  // copy when the FileInfo is still needed (a shared cached one, say).
  static URIStatus from_proto(proto_file::FileInfo info);

  URIStatus clone() const { return *this; }
};

}  // namespace korvane
