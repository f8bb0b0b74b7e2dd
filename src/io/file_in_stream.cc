/*
 * Serves the bytes of one file to positioned reads, which leave the stream's position alone, and
 * to sequential reads and seeks, which move it. Opening settles the file's record, the page size
 * and the worker snapshot that later reads share. Positioned reads go through the page cache when
 * there is one, and otherwise block by block through BlockAccess. Sequential reads use the page
 * cache, the short circuit or a block reader kept open between calls. position_ counts bytes that
 * have arrived, so it runs ahead of the caller by whatever is parked in carry_over_; reads
 * therefore empty the carry-over first, and a seek that moves discards it.
 */
#include "io/file_in_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "block/short_circuit/factory.h"
#include "cache/caching_reader.h"
#include "cache/manager.h"
#include "client/worker_pool.h"
#include "io/block_access.h"
#include "io/short_circuit_copy.h"
#include "io/worker_health.h"
#include "log/log.h"
#include "metrics_registry.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::io::file_in_stream";

// Copies bytes [offset, offset + dst.size()) of `bytes` (which holds them)
// into dst, piece by piece.
void copy_out(const rpc::SliceBytes& bytes, std::size_t offset, std::span<std::byte> dst) {
  // `offset` counts down over the pieces skipped and is 0 from the first copied piece on. With
  // pieces of 4 and 6 bytes, offset 5 and a dst of 3, the first piece leaves offset 1 and bytes 1
  // to 3 of the second are copied.
  std::size_t written = 0;
  for (std::size_t i = 0; i < bytes.piece_count() && written < dst.size(); ++i) {
    const std::span<const std::byte> piece = bytes.piece(i);
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    const std::size_t n = std::min(piece.size() - offset, dst.size() - written);
    std::memcpy(dst.data() + written, piece.data() + offset, n);
    written += n;
    offset = 0;
  }
}

}  // namespace

// g++ 12 inlines Asio's frame allocation into some coroutine ramps but not
// the matching deallocation, and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Result<std::unique_ptr<KorvaneFileInStream>>> KorvaneFileInStream::open(
    IoServices services, std::string path) {
  // The stream works from its own copy of the configuration, checked before the record is looked
  // up, so an invalid one fails without a request for the file.
  KorvaneConfig config = services.config->clone();
  if (Result<void> valid = config.validate(); !valid) co_return std::move(valid).error();

  FileInfoCache::FileInfoRef record;
  if (FileInfoCache* cache = services.file_info_cache.get(); cache != nullptr) {
    record = cache->get(path);
    if (record) KLOG_DEBUG(kTarget, "FileInfo cache hit", log::text("path", path));
  }
  // Reached without a record both when there is no cache and when the cache does not hold the
  // path.
  if (!record) {
    Result<FileInfoCache::FileInfoRef> fetched = co_await services.file_info(path);
    if (!fetched) co_return std::move(fetched).error();
    record = std::move(fetched).value();
  }
  // Both forms are kept: block ids are looked up in the record, while length, identity and UFS
  // options come from the status.
  URIStatus status = URIStatus::from_proto(*record);
  // Tested before completeness, so a folder is reported as a directory whatever its completed flag
  // says.
  if (status.folder) co_return SdkError::is_a_directory(path);
  if (!status.completed) co_return SdkError::file_incomplete(path + " is incomplete");
  // Sequential reads tell blocks apart by id when they decide whether the open reader or the last
  // short-circuited block still applies. A repeated id would make two places in the file look like
  // one block.
  if (Result<void> ids = check_distinct_block_ids(*record); !ids) co_return std::move(ids).error();

  // The page cache's own page size when the context has one: the stream
  // must cut pages exactly as the cache stores them (a configured 0 is 1 MiB).
  std::uint64_t page_size =
      services.cache_manager ? services.cache_manager->page_size() : config.cache_page_size;
  page_size = cache::effective_page_size(page_size);
  // Files without a positive id never use the page cache. Every open asks
  // the cache to drop pages of another version of the file.
  std::shared_ptr<cache::CacheManager> page_cache =
      status.file_id > 0 ? services.cache_manager : nullptr;
  if (page_cache) {
    // Awaited before the stream exists, so no read of this stream can come ahead of it. The
    // identity is the same pair, length and modification time, that caching_context() passes with
    // each cached read; the two must stay alike.
    co_await page_cache->file_overwritten(
        std::to_string(status.file_id),
        cache::FileIdentity{status.length, status.last_modification_time_ms});
  }
  // Logged before Parts is built, because that moves path, status and page_cache away.
  KLOG_DEBUG(kTarget, "KorvaneFileInStream opened (context mode)", log::text("path", path),
             log::display("file_length", status.length),
             log::display("block_count", status.block_ids.size()),
             log::display("cache_enabled", page_cache != nullptr));
  Parts parts{.config = std::move(config),
              .path = std::move(path),
              .record = std::move(record),
              .status = std::move(status),
              .snapshot = services.router->worker_snapshot(),
              .worker_pool = services.worker_pool,
              .short_circuit = services.short_circuit,
              .cache = std::move(page_cache),
              .page_size = page_size};
  // Has to come before parts is moved into the stream, since it uses the snapshot in it.
  follow_silences(services.worker_pool, parts.snapshot, WorkerDirection::kRead);
  co_return std::make_unique<KorvaneFileInStream>(std::move(parts));
}

