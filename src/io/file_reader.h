#pragma once

// KorvaneFileReader: the one-shot reader behind read_file(path) and
// read_range(path, offset, length). One reader per call, owned by that call;
// the result is one contiguous buffer allocated once, with the exact size of
// the plan, into which every block's bytes are copied exactly once (from the
// gRPC slices as they arrive, or from a short-circuit mapping).
//
// read_file / read_range (and their *_with_context forms on a context's
// io_services()), in order:
//   0. the configuration's sizes (KorvaneConfig::validate_sizes), before any
//      request: its Config error, in the words the stream's open uses.
//   1. the metadata (fetch_metadata): the file-information cache's live
//      record (DEBUG "FileInfo cache hit — Arc clone, zero deep copy"
//      {path}), else the services' file_info(path) (GetStatus; its errors
//      unchanged); a directory: IsADirectory {path}; a file that is not
//      completed (being written, or left by a writer that never completed
//      it): FileIncomplete "{path} is incomplete", as the stream's open
//      refuses them; DEBUG "file is empty" {path} when the length is unset or
//      0; DEBUG "fetched file metadata (via context)" {path, file_length,
//      block_count, block_size}; NoWorkerAvailable "no workers available for
//      reading" when the router holds no worker (also for an empty file; the
//      record stays cached); the router's snapshot, DEBUG "reusing worker
//      snapshot from context (A1)".
//   2. the layout check (check_layout), when the range selects any byte of
//      the file (an empty file, a length of 0 or an offset at or past the
//      end reads an empty buffer whatever the record's layout): a
//      block_size_bytes that is set and not positive gives InvalidArgument
//      "block size must be positive"; more
//      than 16777216 blocks (the block index has 24 bits) gives
//      InvalidArgument "file exceeds 16777216 blocks"; a record naming one
//      block twice gives Internal "file record names block {id} twice"
//      (check_distinct_block_ids). An unset block size is 64 MiB.
//   3. the reader (constructor): the plan of map_range_to_blocks over the
//      requested range, clamped to the file (a range at or past the end, or
//      of length 0, plans nothing and reads an empty buffer; a range past the
//      end reads up to the end). DEBUG "read plan created" {path, offset,
//      length, block_segments}.
//   4. prepare_page_cache: takes the services' short-circuit factory; then,
//      for a file with a positive id on services with a page cache, the
//      overwrite check (cache::IdentityChecks: the cache's file_overwritten
//      with the record's length and modification time, at most once a
//      minute per identity and cache; its outcome never fails the read) and
//      the cache handle: the key is the decimal file id, the page size the
//      manager's (a configured 0 is 1 MiB there), and fetched pages are
//      stored in the background when
//      korvane.user.client.cache.async.write.enabled (the default), else
//      awaited.
//   5. read_all_segments: the allocator is asked once for the planned size,
//      then each plan segment is read into its own place (read_next_segment).
//   6. a read that failed with NotFound (a worker's "block not found") on a
//      record that came from the file-information cache: DEBUG "block not
//      found with a cached file record; fetching the record again" {path,
//      error}, the record dropped from the cache, and steps 1 to 5 once
//      more, whose outcome is the call's. (The record may name the blocks of
//      an earlier version of the file, rewritten by another client.)
//
// A segment (read_next_segment), in plan order:
//   - its block id (block_id_at, io/block_access.h), else Internal "no
//     valid block_id at index {block_index}" (never skipped: later bytes
//     must not move up);
//   - with a cache handle, the segment's range goes through the page cache
//     (cache::read_through_cache_into): cached pieces come straight from the
//     cache into the result; each missing page is read whole by the range
//     read below (its bytes may reach into the next block), stored, and its
//     part copied; then DEBUG "block segment read complete" as below with
//     cache_enabled true. Without one, the range read itself:
//   - each block through BlockAccess (io/block_access.h) on the reader's
//     road: the short-circuit attempt, every decision counted and logged
//     under this reader's target (DEBUG "short-circuit open failed, falling
//     back to gRPC" / "short-circuit read failed, falling back to gRPC"
//     {block_id, error}; TRACE for a hit or a skip, WARN for a read outside
//     the block, which fails the read with InvalidArgument "short-circuit
//     read out of range on block {id}: off={o} len={l} block_size={n}");
//     otherwise the worker the snapshot routes to, with its fail-over and
//     reconnects (DEBUG "authentication failed on connect, reconnecting",
//     WARN "worker connection failed, trying another worker", WARN "worker
//     failed during block read, trying another worker", DEBUG "auth failed
//     during block read, requesting single-flight reconnect"), the
//     bytes read by a direct GrpcBlockReader straight into the segment's
//     place;
//   - a block that yields 0 bytes: Internal "read_file_range: 0 bytes for
//     block {id}"; fewer than asked: Internal "read_file_range: {n} of {l}
//     bytes for block {id}". A worker that sends more than asked never
//     shifts data: only the asked part is kept (the block reader's WARN).
//   - DEBUG "block segment read complete" {abs_offset, abs_end, bytes_read,
//     total_read, cache_enabled}.
// Every failure ends the call with that error; the result's memory is
// released (the allocator's owner is dropped).
//
// Cancellation: the call may be dropped at any wait; it releases the
// in-flight GetStatus, acquisition, block stream and the result buffer (the
// cache's page reads under way keep it until they end). A pending overwrite
// check records nothing; pages handed to a background store stay stored.
// Nothing is undone; a record stored in the file-information cache stays.
//
// Concurrency: each call owns its reader; calls on one context run in
// parallel and share only the services. Failed-worker marks stay in the
// reader's snapshot. The call holds the services (and through their
// file_info the context) until it ends.
//
// Log target: korvane_sdk::io::file_reader.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block/mapper.h"
#include "block/snapshot.h"
#include "config/korvane_config.h"
#include "error.h"
#include "file_info_cache.h"
#include "io/services.h"
#include "korvane/block.pb.h"
#include "uri_status.h"

