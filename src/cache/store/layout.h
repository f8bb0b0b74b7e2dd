#pragma once
// The on-disk layout shared by every page store (below a store root):
//
//   <root>/<bucket>/<file id>/<page index>            page file: the page bytes, nothing else
//   <root>/<bucket>/<file id>/.identity               "first,second" in signed decimal
//   <root>/<bucket>/<file id>/<page index>.tmp-<uuid> unfinished page write
//   <root>/<bucket>/<file id>/.identity.tmp-<uuid>    unfinished identity write
//
// <bucket> is XXH3-64 (seed 0) of the file id's bytes modulo 1000, in decimal
// ("0" to "999"); <page index> is decimal without leading zeros. The store
// root itself is "<cache dir>/<page size>", so pages of another page size are
// never mixed in. Pure functions: no I/O here.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cache/page_id.h"

namespace korvane::cache {

inline constexpr std::string_view kIdentityFileName = ".identity";
inline constexpr std::string_view kTempMarker = ".tmp-";
inline constexpr std::uint32_t kBucketCount = 1000;
// Cached pages are the user's data: only the user may list or read them.
inline constexpr mode_t kCacheDirMode = 0700;
inline constexpr mode_t kCacheFileMode = 0600;

std::uint32_t bucket_of(std::string_view file_id) noexcept;

// A file id names exactly one directory below its bucket: not empty, not "."
// or "..", without "/" or NUL. Others would reach outside the file's
// directory (or the root), so the stores and the manager refuse them.
bool is_valid_file_id(std::string_view file_id) noexcept;

std::filesystem::path file_dir_path(const std::filesystem::path& root, std::string_view file_id);
// The same below the root's descriptor: "<bucket>/<file id>".
std::string file_dir_rel(std::string_view file_id);
std::filesystem::path page_path(const std::filesystem::path& root, const PageId& page);
std::filesystem::path identity_path(const std::filesystem::path& root, std::string_view file_id);
// "<target>.tmp-<fresh random v4 uuid>", in the target's directory.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// The store root of a cache directory for a page size.
std::filesystem::path store_root(const std::filesystem::path& dir, std::uint64_t page_size);

// "12,-34".
std::string format_identity(FileIdentity identity);
// The whole file's text: white space around the text and around each number
// is ignored; each side is an optional "+" or "-" and decimal digits within
// the signed 64-bit range. Anything else (no comma, a second comma, an empty
// side) is nullopt.
std::optional<FileIdentity> parse_identity(std::string_view text);

// Names found in a file directory.
bool is_temp_name(std::string_view name) noexcept;
// An optional "+" then decimal digits (leading zeros allowed) fitting 64 bits.
std::optional<std::uint64_t> parse_page_name(std::string_view name);
std::string canonical_page_name(std::uint64_t page_index);

}  // namespace korvane::cache