// The later initialisers read config_ and status_, not parts, whose members have been moved out by
// then. Members are initialised in the order of their declaration, so config_ and status_ must
// stay declared ahead of the fields derived from them.
KorvaneFileInStream::KorvaneFileInStream(Parts parts)
    : config_(std::move(parts.config)),
      path_(std::move(parts.path)),
      record_(std::move(parts.record)),
      status_(std::move(parts.status)),
      snapshot_(std::move(parts.snapshot)),
      worker_pool_(std::move(parts.worker_pool)),
      short_circuit_(std::move(parts.short_circuit)),
      cache_(std::move(parts.cache)),
      cache_file_id_(std::to_string(status_.file_id)),
      page_size_(parts.page_size),
      cache_fill_async_(config_.cache_async_write_enabled),
      sequential_cache_(config_.cache_sequential_read_enabled),
      length_(status_.length) {}

KorvaneFileInStream::~KorvaneFileInStream() = default;

// --- layout ---

Result<void> KorvaneFileInStream::check_block_size() const {
  // Callers run this before they divide by the block size or ask block_end(), which would
  // otherwise divide by zero.
  if (block_size() <= 0) {
    return SdkError::internal(fmt::format("invalid block size {}", block_size()));
  }
  return {};
}

// The bytes of the file that fall into the block. For 150 bytes in blocks of 64, blocks 0 and 1
// hold 64, block 2 holds 150 - 128 = 22 and block 3 holds 0. Without a positive block size the
// whole file counts as one block.
std::int64_t KorvaneFileInStream::logical_block_length(std::uint64_t block_index) const {
  const std::int64_t bs = block_size();
  if (bs <= 0) return std::max<std::int64_t>(length_, 0);
  // Blocks past the last one hold nothing, and index * bs would overflow
  // for them; "index > last", since last + 1 overflows for a file of the
  // largest length in one-byte blocks.
  const auto last = static_cast<std::uint64_t>(std::max<std::int64_t>(length_, 0) / bs);
  if (block_index > last) return 0;
  const auto index = static_cast<std::int64_t>(block_index);
  // For a file that ends exactly on a block boundary, index == last gets here and yields 0: 128
  // bytes in blocks of 64 give last = 2 and 128 - 2 * 64 = 0.
  return std::clamp<std::int64_t>(length_ - index * bs, 0, bs);
}

// The file offset just past the block that holds `offset`, cut at the end of the file. With 150
// bytes in blocks of 64, offset 70 gives 128 and offset 130 gives 150. Needs a positive block size
// and an offset that is not negative.
std::int64_t KorvaneFileInStream::block_end(std::int64_t offset) const {
  const std::int64_t bs = block_size();
  const std::int64_t start = offset - offset % bs;
  // Compares with what is left of the file instead of computing start + bs first, which could
  // overflow near the largest offsets.
  return bs >= length_ - start ? length_ : start + bs;
}

Result<std::int64_t> KorvaneFileInStream::block_id_at(std::uint64_t block_index) const {
  // Qualified because this member hides the free function of the same name.
  if (std::optional<std::int64_t> id = korvane::block_id_at(*record_, block_index)) return *id;
  return SdkError::internal(fmt::format("no valid block_id at index {}", block_index));
}

