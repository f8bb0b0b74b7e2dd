#pragma once

// URIStatus: the SDK's record of one path's metadata, built from a decoded
// FileInfo. Unset optional fields become defaults (only `symlink` keeps the
// difference between unset and empty); the block layout is indexed by block
// id; access-control lists and the capability are dropped. A plain value:
// copying it is a deep copy.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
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

// One field of a status as readers see it.
template <class T>
struct URIStatusField {
  const char* name;
  T URIStatus::*member;
  // Place in the short text form (1 first); 0: not shown there.
  int shown = 0;
  // Identifies the version of a path: two statuses are equal when all
  // identity fields are, and only those fields feed the hash.
  bool identity = false;
  const char* doc = nullptr;
};

// The readable fields, in the order the Python class lists them: its getters,
// text form, equality, hash and the test builder all come from this list, so
// a new field is added here once. `file_block_infos` is internal (the
// readers use it) and not listed.
inline constexpr std::tuple kURIStatusFields{
    URIStatusField{.name = "file_id", .member = &URIStatus::file_id},
    URIStatusField{.name = "name", .member = &URIStatus::name},
    URIStatusField{.name = "path", .member = &URIStatus::path, .shown = 1, .identity = true},
    URIStatusField{.name = "ufs_path", .member = &URIStatus::ufs_path},
    URIStatusField{.name = "length", .member = &URIStatus::length, .shown = 2},
    URIStatusField{.name = "block_size_bytes", .member = &URIStatus::block_size_bytes},
    URIStatusField{.name = "block_ids", .member = &URIStatus::block_ids},
    URIStatusField{.name = "creation_time_ms", .member = &URIStatus::creation_time_ms},
    URIStatusField{.name = "last_modification_time_ms",
                   .member = &URIStatus::last_modification_time_ms,
                   .identity = true},
    URIStatusField{.name = "last_access_time_ms", .member = &URIStatus::last_access_time_ms},
    URIStatusField{.name = "completed", .member = &URIStatus::completed, .shown = 4},
    URIStatusField{.name = "folder", .member = &URIStatus::folder, .shown = 3},
    URIStatusField{.name = "cacheable", .member = &URIStatus::cacheable},
    URIStatusField{.name = "persisted", .member = &URIStatus::persisted},
    URIStatusField{.name = "mount_point", .member = &URIStatus::mount_point},
    URIStatusField{.name = "in_korvane_percentage", .member = &URIStatus::in_korvane_percentage},
    URIStatusField{.name = "in_memory_percentage", .member = &URIStatus::in_memory_percentage},
    URIStatusField{.name = "owner", .member = &URIStatus::owner, .shown = 5},
    URIStatusField{.name = "group", .member = &URIStatus::group},
    URIStatusField{.name = "mode", .member = &URIStatus::mode},
    URIStatusField{.name = "persistence_state", .member = &URIStatus::persistence_state},
    URIStatusField{.name = "mount_id", .member = &URIStatus::mount_id},
    URIStatusField{.name = "ufs_fingerprint", .member = &URIStatus::ufs_fingerprint},
    URIStatusField{.name = "xattr",
                   .member = &URIStatus::xattr,
                   .doc =
                       "Extended attributes as a dict from str to raw bytes. The cluster keeps\n"
                       "attributes such as \"innerWriteType\" here; values are bytes because the\n"
                       "server enforces no character set."},
    URIStatusField{.name = "symlink", .member = &URIStatus::symlink},
};

inline constexpr std::size_t kURIStatusFieldCount = std::tuple_size_v<decltype(kURIStatusFields)>;

// Calls fn(field) for each row, in order.
template <class Fn>
constexpr void for_each_uri_status_field(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, kURIStatusFields);
}

// The shown places are 1..n, each once.
constexpr bool shown_places_are_consecutive() {
  unsigned places = 0;
  int count = 0;
  bool repeated = false;
  for_each_uri_status_field([&](const auto& f) {
    if (f.shown <= 0) return;
    repeated = repeated || f.shown > 31 || (places & (1u << f.shown)) != 0;
    places |= 1u << (f.shown % 32);
    ++count;
  });
  return !repeated && places == ((1u << (count + 1)) - 2);
}
static_assert(shown_places_are_consecutive(),
              "kURIStatusFields: the shown places are 1, 2, ... n, each once");

}  // namespace korvane
