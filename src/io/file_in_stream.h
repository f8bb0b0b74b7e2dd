#pragma once

// KorvaneFileInStream: the seekable reader of one complete file, behind the
// Python AsyncFileReader and FileReader. One owner, one operation at a time
// (the Python reader serialises its calls); the stream takes no lock of its
// own and may move between threads between operations.
//
// Positions. `position()` is the file offset up to which bytes have been
// taken from the block sources, the bytes parked in the carry-over included;
// `logical_position()` = position() - carry_over_size() is the offset of the
// next byte read() returns (the Python tell() starts from it). Only chunks
// of the buffered block reader that do not fit the caller's buffer are
// parked; every other source moves both positions by the same amount.
//
// open(services, path), in order:
//   1. a copy of the services' configuration, checked with validate() (its
//      Config error ends the open);
//   2. the record: the file-information cache's live entry (DEBUG "FileInfo
//      cache hit" {path}), else the services' file_info (GetStatus; its
//      error unchanged);
//   3. a folder: IsADirectory, message = the path; not completed:
//      FileIncomplete "{path} is incomplete" (the folder test first); a
//      record naming one block twice: check_distinct_block_ids' Internal;
//   4. the router's snapshot, the services' worker pool and short-circuit
//      factory (the stream keeps these, never the services' file_info);
//   5. the page-cache fields: the file key (decimal file id), the page size
//      (the page cache's own when it has one, else the configured one; 0
//      means 1 MiB), the fill mode and the sequential flag; for a file id
//      of at least 1 with a page cache, the cache handle, after
//      the cache's file_overwritten with the status's length and
//      modification time (every open asks; its outcome never fails it);
//   6. DEBUG "KorvaneFileInStream opened (context mode)" {path, file_length,
//      block_count, cache_enabled}.
//   Nothing is checked about the layout here: an empty file opens whatever
//   its block size. A read that needs the block arithmetic with a block
//   size that is not positive fails with Internal "invalid block size {bs}".
//
// read(dst) returns the bytes written to the start of dst, at most one
// source step: the carry-over (position unchanged), else nothing at or past
// the end of the file (0), else the rest of the position's block through
// short circuit (at most dst.size()), else one chunk of the buffered block
// reader of the position's block (opened when none is open for it, over the
// rest of the block; what does not fit goes to the carry-over, DEBUG "chunk
// larger than caller buffer — overflow parked in carry_over" {chunk_len,
// copied, carried}). It never crosses a block boundary. A worker that sends
// more than asked has only the asked part kept (the block reader's WARN).
// 0 only for an empty dst or at the end of the file: a block stream that
// ends early is reopened once at the position within the same call; when
// that yields nothing either, BlockIo "block stream ended early at offset
// {p} of block {id}" (p: the file position). A block reader that met an
// error is dropped with it, so the next read reopens at the position.
//
// seek(target) clamps to [0, file_length()] and returns the clamped target.
// A target equal to the logical position changes nothing. Otherwise the
// carry-over is emptied; a move forward of at most 8191 bytes inside the
// position's block with a reader open drains the reader (the part of the
// last chunk past the target goes to the carry-over); a drain that meets an
// error drops the reader and returns the error (position unchanged); one
// that meets an early end drops the reader and lands on the target. Any
// other move drops the reader and sets the position, opening nothing.
// A negative file length fails with Internal "assertion failed: min <= max".
//
// read_at(offset, length) leaves every position, the carry-over and the
// open reader alone: the bytes [offset, min(offset + length, file_length()))
// block by block, each through short circuit when the factory agrees, else
// one gRPC positioned read of the block range. The result is one FileBytes
// (see file_reader.h) asked once of `allocate` with the exact size, so that
// the Python layer can have the bytes land in its own object; each block's
// bytes are copied into it once. A negative offset is InvalidArgument.
//
// The page cache. With a cache handle, read_at goes through it
// (cache::read_through_cache_into: cached pieces straight into the result,
// each missing page read whole by read_at_uncached, stored, its part
// copied), and so does read when korvane.user.client.cache.sequential.read
// .enabled is set: the bytes [position, position + dst.size()) cut at the
// end of the file, across blocks, never through the block reader or short
// circuit, the position moved by what was copied. Fetched pages are stored
// in the background when korvane.user.client.cache.async.write.enabled
// (the default), else before the read returns. The cache's errors are the
// read's; a failed read leaves the position where it was.
//
// Workers. Every block read goes through BlockAccess (io/block_access.h)
// on the stream's own snapshot, with the stream's events: WARN "worker
// connect failed, retrying" {worker, error} for a failed connection, DEBUG
// "authentication failed on acquire, reconnecting with fresh credentials"
// {worker, error}, and DEBUG "auth failed on positioned read, requesting
// single-flight reconnect" (read_at) / "auth failed on block reader open,
// requesting single-flight reconnect" (read) {block_id, stale_generation,
// error}. A chunk of the buffered reader that fails because the session
// expired or the worker went away is handled once per read as a failure of
// the open would be (reconnect, or fail-over to another worker), and the
// read goes on at the position. read_at's short-circuit decisions are
// counted, except a fallback after a failed read; DEBUG "short-circuit open
// failed, falling back to gRPC" / "short-circuit read failed, falling back
// to gRPC" {block_id, error}.
//
// Cancellation: every operation may be dropped at any wait. A read or seek
// dropped while it waits on the block reader drops that reader (its queued
// chunks would otherwise be taken for bytes at the position); the next read
// reopens at the position. Failed-worker marks and pool invalidations stay.
//
// Dropping the stream releases the block reader (cancelling its call, unless
// its whole range has arrived: see io/reader.h) and everything else it holds;
// no remote call, no event.
//
// Log target: korvane_sdk::io::file_in_stream.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "block/snapshot.h"
#include "client/worker.h"
#include "config/korvane_config.h"
#include "error.h"
#include "file_info_cache.h"
#include "io/block_access.h"
#include "io/file_reader.h"
#include "io/reader.h"
#include "io/services.h"
#include "korvane/block.pb.h"
#include "rpc/chunk_codec.h"
#include "uri_status.h"