std::optional<pbb::UfsBlockReadOptions> KorvaneFileInStream::ufs_options_for_block(
    std::uint64_t block_index) const {
  // Built from the status, where an unset number counts as 0 rather than as absent, so the default
  // for an absent block size does not come into play here.
  return ufs_read_options(UfsReadSource::of(status_), block_index, kUfsReadSetting);
}

BlockAccess KorvaneFileInStream::access(const BlockRoad& road) const {
  // A fresh access for each operation, but always on the stream's own snapshot: a worker marked
  // failed by one read is known as failed to the stream's next reads until the mark expires. The
  // access refers to snapshot_ and so must not outlive the stream.
  return BlockAccess(road, {worker_pool_, short_circuit_}, snapshot_);
}

// --- positioned reads ---

asio::awaitable<Result<FileBytes>> KorvaneFileInStream::read_at(std::int64_t offset,
                                                                std::uint64_t length,
                                                                FileBufferAllocator allocate) {
  if (offset < 0) {
    co_return SdkError::invalid_argument(
        fmt::format("read_at offset must not be negative (got {})", offset));
  }
  // A read at or past the end is an empty result, not an error. It still goes through the
  // allocator, by way of the range [0, 0), so the caller gets the same kind of buffer as for other
  // reads.
  if (offset >= length_ || length == 0) co_return co_await read_at_uncached(0, 0, allocate);
  const auto left = static_cast<std::uint64_t>(length_ - offset);
  // `length` is compared while still unsigned, so the cast and the sum happen only when the result
  // lies inside the file. In a file of 100 bytes, offset 90 leaves 10: length 5 ends at 95, and
  // the largest 64-bit length ends at 100.
  const std::int64_t end = length >= left ? length_ : offset + static_cast<std::int64_t>(length);
  if (cache_) co_return co_await read_at_cached(offset, end, allocate);
  co_return co_await read_at_uncached(offset, end, allocate);
}

// --- the page cache ---

// The pages the cache does not hold come from the stream's uncached reads.
class KorvaneFileInStream::PageSource final : public cache::RangeReader,
                                              public cache::RangeReaderInto {
 public:
  // Both reads call read_at_uncached; going through read_at would lead back into the cache that is
  // asking. The source only refers to the stream, and lives in the frame of the read that created
  // it.
  explicit PageSource(KorvaneFileInStream& stream) : stream_(stream) {}

  asio::awaitable<Result<cache::Bytes>> read_range(std::int64_t start, std::int64_t end) override {
    Result<FileBytes> got =
        co_await stream_.read_at_uncached(start, end, allocate_heap_file_buffer);
    if (!got) co_return std::move(got).error();
    // The buffer's owner is passed with the pointer, because `got` itself ends with this call.
    co_return cache::Bytes::borrowed(got->owner(), got->data(), got->size());
  }

  asio::awaitable<Result<std::uint64_t>> read_range_into(std::int64_t start, std::int64_t end,
                                                         std::span<std::byte> dst) override {
    // The "allocation" is the caller's place: the bytes land there directly.
    const FileBufferAllocator into_dst = [dst](std::size_t) -> Result<FileBufferAllocation> {
      // The owner is null since the memory belongs to the cache's caller. The size asked for is
      // ignored, so dst must hold end - start bytes.
      return FileBufferAllocation{dst.data(), nullptr};
    };
    Result<FileBytes> got = co_await stream_.read_at_uncached(start, end, into_dst);
    if (!got) co_return std::move(got).error();
    co_return std::uint64_t{got->size()};
  }

 private:
  KorvaneFileInStream& stream_;
};

// Describes the file to the cache as it was at open. Pages are always offered for storing; the
// configuration decides only whether that happens in the background.
cache::CachingReadContext KorvaneFileInStream::caching_context() const {
  return {cache_,
          std::make_shared<const std::string>(cache_file_id_),
          length_,
          /*store_pages=*/true,
          /*store_in_background=*/cache_fill_async_,
          cache::FileIdentity{status_.length, status_.last_modification_time_ms}};
}

asio::awaitable<Result<FileBytes>> KorvaneFileInStream::read_at_cached(
    std::int64_t offset, std::int64_t end, const FileBufferAllocator& allocate) {
  const auto total = static_cast<std::size_t>(end - offset);
  Result<FileBufferAllocation> allocation = co_await allocate_result(allocate, total);
  if (!allocation) co_return std::move(allocation).error();
  PageSource source(*this);
  // The owner goes along with the memory, so the buffer can be kept alive even if this call is
  // dropped. The sequential read has no such owner to give and copies instead.
  Result<std::uint64_t> read = co_await cache::read_through_cache_into(
      caching_context(), source, offset, end, {allocation->data, total}, allocation->owner);
  if (!read) co_return std::move(read).error();
  co_return FileBytes(std::move(allocation).value(), total);
}

