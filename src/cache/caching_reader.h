#pragma once
// The read-through caching reader: a reader that wraps a reader. A range is
// cut at page boundaries, the cache is asked for every piece in one batch, a
// page the cache does not serve whole is read from the wrapped reader (the
// whole page, cut at the end of the file), offered back to the cache, and the
// pieces are joined into one buffer.
//
// - Page size: always the manager's (never 0: a configured 0 is 1 MiB), so a
//   reader cannot cut a range into millions of 1-byte pages.
// - Without a manager, read_range is the wrapped reader's read, unchanged.
// - A single piece (hit or miss) is returned without copying; several are
//   copied once into a buffer of exactly end - start bytes.
// - Counters of the misses: Client.CachePageReadExternalTimeNanos,
//   Client.CacheBytesReadExternal, Client.CacheBytesRequestedExternal, and
//   the hit-rate gauge. Hits are counted by the manager. Nothing is logged.
// - Errors: the wrapped reader's error, unchanged; a page read short of its
//   expected length is Internal "read_through_cache: short external read for
//   page <index>: got <n> of <expected> bytes" (the page is not stored). A
//   negative start is InvalidArgument; an end past the file length is cut
//   there, and an empty range reads as empty.
// - read_through_cache_into is the same read into the caller's memory (the
//   whole-file reader's result): hits go straight from the store into it, a
//   missing page that the range covers whole is read from the source into
//   it and a copy offered to the cache; a page covered in part is read into
//   its own buffer, which is offered to the cache, and the part copied.
// - A fetched page is offered with the owner's version of the file (its
//   length and modification time); the cache keeps it only while it still
//   records that version, so a read of an older version that races a reader
//   finding the file changed leaves no page behind.
// - Concurrency: one call handles its pieces one after another, with at most
//   one wrapped read in flight; calls do not coordinate with each other (two
//   may fetch the same page; the manager keeps one). Cancelling a call drops
//   its pending step; background stores already started go on.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "cache/bytes.h"
#include "cache/manager.h"
#include "cache/page_id.h"
#include "error.h"

namespace korvane::cache {

// What the cache wraps: reading a byte range of one file (or block) from
// wherever its bytes live, without looking at the cache.
class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // Exactly the bytes of [start, end) in order (callers keep
  // 0 <= start < end <= length), or the error that stopped the read.
  virtual boost::asio::awaitable<Result<Bytes>> read_range(std::int64_t start,
                                                           std::int64_t end) = 0;
};

// The same, into the caller's memory.
class RangeReaderInto {
 public:
  virtual ~RangeReaderInto() = default;
  // Places the bytes of [start, end) at the start of `dst` (end - start
  // bytes long) and returns their count (fewer: the source ran short), or
  // the error that stopped the read.
  virtual boost::asio::awaitable<Result<std::uint64_t>> read_range_into(
      std::int64_t start, std::int64_t end, std::span<std::byte> dst) = 0;
};

// What the owner of a reader supplies for each read.
struct CachingReadContext {
  std::shared_ptr<CacheManager> manager;  // null: plain uncached reads
  FileKey file_key;                       // the file part of every PageId
  std::int64_t file_length = 0;
  bool store_pages = true;          // offer fetched pages to the cache
  bool store_in_background = true;  // put_async (true) or an awaited put (false)
  // The identity (length, modification time) of the version the source
  // reads; fetched pages are stored only while the cache still records it.
  std::optional<FileIdentity> version;
};

// One read through the cache, reading misses from `source`.
boost::asio::awaitable<Result<Bytes>> read_through_cache(const CachingReadContext& context,
                                                         RangeReader& source, std::int64_t start,
                                                         std::int64_t end);

// One read through the cache into `dst`, which must hold the range after it
// is cut at the file length; `dst_owner` keeps `dst` alive (the cache's page
// reads may go on briefly after a cancelled call). Returns the count written:
// the length of the cut range. The same errors as read_through_cache.
boost::asio::awaitable<Result<std::uint64_t>> read_through_cache_into(
    const CachingReadContext& context, RangeReaderInto& source, std::int64_t start,
    std::int64_t end, std::span<std::byte> dst, std::shared_ptr<const void> dst_owner);

class CachingReader final : public RangeReader {
 public:
  CachingReader(std::shared_ptr<RangeReader> inner, CachingReadContext context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  boost::asio::awaitable<Result<Bytes>> read_range(std::int64_t start, std::int64_t end) override {
    return read_through_cache(context_, *inner_, start, end);
  }

 private:
  std::shared_ptr<RangeReader> inner_;
  CachingReadContext context_;
};

}  // namespace korvane::cache