namespace korvane {

class FileSystemContext;
class ShortCircuitReaderFactory;
class WorkerClientPool;
namespace cache {
class CacheManager;
struct CachingReadContext;
}  // namespace cache

class KorvaneFileInStream {
 public:
  // Forward moves up to this many bytes inside the block drain the open
  // reader instead of opening a new stream.
  static constexpr std::int64_t kMaxDrainBytes = 8191;
  // The UFS read setting every stream sends in its block reads' options.
  static constexpr std::int32_t kUfsReadSetting = 8;

  // Opens `path` (see above) with a client's services; the stream keeps
  // the ones it uses (never the services' file_info, which holds the
  // context).
  static boost::asio::awaitable<Result<std::unique_ptr<KorvaneFileInStream>>> open(
      IoServices services, std::string path);
  // The same on a context's io_services() (defined with the context,
  // src/context_io.cc). `context` must not be null.
  static boost::asio::awaitable<Result<std::unique_ptr<KorvaneFileInStream>>> open(
      std::shared_ptr<FileSystemContext> context, std::string path);

  KorvaneFileInStream(const KorvaneFileInStream&) = delete;
  KorvaneFileInStream& operator=(const KorvaneFileInStream&) = delete;
  ~KorvaneFileInStream();

  // Sequential read at the logical position; 0 only for an empty dst or at
  // the end of the file.
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte> dst);
  // Returns the new logical position (the clamped target).
  boost::asio::awaitable<Result<std::int64_t>> seek(std::int64_t target);
  // Positioned read; touches no position.
  boost::asio::awaitable<Result<FileBytes>> read_at(
      std::int64_t offset, std::uint64_t length,
      FileBufferAllocator allocate = allocate_heap_file_buffer);

  // --- the building blocks, public for the page cache's read-through and tests ---

  // The bytes [offset, end), 0 <= offset < end <= file_length(), block by
  // block without the page cache; the page source of the read-through.
  boost::asio::awaitable<Result<FileBytes>> read_at_uncached(std::int64_t offset, std::int64_t end,
                                                             const FileBufferAllocator& allocate);
  // block_id_at (io/block_access.h) of the record; else Internal "no valid
  // block_id at index {i}".
  Result<std::int64_t> block_id_at(std::uint64_t block_index) const;
  // Absent when the file has no UFS path.
  std::optional<pb::block::UfsBlockReadOptions> ufs_options_for_block(
      std::uint64_t block_index) const;

  std::int64_t position() const { return position_; }
  std::int64_t logical_position() const {
    return position_ - static_cast<std::int64_t>(carry_over_size());
  }
  std::size_t carry_over_size() const { return carry_over_.size() - carry_taken_; }
  std::int64_t file_length() const { return length_; }
  const URIStatus& status() const { return status_; }
  // The stream's own copy of the context's configuration (its chunk_size
  // sizes the Python reader's prefetch).
  const KorvaneConfig& config() const { return config_; }
  const std::string& path() const { return path_; }
  // The block whose buffered reader is open; -1 without one.
  std::int64_t reader_block_id() const { return reader_ ? reader_->block_id : -1; }
  // The block the last sequential read took through short circuit; -1 otherwise.
  std::int64_t short_circuit_block_id() const { return short_circuit_block_id_; }
  const WorkerSnapshot& snapshot() const { return snapshot_; }