asio::awaitable<Result<FileBytes>> KorvaneFileInStream::read_at_uncached(
    std::int64_t offset, std::int64_t end, const FileBufferAllocator& allocate) {
  // The lower bound of 0 on the length lets the empty range [0, 0) through even for a file whose
  // length is negative.
  if (offset < 0 || end < offset || end > std::max<std::int64_t>(length_, 0)) {
    co_return SdkError::internal(
        fmt::format("read_at: range [{}, {}) outside a file of {} bytes", offset, end, length_));
  }
  const auto total = static_cast<std::uint64_t>(end - offset);
  // Allocated before the test for an empty range, so that an empty result also carries a buffer
  // from the allocator.
  Result<FileBufferAllocation> allocation = co_await allocate_result(allocate, total);
  if (!allocation) co_return std::move(allocation).error();
  if (total == 0) co_return FileBytes(std::move(allocation).value(), 0);
  if (Result<void> valid = check_block_size(); !valid) co_return std::move(valid).error();

  const std::span<std::byte> result(allocation->data, static_cast<std::size_t>(total));
  const std::int64_t bs = block_size();
  const bool one_block = block_end(offset) >= end;
  std::int64_t cur = offset;
  // One round for each block touched, or more if a block read comes back short: cur moves by what
  // arrived and the next round asks for the rest. With blocks of 64, the range [50, 140) of a
  // 150-byte file is read as 14 bytes of block 0, 64 of block 1 and 12 of block 2.
  while (cur < end) {
    const auto index = static_cast<std::uint64_t>(cur / bs);
    Result<std::int64_t> id = block_id_at(index);
    if (!id) co_return std::move(id).error();
    const auto in_block = static_cast<std::uint64_t>(cur % bs);
    const std::int64_t l = std::min(block_end(cur), end) - cur;
    const std::span<std::byte> place =
        result.subspan(static_cast<std::size_t>(cur - offset), static_cast<std::size_t>(l));
    Result<std::size_t> n = co_await fetch_block(*id, index, in_block, place);
    if (!n) co_return std::move(n).error();
    // Without progress the loop would ask for the same bytes for ever, so an empty answer inside
    // the range is an error.
    if (*n == 0) {
      std::string message = fmt::format(
          "read_at: positioned_read returned 0 bytes for block {} offset_in_block {} length {}",
          *id, in_block, l);
      if (!one_block) message += fmt::format(" (cur={}, end={})", cur, end);
      co_return SdkError::internal(std::move(message));
    }
    cur += static_cast<std::int64_t>(*n);
  }
  co_return FileBytes(std::move(allocation).value(), static_cast<std::size_t>(total));
}

asio::awaitable<Result<std::size_t>> KorvaneFileInStream::fetch_block(std::int64_t block_id,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t offset_in_block,
                                                                      std::span<std::byte> dst) {
  BlockAccess blocks = access(kFileInStreamRoad);
  // read_block fills dst from the short circuit or through the callback. The callback may run
  // again on a reconnected or different worker; each run starts at offset_in_block and writes dst
  // from its beginning, so nothing of a failed run is counted.
  co_return co_await blocks.read_block(
      block_id, logical_block_length(block_index), offset_in_block, dst,
      [&](const WorkerClient& client) {
        return GrpcBlockReader::positioned_read_into(
            client, block_id, static_cast<std::int64_t>(offset_in_block),
            static_cast<std::int64_t>(dst.size()), static_cast<std::int64_t>(config_.chunk_size),
            dst, ufs_options_for_block(block_index), config_.read_stall_timeout);
      });
}

// --- sequential reads ---

std::size_t KorvaneFileInStream::take_carry_over(std::span<std::byte> dst) {
  // carry_taken_ marks how much of carry_over_ has been handed out. With 10 bytes carried and 4
  // taken, a dst of 5 gets bytes 4 to 8 and one byte remains. Once all are taken the chunk is
  // released, so its memory is not held until the next overflow.
  const std::size_t k = std::min(dst.size(), carry_over_size());
  copy_out(carry_over_, carry_taken_, dst.first(k));
  carry_taken_ += k;
  if (carry_taken_ == carry_over_.size()) {
    carry_over_ = rpc::SliceBytes();
    carry_taken_ = 0;
  }
  return k;
}