namespace korvane {

namespace cache {
class CacheManager;
}

class FileSystemContext;
class ShortCircuitReaderFactory;
class WorkerClient;
class WorkerClientPool;

// Memory for a read's result: `data` holds at least the size asked for (it
// may be null for 0 bytes) and stays valid while `owner` lives.
struct FileBufferAllocation {
  std::byte* data = nullptr;
  std::shared_ptr<void> owner;
};

// Called once per read, on the thread running the read, with the exact size
// of the result (also 0), after the plan and before any block is read; for a
// result of kLargeResultBytes or more, after leaving a gRPC reaction that ran
// the read's step inline (allocate_result). Must not block. A caller that
// wants the bytes in its own object (a Python bytes object, a pinned buffer)
// allocates it here and gets it back as the result's owner; an error ends
// the read with that error.
using FileBufferAllocator = std::function<Result<FileBufferAllocation>(std::size_t size)>;

// The default allocator: uninitialised memory from os::allocate_fresh_buffer
// (owned by the shared pointer): a large result is a mapping of whole huge
// pages of its own, advised before the read fills it; a small one comes from
// the heap without a system call; nothing is allocated for 0 bytes.
// Internal "cannot allocate {n} bytes for the read result" when the memory
// is not there.
Result<FileBufferAllocation> allocate_heap_file_buffer(std::size_t size);

// From this size on, a read whose step runs inline at the end of a gRPC
// reaction moves to its executor's own thread before it allocates the
// result: a caller that waits for the read there (the blocking Python road)
// can then put the bytes in its own memory, which it may do only on its own
// thread, rather than have them copied there at the end. An executor that
// hands its steps to another queue (a busy event loop's) may still run the
// allocation on gRPC's thread; the caller then copies, as before.
constexpr std::size_t kLargeResultBytes = std::size_t{1} << 20;

// `allocate(size)` for a read's result, leaving a reaction first from
// kLargeResultBytes on. Internal "cannot allocate {n} bytes for the read
// result" when the size does not fit in memory's address range or the
// allocator gives no memory for a non-empty result.
boost::asio::awaitable<Result<FileBufferAllocation>> allocate_result(
    const FileBufferAllocator& allocate, std::uint64_t size);

// The bytes of a whole-file or range read: one contiguous, immutable buffer.
// Copies share the memory.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBufferAllocation allocation, std::size_t size)
      : owner_(std::move(allocation.owner)), data_(allocation.data), size_(size) {}

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // What keeps the memory alive: the allocator's owner, so that a caller
  // who allocated its own object can hand that object on without a copy.
  const std::shared_ptr<void>& owner() const { return owner_; }

 private:
  std::shared_ptr<void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

class KorvaneFileReader {
 public:
  // The whole file.
  static boost::asio::awaitable<Result<FileBytes>> read_file(
      IoServices services, std::string path,
      FileBufferAllocator allocate = allocate_heap_file_buffer);
  // The bytes [offset, offset + length), clamped to the file's length.
  static boost::asio::awaitable<Result<FileBytes>> read_range(
      IoServices services, std::string path, std::uint64_t offset, std::uint64_t length,
      FileBufferAllocator allocate = allocate_heap_file_buffer);

  // The same on a context's services (defined with the context,
  // src/context_io.cc). `context` must not be null.
  static boost::asio::awaitable<Result<FileBytes>> read_file_with_context(
      std::shared_ptr<FileSystemContext> context, std::string path,
      FileBufferAllocator allocate = allocate_heap_file_buffer);

