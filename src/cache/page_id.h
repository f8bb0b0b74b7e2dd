#pragma once
// The key of one cached page: the file id (shared immutable text, the decimal
// file id for the file readers) and the page index within the file.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::cache {

using FileKey = std::shared_ptr<const std::string>;

inline FileKey make_file_key(std::string_view file_id) {
  return std::make_shared<const std::string>(file_id);
}

struct PageId {
  FileKey file_id;  // never null
  std::uint64_t page_index = 0;

  PageId() : file_id(make_file_key("")) {}
  PageId(FileKey file, std::uint64_t index) : file_id(std::move(file)), page_index(index) {}
  PageId(std::string_view file, std::uint64_t index)
      : file_id(make_file_key(file)), page_index(index) {}

  std::string_view file() const noexcept { return *file_id; }

  friend bool operator==(const PageId& a, const PageId& b) noexcept {
    return a.page_index == b.page_index && *a.file_id == *b.file_id;
  }
};

// XXH3-64 (seed 0) of the file id's bytes, one byte 0xFF and the page index
// as 8 bytes little-endian. The low bits pick the page lock.
std::uint64_t page_hash(const PageId& page) noexcept;

struct PageIdHash {
  std::size_t operator()(const PageId& p) const noexcept {
    return static_cast<std::size_t>(page_hash(p));
  }
};

// The two numbers the manager records per file (the file readers pass the
// length and the modification time); opaque to the stores.
struct FileIdentity {
  std::int64_t first = 0;
  std::int64_t second = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace korvane::cache