asio::awaitable<Result<std::size_t>> KorvaneFileInStream::read(std::span<std::byte> dst) {
  if (dst.empty()) co_return std::size_t{0};
  // Those bytes were counted in the position when they arrived.
  if (carry_over_size() > 0) co_return take_carry_over(dst);
  // Must follow the carry-over: position_ may already stand at the end of the file while parked
  // bytes still wait, and 0 would tell the caller that the file is over.
  if (position_ >= length_) co_return std::size_t{0};
  // With a page cache and sequential caching on, the read goes through the
  // page cache and touches neither the block reader nor short circuit. The
  // caller's buffer has no owner to keep it past a cancelled call, so the
  // bytes come back as a buffer and are copied here.
  if (cache_ && sequential_cache_) {
    // The minimum is taken unsigned and is at most what the file has left, so the end cannot
    // overflow however large dst is.
    const std::int64_t end =
        position_ + static_cast<std::int64_t>(std::min<std::uint64_t>(
                        dst.size(), static_cast<std::uint64_t>(length_ - position_)));
    PageSource source(*this);
    Result<cache::Bytes> got =
        co_await cache::read_through_cache(caching_context(), source, position_, end);
    if (!got) co_return std::move(got).error();
    const std::size_t k = std::min(dst.size(), got->size());
    std::memcpy(dst.data(), got->data(), k);
    position_ += static_cast<std::int64_t>(k);
    co_return k;
  }
  if (Result<void> valid = check_block_size(); !valid) co_return std::move(valid).error();
  const auto index = static_cast<std::uint64_t>(position_ / block_size());
  Result<std::int64_t> id = block_id_at(index);
  if (!id) co_return std::move(id).error();

  // The choice sticks to a block. One last served by the short circuit is tried there again
  // without asking the factory, one with an open reader stays on that reader, and the factory is
  // asked for other blocks.
  bool local = false;
  if (short_circuit_ != nullptr) {
    if (*id == short_circuit_block_id_) {
      local = true;
    } else if (*id != reader_block_id()) {
      local = co_await short_circuit_->should_short_circuit(*id, logical_block_length(index));
    }
  }
  if (local) {
    Result<std::optional<std::size_t>> got = co_await read_short_circuit(*id, index, dst);
    if (!got) co_return std::move(got).error();
    // No value means the short circuit gave up without moving the position, so the worker read
    // below starts at the same byte.
    if (got->has_value()) co_return **got;
  }
  co_return co_await read_grpc(*id, index, dst);
}

asio::awaitable<Result<std::optional<std::size_t>>> KorvaneFileInStream::read_short_circuit(
    std::int64_t block_id, std::uint64_t block_index, std::span<std::byte> dst) {
  const auto in_block = static_cast<std::uint64_t>(position_ % block_size());
  // Never crosses the block's end: with blocks of 64, position 60 and a dst of 10, at most 4 bytes
  // are read, and the next call takes the next block.
  const auto k = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(dst.size()), block_end(position_) - position_));
  // The factory was asked already (or answered for this block before).
  const ShortCircuitCopy attempt = co_await copy_through_short_circuit(
      short_circuit_.get(), false, block_id, logical_block_length(block_index), in_block,
      dst.first(k));
  switch (attempt.decision) {
    case ShortCircuitDecision::Hit:
      // The position now moves without the reader, so a reader still open from earlier would not
      // stand at it any more.
      reader_.reset();
      short_circuit_block_id_ = block_id;
      position_ += static_cast<std::int64_t>(attempt.copied);
      co_return attempt.copied;
    case ShortCircuitDecision::SemanticError:
      // An error for the caller, not a reason to try a worker; position and reader stay as they
      // were.
      co_return short_circuit_out_of_range("short-circuit sequential read", block_id, in_block, k,
                                           attempt.block_length);
    case ShortCircuitDecision::FallbackOpen:
      KLOG_DEBUG(kTarget, "short-circuit sequential open failed, falling back to gRPC",
                 log::display("block_id", block_id),
                 log::display("error", attempt.error->to_string()));
      break;
    case ShortCircuitDecision::FallbackRead:
      KLOG_DEBUG(kTarget, "short-circuit sequential read failed, falling back to gRPC",
                 log::display("block_id", block_id),
                 log::display("error", attempt.error->to_string()));
      break;
    case ShortCircuitDecision::Skipped:
      break;
  }
  // Forgets the block, so a later read does not go straight back to the short circuit that just
  // failed.
  short_circuit_block_id_ = -1;
  co_return std::nullopt;
}

