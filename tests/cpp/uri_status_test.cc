/*
 * Checks how URIStatus::from_proto turns a FileInfo message into a plain status object, and that
 * clone yields an independent one. The tests fill a message, convert it and compare fields,
 * covering unset fields, kept values, block entries indexed by id, and changes made to a copy.
 */
#include "uri_status.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using proto_file::FileBlockInfo;
using proto_file::FileInfo;

// Without an id the block_info submessage is never created, while the offset is still set; that
// gives an entry which has content but no key.
FileBlockInfo block(std::optional<std::int64_t> id, std::int64_t offset) {
  FileBlockInfo b;
  if (id) b.mutable_block_info()->set_block_id(*id);
  b.set_offset(offset);
  return b;
}

TEST(URIStatus, EmptyMessageGivesDefaults) {
  // Calling a mutable accessor is enough to mark a submessage as present, even with nothing filled
  // in.
  FileInfo acl_only;  // the dropped fields alone convert like an empty message
  acl_only.mutable_acl();
  acl_only.mutable_default_acl();
  acl_only.mutable_capability();
  for (const FileInfo& info : {FileInfo(), acl_only}) {
    const URIStatus s = URIStatus::from_proto(info);
    EXPECT_EQ(s.file_id, 0);
    EXPECT_EQ(s.path, "");
    EXPECT_EQ(s.mode, 0);
    EXPECT_FALSE(s.completed);
    EXPECT_TRUE(s.block_ids.empty());
    EXPECT_TRUE(s.file_block_infos.empty());
    EXPECT_TRUE(s.xattr.empty());
    // An unset symlink must remain distinguishable from one that is set to an empty string, which
    // the next test covers.
    EXPECT_FALSE(s.symlink.has_value());
  }
}

// Neighbouring fields mostly get different values, so that a conversion that swaps two of them is
// noticed.
TEST(URIStatus, CarriesEveryKeptField) {
  FileInfo info;
  info.set_file_id(11);
  info.set_name("f");
  info.set_path("/d/f");
  info.set_ufs_path("s3://b/f");
  info.set_length(100);
  info.set_block_size_bytes(64);
  info.set_creation_time_ms(1);
  info.set_completed(true);
  info.set_folder(false);
  info.set_cacheable(true);
  info.set_persisted(true);
  for (std::int64_t id : {3, 3, 1}) info.add_block_ids(id);  // order and duplicates kept
  info.set_last_modification_time_ms(2);
  info.set_owner("o");
  info.set_group("g");
  info.set_mode(0644);
  info.set_persistence_state("PERSISTED");
  info.set_mount_point(true);
  info.set_mount_id(-9);
  info.set_in_korvane_percentage(50);
  info.set_in_memory_percentage(0);
  info.set_ufs_fingerprint("fp");
  // The xattr value after this is built with an explicit length because it starts with a NUL byte,
  // at which a C string would end. It must come through as two bytes.
  info.set_last_access_time_ms(3);
  (*info.mutable_xattr())["user.k"] = std::string("\x00\xff", 2);
  info.set_symlink("");

  const URIStatus s = URIStatus::from_proto(info);
  EXPECT_EQ(s.file_id, 11);
  EXPECT_EQ(s.name, "f");
  EXPECT_EQ(s.path, "/d/f");
  EXPECT_EQ(s.ufs_path, "s3://b/f");
  EXPECT_EQ(s.length, 100);
  EXPECT_EQ(s.block_size_bytes, 64);
  EXPECT_EQ(s.creation_time_ms, 1);
  EXPECT_TRUE(s.completed && s.cacheable && s.persisted && s.mount_point);
  EXPECT_FALSE(s.folder);
  EXPECT_EQ(s.block_ids, (std::vector<std::int64_t>{3, 3, 1}));
  EXPECT_EQ(s.last_modification_time_ms, 2);
  EXPECT_EQ(s.owner, "o");
  EXPECT_EQ(s.group, "g");
  EXPECT_EQ(s.mode, 0644);
  EXPECT_EQ(s.persistence_state, "PERSISTED");
  EXPECT_EQ(s.mount_id, -9);
  EXPECT_EQ(s.in_korvane_percentage, 50);
  EXPECT_EQ(s.ufs_fingerprint, "fp");
  EXPECT_EQ(s.last_access_time_ms, 3);
  EXPECT_EQ(s.xattr.at("user.k"), std::string("\x00\xff", 2));
  EXPECT_EQ(s.symlink, "");  // set but empty stays present
}

// Five entries go in and two remain: id 7 appears with offsets 0 and 64 and keeps 64, id 9 keeps
// 128, and the two without an id vanish.
TEST(URIStatus, BlockInfosAreIndexedByBlockId) {
  FileInfo info;
  info.add_block_ids(7);
  *info.add_file_block_infos() = block(7, 0);
  *info.add_file_block_infos() = block(std::nullopt, 1);  // no block id: dropped
  *info.add_file_block_infos() = block(9, 128);           // not among block_ids: kept
  *info.add_file_block_infos() = block(7, 64);            // the last entry wins
  info.add_file_block_infos();                            // no block_info: dropped

  // The message is moved from, so nothing below may read info again.
  const URIStatus s = URIStatus::from_proto(std::move(info));
  // Stops here on a wrong size, before the lookups by key can throw.
  ASSERT_EQ(s.file_block_infos.size(), 2u);
  EXPECT_EQ(s.file_block_infos.at(7).offset(), 64);
  EXPECT_EQ(s.file_block_infos.at(9).offset(), 128);
  // The id list comes from its own field: 9 has an entry in the map but is not added here.
  EXPECT_EQ(s.block_ids, std::vector<std::int64_t>{7});
}

TEST(URIStatus, CopyIsDeep) {
  FileInfo info;
  info.set_path("/p");
  *info.add_file_block_infos() = block(1, 0);
  const URIStatus original = URIStatus::from_proto(info);
  URIStatus copy = original.clone();
  copy.path = "/q";
  // This changes a message held inside the map, so it would reach the original if the two objects
  // shared their entries.
  copy.file_block_infos.at(1).set_offset(5);
  EXPECT_EQ(original.path, "/p");
  EXPECT_EQ(original.file_block_infos.at(1).offset(), 0);
}

}  // namespace
}  // namespace korvane
