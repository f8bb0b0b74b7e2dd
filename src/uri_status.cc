/*
 * Turns a decoded FileInfo into a URIStatus in one pass. The message is taken by value and used
 * up: strings, block entries and attribute values are moved out, while numbers, flags and block
 * ids are copied.
 */
#include "uri_status.h"

#include <utility>

namespace korvane {

namespace {

// Moves a string field out of the message; an unset field reads as "" (the
// fields have no declared defaults).
std::string take(std::string* field) { return std::move(*field); }

}  // namespace

URIStatus URIStatus::from_proto(proto_file::FileInfo info) {
  URIStatus s;
  for (proto_file::FileBlockInfo& entry : *info.mutable_file_block_infos()) {
    // Entries without a block id cannot be indexed and are dropped.
    if (!entry.has_block_info() || !entry.block_info().has_block_id()) continue;
    const std::int64_t id = entry.block_info().block_id();
    // For entries with ids 7, 8, 7 the map ends with two, and 7 holds the third entry.
    s.file_block_infos.insert_or_assign(id, std::move(entry));
  }

  s.file_id = info.file_id();
  // Calling mutable_name() marks an unset field as set, which matters little here because `info`
  // is discarded on return.
  s.name = take(info.mutable_name());
  s.path = take(info.mutable_path());
  s.ufs_path = take(info.mutable_ufs_path());
  s.length = info.length();
  s.block_size_bytes = info.block_size_bytes();
  s.creation_time_ms = info.creation_time_ms();
  s.completed = info.completed();
  s.folder = info.folder();
  s.cacheable = info.cacheable();
  s.persisted = info.persisted();
  s.block_ids.assign(info.block_ids().begin(), info.block_ids().end());
  s.last_modification_time_ms = info.last_modification_time_ms();
  s.owner = take(info.mutable_owner());
  s.group = take(info.mutable_group());
  s.mode = info.mode();
  s.persistence_state = take(info.mutable_persistence_state());
  s.mount_point = info.mount_point();
  s.mount_id = info.mount_id();
  s.in_korvane_percentage = info.in_korvane_percentage();
  s.in_memory_percentage = info.in_memory_percentage();
  s.ufs_fingerprint = take(info.mutable_ufs_fingerprint());
  s.last_access_time_ms = info.last_access_time_ms();
  s.xattr.reserve(static_cast<std::size_t>(info.xattr_size()));
  // Map keys are const, so they are copied; only the values can be moved.
  for (auto& [key, value] : *info.mutable_xattr()) s.xattr.emplace(key, std::move(value));
  // Presence is tested before mutable_symlink(), which would itself create the field and turn an
  // absent link into an empty one.
  if (info.has_symlink()) s.symlink = std::move(*info.mutable_symlink());
  return s;
}

}  // namespace korvane