// Compares the reader's next byte with the position inside the block: opened at 10 with 20 bytes
// received, it fits position 30. The block itself is not compared, which is why read_grpc checks
// the id as well. Needs a reader to be present.
bool KorvaneFileInStream::reader_at_position() const {
  const GrpcBlockReader& reader = reader_->reader;
  return reader.offset() + reader.received() == position_ % block_size();
}

asio::awaitable<Result<std::size_t>> KorvaneFileInStream::read_grpc(std::int64_t block_id,
                                                                    std::uint64_t block_index,
                                                                    std::span<std::byte> dst) {
  // Each flag allows one more round, so a call waits for at most three chunks. It returns after
  // the first one that arrives, which is why a read may give fewer bytes than dst holds.
  bool reopened = false;
  bool recovered = false;
  for (;;) {
    if (!reader_ || reader_->block_id != block_id || !reader_at_position()) {
      // A failed open leaves the previous reader in place.
      Result<OpenReader> opened = co_await open_block_reader(block_id, block_index, std::nullopt);
      if (!opened) co_return std::move(opened).error();
      reader_ = std::move(opened).value();
    }
    // Out of the stream while the chunk is awaited: if this call is dropped,
    // the reader goes with it, and the next read reopens at the position
    // instead of taking a queued chunk for bytes that are not there.
    OpenReader open = *std::exchange(reader_, std::nullopt);
    Result<std::optional<rpc::SliceBytes>> chunk = co_await open.reader.read_chunk();
    if (!chunk) {
      // An expired session or a worker that went away, once per read: as if
      // the open had failed so, at the position.
      const SdkError& error = chunk.error();
      if (!recovered && (error.is(SdkError::Kind::AuthenticationFailed) || worker_gone(error))) {
        recovered = true;
        Result<OpenReader> fresh = co_await open_block_reader(
            block_id, block_index, std::make_pair(std::move(open.lease), error));
        // The position moves only once a chunk has arrived, so the fresh reader starts at the
        // first byte the failed one did not deliver.
        if (!fresh) co_return std::move(fresh).error();
        reader_ = std::move(fresh).value();
        continue;
      }
      // A reader that failed cannot go on; the next read opens a new one.
      co_return std::move(chunk).error();
    }
    if (!chunk->has_value()) {
      // The block's stream ended before its range: once more from the
      // position, in this call, so that 0 keeps meaning the end of the file.
      if (!reopened) {
        // reader_ is empty since the exchange above, so the next round opens a new one.
        reopened = true;
        continue;
      }
      co_return SdkError::block_io(
          fmt::format("block stream ended early at offset {} of block {}", position_, block_id));
    }
    const rpc::SliceBytes part = open.reader.requested_part(std::move(**chunk));
    // A reader that has delivered its whole range is not kept; the next read opens one for the
    // block it finds at the position.
    if (!open.reader.complete()) reader_ = std::move(open);
    const std::size_t c = part.size();
    const std::size_t k = std::min(dst.size(), c);
    copy_out(part, 0, dst.first(k));
    if (c > k) {
      carry_over_ = part;
      carry_taken_ = k;
      KLOG_DEBUG(kTarget, "chunk larger than caller buffer — overflow parked in carry_over",
                 log::display("chunk_len", c), log::display("copied", k),
                 log::display("carried", carry_over_size()));
    }
    // Advances by the whole chunk, not by what was copied, to stay level with the reader. A chunk
    // of 100 bytes read at 0 into a dst of 30 leaves position_ at 100 and 70 bytes carried.
    position_ += static_cast<std::int64_t>(c);
    co_return k;
  }
}

asio::awaitable<Result<GrpcBlockReader>> KorvaneFileInStream::open_buffered(
    const WorkerClient& client, std::int64_t block_id, std::uint64_t block_index) {
  // Asks for everything from the position to the block's end, so one stream can serve many reads.
  // At position 70 of a 150-byte file in blocks of 64, that is offset 6 and length 58.
  return GrpcBlockReader::open_buffered(
      client, block_id, position_ % block_size(), block_end(position_) - position_,
      static_cast<std::int64_t>(config_.chunk_size), ufs_options_for_block(block_index),
      BufferedReadSettings::from_config(config_));
}

