#pragma once
// PageStore: one store per cache directory, keeping page files and identity
// files below its root in the layout of store/layout.h. The cache manager
// decides which pages exist; a store keeps no index of its own, everything it
// knows is in file names and contents. Implemented by LocalPageStore
// (store/local.h: plain file calls on the runtime's blocking pool) and by the
// io_uring store (store/uring/).
//
// Contract shared by every implementation (tests/cpp/cache/page_store_test.cc
// runs one conformance table over each):
// - Any number of operations may run at once on one store, from any runtime
//   thread; a store keeps no per-call state. Nothing blocks a runtime worker
//   thread: file calls run on the blocking pool or on the store's own threads.
// - Arguments passed by reference or view are borrowed until the returned
//   awaitable completes (co_await it directly).
// - A failure is SdkError::Internal whose message names the failed step (the
//   texts are the implementation's, listed in its header) and whose source is
//   the I/O error. A missing page or identity is never a failure. Stores never
//   log.
// - Every file is written to "<target>.tmp-<uuid>", made durable (fdatasync)
//   and only then renamed over the target, so a reader sees the old file or
//   the new one, never a partial one, and after a crash the new file is whole
//   or absent (store/file_ops.h); a failed write removes its temporary file
//   and leaves the old file alone. Directories are not synced: a crash may
//   lose a recent page, never damage one. Directories are created 0700, page
//   and identity files 0600: cached data is private to the user.
// - Every file below the root is reached from the root's descriptor without
//   following a symbolic link (store/beneath.h): a link planted in a bucket
//   or file directory fails the call, never carries it outside the root.
// - A directory removed under the store while it runs (the root included)
//   loses its pages, nothing more: the next write makes it again, and reads
//   and removals then find what was written there.
// - A file id that is not one plain name (is_valid_file_id in
//   store/layout.h: empty, ".", "..", or holding "/" or NUL) is never
//   stored: writes fail, reads miss, removals succeed. Nothing is ever
//   written outside the root.
// - Cancellation: a cancelled operation throws operation_aborted; a write
//   abandoned that way may leave its temporary file, which restore removes.

#include <sys/types.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "cache/bytes.h"
#include "cache/page_id.h"
#include "error.h"

namespace korvane::cache {

// How much of `length` bytes from `offset` a page file can hold at all. No
// file reaches past the largest file offset, so a read from beyond it finds
// the page's end at once and one running up to it is cut there. A read must
// not reach the kernel as asked: it refuses a range whose end does not fit in
// a file offset, and io_uring takes the offset of all ones for "the file's
// current position".
inline std::uint64_t readable_length(std::uint64_t offset, std::uint64_t length) {
  constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset >= kLargestOffset) return 0;
  return std::min(length, kLargestOffset - offset);
}

class PageStore {
 public:
  virtual ~PageStore() = default;

  // Makes the page file hold exactly `data`, replacing earlier content in one
  // step (temporary file + rename).
  virtual boost::asio::awaitable<Result<void>> put(const PageId& page, Bytes data) = 0;

  // Reads page bytes from `offset` into `buf` until it is full or the page
  // ends; returns the count placed at the start of `buf`. A missing page, an
  // offset at or past its end, or an empty `buf` give 0.
  virtual boost::asio::awaitable<Result<std::uint64_t>> get(const PageId& page,
                                                            std::uint64_t offset,
                                                            std::span<std::byte> buf) = 0;

  // get() where `keep` keeps `buf` alive for as long as the store wants: a
  // store whose reads can land after their waiter has gone (io_uring) reads
  // straight into `buf` instead of into a buffer of its own plus a copy. The
  // default is get().
  virtual boost::asio::awaitable<Result<std::uint64_t>> read_into(const PageId& page,
                                                                  std::uint64_t offset,
                                                                  std::span<std::byte> buf,
                                                                  std::shared_ptr<const void> keep);

  // At most `length` page bytes from `offset`; empty when the page is missing
  // or has no bytes there. The default allocates one buffer of `length`
  // bytes, calls get() and shrinks the result without copying; length 0
  // answers empty without touching the disk.
  virtual boost::asio::awaitable<Result<Bytes>> get_page(const PageId& page, std::uint64_t offset,
                                                         std::uint64_t length);

  // Removes the page file; a missing one is success. Empty directories stay.
  virtual boost::asio::awaitable<Result<void>> delete_page(const PageId& page) = 0;

  // The store root: "<cache dir>/<page size>".
  virtual const std::filesystem::path& root() const noexcept = 0;

  // Stores, loads and removes the identity file of a file id.
  virtual boost::asio::awaitable<Result<void>> write_identity(std::string_view file_id,
                                                              FileIdentity identity) = 0;
  // Never fails: a missing, unreadable or malformed identity is nullopt.
  virtual boost::asio::awaitable<std::optional<FileIdentity>> read_identity(
      std::string_view file_id) = 0;
  // A missing identity file is success.
  virtual boost::asio::awaitable<Result<void>> delete_identity(std::string_view file_id) = 0;
};

}  // namespace korvane::cache
