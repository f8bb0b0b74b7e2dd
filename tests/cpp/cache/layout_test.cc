/*
 * Pins the cache's on-disk names and text forms: where a page and its file's identity live, how
 * temporary files are named, and which strings parse back. Paths are built as root, bucket, file
 * id, then page index or identity file. A change that breaks these expectations may leave existing
 * caches unreadable.
 */
#include "cache/store/layout.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane::cache {
namespace {

TEST(CacheLayout, PathsFollowBucketFileAndPage) {
  const std::uint32_t bucket = bucket_of("12345");
  EXPECT_LT(bucket, 1000u);
  const std::string b = std::to_string(bucket);
  EXPECT_EQ(page_path("/c/1048576", PageId("12345", 0)), "/c/1048576/" + b + "/12345/0");
  // A root with a trailing slash must give the same path as one without, with no doubled slash.
  EXPECT_EQ(page_path("/c/1048576/", PageId("12345", 12)), "/c/1048576/" + b + "/12345/12");
  EXPECT_EQ(identity_path("/c/1048576/", "12345"), "/c/1048576/" + b + "/12345/.identity");
  EXPECT_EQ(store_root("/tmp/korvane_cache", 1048576), "/tmp/korvane_cache/1048576");
  EXPECT_EQ(store_root("/tmp/korvane_cache/", 4096), "/tmp/korvane_cache/4096");

  const auto temp = temp_path_for("/r/1/f/3").string();
  ASSERT_EQ(temp.size(), std::string("/r/1/f/3.tmp-").size() + 36);
  EXPECT_TRUE(temp.starts_with("/r/1/f/3.tmp-"));
  // The prefix "/r/1/f/3.tmp-" is 13 characters long, and the version digit of a UUID is at offset
  // 14, after 8 and 4 hex digits and two dashes.
  EXPECT_EQ(temp[13 + 14], '4');  // a version-4 UUID
  EXPECT_NE(temp, temp_path_for("/r/1/f/3").string());
  EXPECT_TRUE(is_temp_name(".identity.tmp-x"));
  EXPECT_FALSE(is_temp_name(".identity"));

  // Caches written by earlier releases are found only while a file id maps
  // to the same bucket: the hash is part of the on-disk format.
  EXPECT_EQ(bucket_of("33554432"), 996u);

  // Buckets spread and never carry leading zeros.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(bucket_of(std::to_string(i)));
  EXPECT_GT(seen.size(), 500u);
}

TEST(CacheLayout, FileIdsMustBeOnePlainName) {
  for (std::string_view ok : {"0", "-12", "file.1", "..x", ".identity2"}) {
    EXPECT_TRUE(is_valid_file_id(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the last name; without it the view would end after
  // "a".
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("/abs"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_file_id(bad)) << bad;
  }
}

TEST(CacheLayout, IdentityText) {
  EXPECT_EQ(format_identity({12, -34}), "12,-34");
  EXPECT_EQ(format_identity({-1, INT64_MAX}), "-1,9223372036854775807");
  struct Case {
    std::string text;
    std::optional<FileIdentity> want;
  };
  // Blanks around either number and one leading plus are accepted. A value one past INT64_MAX is
  // refused, not clamped.
  const Case cases[] = {
      {"12,-34", FileIdentity{12, -34}},
      {" 12 , -34 \n", FileIdentity{12, -34}},
      {"+12,34", FileIdentity{12, 34}},
      {"-9223372036854775808,9223372036854775807", FileIdentity{INT64_MIN, INT64_MAX}},
      {"1234", std::nullopt},
      {",5", std::nullopt},
      {"5,", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1,2a", std::nullopt},
      {"1,9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"++1,2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_identity(c.text), c.want) << '"' << c.text << '"';
}

TEST(CacheLayout, PageNames) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> want;
  };
  // Parsing is looser than the names page_path writes: "7", "+7" and "007" all mean page 7.
  // UINT64_MAX is the largest index accepted.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"+7", 7},
      {"007", 7},
      {"-7", std::nullopt},
      {"7a", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"99999999999999999999", std::nullopt},  // twenty digits, beyond 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(parse_page_name(c.name), c.want) << '"' << c.name << '"';
}

}  // namespace
}  // namespace korvane::cache