// Fits an open into BlockAccess::Read, which reports bytes: the reader leaves through `out` and
// the count is 0. `out` is set only on success, and a later attempt replaces an earlier one's
// reader.
asio::awaitable<Result<std::size_t>> KorvaneFileInStream::open_into(
    const WorkerClient& client, std::int64_t block_id, std::uint64_t block_index,
    std::optional<GrpcBlockReader>& out) {
  Result<GrpcBlockReader> reader = co_await open_buffered(client, block_id, block_index);
  if (!reader) co_return std::move(reader).error();
  out.emplace(std::move(reader).value());
  co_return std::size_t{0};
}

asio::awaitable<Result<KorvaneFileInStream::OpenReader>> KorvaneFileInStream::open_block_reader(
    std::int64_t block_id, std::uint64_t block_index,
    std::optional<std::pair<BlockLease, SdkError>> failure) {
  std::optional<GrpcBlockReader> opened;
  const BlockAccess::Read open = [&](const WorkerClient& client) {
    return open_into(client, block_id, block_index, opened);
  };
  BlockAccess blocks = access(kFileInStreamSequentialRoad);
  Result<BlockAccess::Served> served = Result<BlockAccess::Served>(BlockAccess::Served{});
  if (failure) {
    served = co_await blocks.recover(block_id, std::move(failure->first),
                                     std::move(failure->second), open);
  } else {
    // read, not read_block: the sequential path has already settled the short circuit before it
    // comes here.
    served = co_await blocks.read(block_id, open);
  }
  if (!served) co_return std::move(served).error();
  // The lease stays with the reader, so that a chunk failing later can be blamed on the worker and
  // client generation that served it.
  co_return OpenReader{std::move(*opened), block_id, std::move(served->lease)};
}

// --- seek ---

asio::awaitable<Result<std::int64_t>> KorvaneFileInStream::seek(std::int64_t offset) {
  // std::clamp is undefined when its lower bound exceeds the upper one, as it would with a
  // negative length.
  if (length_ < 0) co_return SdkError::internal("assertion failed: min <= max");
  const std::int64_t target = std::clamp<std::int64_t>(offset, 0, length_);
  // Compared with where the caller stands, not with position_. Seeking to the present place keeps
  // the reader and the carried bytes.
  if (target == logical_position()) co_return target;
  carry_over_ = rpc::SliceBytes();
  carry_taken_ = 0;
  // Draining counts on the reader's next byte being the position.
  if (reader_ && !reader_at_position()) reader_.reset();

  const std::int64_t d = target - position_;
  const std::int64_t bs = block_size();
  const bool same_block = bs <= 0 || target / bs == position_ / bs;
  const bool near = d >= -kMaxDrainBytes && d <= kMaxDrainBytes && same_block;
  // A reader cannot go back, so only a short way forward within its block is worth draining. With
  // position_ at 100 and 70 bytes carried, the caller stands at 30; a seek to 50 gives d = -50, so
  // the reader goes and the next read opens at 50.
  if (!near || (reader_ && d <= 0)) {
    reader_.reset();
    position_ = target;
    co_return target;
  }
  if (!reader_) {
    position_ = target;
    co_return target;
  }
  // Drain. Until it ends the stream stands at the target without a reader,
  // so a drain dropped half-way leaves nothing that could be read twice.
  OpenReader open = *std::exchange(reader_, std::nullopt);
  const std::int64_t before = position_;
  position_ = target;
  // d is at least 1 here, because a reader with d <= 0 was dropped above, so the cast is exact.
  Result<SkipOutcome> skipped = co_await open.reader.skip(static_cast<std::uint64_t>(d));
  if (!skipped) {
    position_ = before;
    co_return std::move(skipped).error();
  }
  // An early end: the reader is spent and the next read reopens at the target.
  if (!open.reader.usable()) co_return target;
  // Bytes of the last chunk that lie past the target become the carry-over, and position_ moves
  // beyond them as after a read. From 100 to a target of 150, a chunk of 80 leaves 30 carried and
  // position_ at 180.
  carry_over_ = std::move(skipped->surplus);
  position_ = target + static_cast<std::int64_t>(carry_over_.size());
  if (!open.reader.complete()) reader_ = std::move(open);
  co_return target;
}

#pragma GCC diagnostic pop

}  // namespace korvane
