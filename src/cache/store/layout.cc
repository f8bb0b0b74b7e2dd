/*
 * Turns file ids, page indexes and identities into the names and text kept on disk, and parses
 * such names and text back. file_dir_path and file_dir_rel both take the bucket from bucket_of, so
 * the absolute and the relative form lead to the same directory. The path builders put the file id
 * in as given: is_valid_file_id has to be asked first.
 */
#include "cache/store/layout.h"

#include <xxhash.h>

#include "config/number_parse.h"
#include "os/uuid.h"
#include "text/unicode.h"

namespace korvane::cache {

std::uint32_t bucket_of(std::string_view file_id) noexcept {
  // Part of the path of every stored page: with another hash or divisor, existing files would no
  // longer be found.
  return static_cast<std::uint32_t>(XXH3_64bits(file_id.data(), file_id.size()) % kBucketCount);
}

bool is_valid_file_id(std::string_view file_id) noexcept {
  // The explicit length 2 keeps the NUL in the set; a view made from the bare literal would end
  // before it.
  return !file_id.empty() && file_id != "." && file_id != ".." &&
         file_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::filesystem::path file_dir_path(const std::filesystem::path& root, std::string_view file_id) {
  // operator/ adds no separator after a root that already ends in "/".
  return root / std::to_string(bucket_of(file_id)) / std::filesystem::path(std::string(file_id));
}

std::string file_dir_rel(std::string_view file_id) {
  return std::to_string(bucket_of(file_id)) + "/" + std::string(file_id);
}

std::filesystem::path page_path(const std::filesystem::path& root, const PageId& page) {
  return file_dir_path(root, page.file()) / canonical_page_name(page.page_index);
}

std::filesystem::path identity_path(const std::filesystem::path& root, std::string_view file_id) {
  return file_dir_path(root, file_id) / std::string(kIdentityFileName);
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  // Appending with += extends the last component, where / would begin a new one: "7" becomes
  // "7.tmp-<uuid>" beside its target.
  p += std::string(kTempMarker);
  p += os::new_uuid_v4();
  return p;
}

std::filesystem::path store_root(const std::filesystem::path& dir, std::uint64_t page_size) {
  return dir / std::to_string(page_size);
}

std::string format_identity(FileIdentity identity) {
  return std::to_string(identity.first) + "," + std::to_string(identity.second);
}

std::optional<FileIdentity> parse_identity(std::string_view text) {
  text = text::trim(text);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto first = config::parse_i64(text::trim(text.substr(0, comma)));
  // A second comma stays in this half: "1,2,3" splits into "1" and "2,3", which is no number.
  auto second = config::parse_i64(text::trim(text.substr(comma + 1)));
  if (!first || !second) return std::nullopt;
  return FileIdentity{*first, *second};
}

bool is_temp_name(std::string_view name) noexcept {
  return name.find(kTempMarker) != std::string_view::npos;
}

// Several names can give one index: "7", "+7" and "007" all parse to 7, but only "7" equals
// canonical_page_name(7).
std::optional<std::uint64_t> parse_page_name(std::string_view name) {
  auto v = config::parse_u64(name);
  if (!v) return std::nullopt;
  return *v;
}

std::string canonical_page_name(std::uint64_t page_index) { return std::to_string(page_index); }

}  // namespace korvane::cache