  // Page-cache fields (the cache's read-through hooks here).
  const std::string& cache_file_id() const { return cache_file_id_; }
  std::uint64_t page_size() const { return page_size_; }
  bool cache_enabled() const { return cache_ != nullptr; }

 private:
  struct Parts {
    KorvaneConfig config;
    std::string path;
    FileInfoCache::FileInfoRef record;
    URIStatus status;
    WorkerSnapshot snapshot;
    std::shared_ptr<WorkerClientPool> worker_pool;
    std::shared_ptr<ShortCircuitReaderFactory> short_circuit;
    std::shared_ptr<cache::CacheManager> cache;
    std::uint64_t page_size;
  };

 public:
  // Only open() can name the parts.
  explicit KorvaneFileInStream(Parts parts);

 private:
  std::int64_t block_size() const { return status_.block_size_bytes; }
  Result<void> check_block_size() const;
  std::int64_t logical_block_length(std::uint64_t block_index) const;
  // The smaller of the file length and the end of `offset`'s block.
  std::int64_t block_end(std::int64_t offset) const;

  // The block reads of this stream, on `road`.
  BlockAccess access(const BlockRoad& road) const;

  // The positioned read of one block range into `dst` (short circuit, else
  // gRPC); the bytes written.
  boost::asio::awaitable<Result<std::size_t>> fetch_block(std::int64_t block_id,
                                                          std::uint64_t block_index,
                                                          std::uint64_t offset_in_block,
                                                          std::span<std::byte> dst);

  // The sequential read's sources.
  std::size_t take_carry_over(std::span<std::byte> dst);
  boost::asio::awaitable<Result<std::optional<std::size_t>>> read_short_circuit(
      std::int64_t block_id, std::uint64_t block_index, std::span<std::byte> dst);
  boost::asio::awaitable<Result<std::size_t>> read_grpc(std::int64_t block_id,
                                                        std::uint64_t block_index,
                                                        std::span<std::byte> dst);
  // The buffered reader of one block, with the worker it reads from so that
  // a failure of a later chunk is handled where it happened.
  struct OpenReader {
    GrpcBlockReader reader;
    std::int64_t block_id;
    BlockLease lease;
  };
  // Opens a reader over the rest of the position's block through the
  // stream's block access; with `failure`, as that access recovers from a
  // reader's failure on its lease.
  boost::asio::awaitable<Result<OpenReader>> open_block_reader(
      std::int64_t block_id, std::uint64_t block_index,
      std::optional<std::pair<BlockLease, SdkError>> failure);
  boost::asio::awaitable<Result<std::size_t>> open_into(const WorkerClient& client,
                                                        std::int64_t block_id,
                                                        std::uint64_t block_index,
                                                        std::optional<GrpcBlockReader>& out);
  boost::asio::awaitable<Result<GrpcBlockReader>> open_buffered(const WorkerClient& client,
                                                                std::int64_t block_id,
                                                                std::uint64_t block_index);
  bool reader_at_position() const;

  // Reads through the page cache (read_at always, read with sequential
  // caching on), the pages it lacks from read_at_uncached.
  class PageSource;
  cache::CachingReadContext caching_context() const;
  boost::asio::awaitable<Result<FileBytes>> read_at_cached(std::int64_t offset, std::int64_t end,
                                                           const FileBufferAllocator& allocate);

  KorvaneConfig config_;
  std::string path_;
  // The master's record, for the block ids; status_ is made from it.
  FileInfoCache::FileInfoRef record_;
  URIStatus status_;
  WorkerSnapshot snapshot_;
  std::shared_ptr<WorkerClientPool> worker_pool_;
  std::shared_ptr<ShortCircuitReaderFactory> short_circuit_;
  // The page cache: null without one or for a file id below 1.
  std::shared_ptr<cache::CacheManager> cache_;
  std::string cache_file_id_;
  std::uint64_t page_size_ = 0;
  bool cache_fill_async_ = true;
  bool sequential_cache_ = false;

  std::optional<OpenReader> reader_;
  std::int64_t short_circuit_block_id_ = -1;
  // Bytes taken from the reader past the logical position: the tail of
  // one chunk, kept as the received slices (no copy); the first
  // carry_taken_ of them were handed out already.
  rpc::SliceBytes carry_over_;
  std::size_t carry_taken_ = 0;
  std::int64_t position_ = 0;
  std::int64_t length_ = 0;
};

}  // namespace korvane