  // The bytes [offset, offset + length), clamped to the file's length.
  static boost::asio::awaitable<Result<FileBytes>> read_range_with_context(
      std::shared_ptr<FileSystemContext> context, std::string path, std::uint64_t offset,
      std::uint64_t length, FileBufferAllocator allocate = allocate_heap_file_buffer);

  // --- the steps, in the order above ---

  struct Metadata {
    FileInfoCache::FileInfoRef status;
    WorkerSnapshot snapshot;
    // The record came from the file-information cache.
    bool cached = false;
  };
  static boost::asio::awaitable<Result<Metadata>> fetch_metadata(const IoServices& services,
                                                                 std::string path);
  // IsADirectory {path} for a directory; FileIncomplete "{path} is
  // incomplete" for a file that is not completed.
  static Result<void> check_readable(const pb::file::FileInfo& status, const std::string& path);
  static Result<void> check_layout(const pb::file::FileInfo& status);

  // Does not fail. `services.worker_pool` must not be null.
  KorvaneFileReader(const KorvaneConfig& config, std::string path,
                    FileInfoCache::FileInfoRef status, WorkerSnapshot snapshot, IoServices services,
                    std::uint64_t offset, std::uint64_t length);
  KorvaneFileReader(KorvaneFileReader&&) = default;
  ~KorvaneFileReader();

  // Does not fail.
  boost::asio::awaitable<void> prepare_page_cache();

  boost::asio::awaitable<Result<FileBytes>> read_all_segments(const FileBufferAllocator& allocate);

  // Reads the segment at the cursor into `dst` (which must hold its length)
  // and moves the cursor past it; nullopt once the plan is exhausted. A
  // failure leaves the cursor on the segment. `dst_owner` keeps `dst` alive:
  // the cache's page reads may go on briefly after a cancelled call.
  boost::asio::awaitable<Result<std::optional<std::size_t>>> read_next_segment(
      std::span<std::byte> dst, std::shared_ptr<const void> dst_owner);

  // The UFS read options of a block: absent when the file has no UFS path;
  // else the template with field 2 = block_index x field 3.
  std::optional<pb::block::UfsBlockReadOptions> ufs_options_for_block(
      std::uint64_t block_index) const;

  const std::vector<BlockSegment>& plan() const { return plan_; }
  std::size_t cursor() const { return cursor_; }
  std::uint64_t total_read() const { return total_read_; }
  // Set by prepare_page_cache: the cache handle (null: no cache), the page
  // size the reads cut with, and whether fetched pages are stored in the
  // background (absent without a cache).
  const std::shared_ptr<cache::CacheManager>& cache() const { return cache_; }
  std::uint64_t page_size() const { return page_size_; }
  std::optional<bool> cache_fill_mode() const { return cache_fill_mode_; }
  // The sum of the plan's lengths: the size of the result.
  std::uint64_t planned_bytes() const;

 private:
  class PageSource;  // read_file_range as the page cache's source

  boost::asio::awaitable<Result<std::size_t>> read_file_range(std::uint64_t start,
                                                              std::uint64_t end,
                                                              std::span<std::byte> dst);
  boost::asio::awaitable<Result<std::size_t>> read_through_cache(std::uint64_t start,
                                                                 std::uint64_t end,
                                                                 std::span<std::byte> dst,
                                                                 std::shared_ptr<const void> owner);
  std::optional<std::int64_t> block_id_for(const BlockSegment& segment) const;
  std::uint64_t logical_block_length(std::uint64_t block_index) const;
  boost::asio::awaitable<Result<std::size_t>> read_block_direct(
      const WorkerClient& client, std::int64_t block_id, const BlockSegment& segment,
      std::optional<pb::block::UfsBlockReadOptions> options, std::span<std::byte> dst);

  std::uint64_t chunk_size_;
  Duration read_stall_timeout_;
  std::string path_;
  FileInfoCache::FileInfoRef status_;
  // What the range mapper reads of the record: length, block size, block ids.
  URIStatus layout_;
  WorkerSnapshot snapshot_;
  IoServices services_;
  std::shared_ptr<ShortCircuitReaderFactory> short_circuit_factory_;
  std::vector<BlockSegment> plan_;
  std::uint64_t block_size_;
  std::shared_ptr<cache::CacheManager> cache_;
  std::shared_ptr<const std::string> cache_file_id_;
  std::uint64_t page_size_;
  std::optional<bool> cache_fill_mode_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::size_t cursor_ = 0;
  std::uint64_t total_read_ = 0;
};

}  // namespace korvane
