#include "io/file_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "block/short_circuit/factory.h"
#include "cache/caching_reader.h"
#include "cache/identity_checks.h"
#include "cache/manager.h"
#include "client/worker.h"
#include "client/worker_pool.h"
#include "io/block_access.h"
#include "io/reader.h"
#include "io/worker_health.h"
#include "log/log.h"
#include "os/memory.h"
#include "rt/inline_steps.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::io::file_reader";

std::uint64_t length_of(const pb::file::FileInfo& status) {
  return status.length() > 0 ? static_cast<std::uint64_t>(status.length()) : 0;
}

// The version of the file the cache's pages are tied to.
cache::FileIdentity identity_of(const pb::file::FileInfo& status) {
  return {status.length(), status.last_modification_time_ms()};
}

// Only what map_range_to_blocks reads; the shared record itself stays as the
// cache handed it out.
URIStatus layout_of(const pb::file::FileInfo& status) {
  URIStatus layout;
  layout.length = status.length();
  layout.block_size_bytes = status.block_size_bytes();
  layout.block_ids.assign(status.block_ids().begin(), status.block_ids().end());
  return layout;
}

// g++ 12 inlines Asio's frame allocation into some coroutine ramps but not
// the matching deallocation, and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<FileBytes>> read_with_services(IoServices services, std::string path,
                                                      bool whole, std::uint64_t offset,
                                                      std::uint64_t length,
                                                      FileBufferAllocator allocate) {
  // Checked before any request, with the words the stream's open uses: a
  // size the block arithmetic cannot use is the configuration's fault. The
  // heartbeat's settings concern the heartbeat, not the read.
  if (Result<void> valid = services.config->validate_sizes(); !valid) {
    co_return std::move(valid).error();
  }
  // A block that a worker does not know may be one of an earlier version of
  // the file, named by a cached record: that record is dropped and the read
  // runs once more on a fresh one.
  for (bool retried = false;; retried = true) {
    Result<KorvaneFileReader::Metadata> metadata =
        co_await KorvaneFileReader::fetch_metadata(services, path);
    if (!metadata) co_return std::move(metadata).error();
    if (whole) length = length_of(*metadata->status);
    // A layout the block arithmetic cannot use is refused only when bytes
    // must be located with it: a range that selects nothing (an empty file,
    // length 0, an offset at or past the end) is empty whatever the record
    // says of its blocks.
    if (length > 0 && offset < length_of(*metadata->status)) {
      if (Result<void> layout = KorvaneFileReader::check_layout(*metadata->status); !layout) {
        co_return std::move(layout).error();
      }
    }
    const bool cached = metadata->cached;
    KorvaneFileReader reader(*services.config, path, std::move(metadata->status),
                             std::move(metadata->snapshot), services, offset, length);
    co_await reader.prepare_page_cache();
    Result<FileBytes> read = co_await reader.read_all_segments(allocate);
    if (read || retried || !cached || !read.error().is(SdkError::Kind::NotFound)) co_return read;
    KLOG_DEBUG(kTarget, "block not found with a cached file record; fetching the record again",
               log::text("path", path), log::display("error", read.error()));
    if (FileInfoCache* cache = services.file_info_cache.get(); cache != nullptr) {
      cache->invalidate(path);
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace

Result<FileBufferAllocation> allocate_heap_file_buffer(std::size_t size) {
  if (size == 0) return FileBufferAllocation{};
  // Fresh memory, filled once: its first touch is the read's largest cost,
  // so a large result is whole huge pages and a small one costs no syscall.
  std::shared_ptr<std::byte[]> memory = os::allocate_fresh_buffer(size);
  if (!memory) {
    return SdkError::internal(fmt::format("cannot allocate {} bytes for the read result", size));
  }
  std::byte* data = memory.get();
  return FileBufferAllocation{data, std::move(memory)};
}

asio::awaitable<Result<FileBufferAllocation>> allocate_result(const FileBufferAllocator& allocate,
                                                              std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max()) {
    co_return SdkError::internal(fmt::format("cannot allocate {} bytes for the read result", size));
  }
  if (size >= kLargeResultBytes) co_await rt::leave_reaction();
  Result<FileBufferAllocation> allocation = allocate(static_cast<std::size_t>(size));
  if (allocation && allocation->data == nullptr && size > 0) {
    co_return SdkError::internal(fmt::format("cannot allocate {} bytes for the read result", size));
  }
  co_return allocation;
}

asio::awaitable<Result<FileBytes>> KorvaneFileReader::read_file(IoServices services,
                                                                std::string path,
                                                                FileBufferAllocator allocate) {
  return read_with_services(std::move(services), std::move(path), true, 0, 0, std::move(allocate));
}

asio::awaitable<Result<FileBytes>> KorvaneFileReader::read_range(IoServices services,
                                                                 std::string path,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t length,
                                                                 FileBufferAllocator allocate) {
  return read_with_services(std::move(services), std::move(path), false, offset, length,
                            std::move(allocate));
}

asio::awaitable<Result<KorvaneFileReader::Metadata>> KorvaneFileReader::fetch_metadata(
    const IoServices& services, std::string path) {
  FileInfoCache::FileInfoRef status;
  if (FileInfoCache* cache = services.file_info_cache.get(); cache != nullptr) {
    status = cache->get(path);
    if (status) {
      KLOG_DEBUG(kTarget, "FileInfo cache hit — Arc clone, zero deep copy",
                 log::text("path", path));
    }
  }
  const bool cached = status != nullptr;
  if (!status) {
    Result<FileInfoCache::FileInfoRef> fetched = co_await services.file_info(path);
    if (!fetched) co_return std::move(fetched).error();
    status = std::move(fetched).value();
  }
  if (Result<void> readable = check_readable(*status, path); !readable) {
    co_return std::move(readable).error();
  }
  if (status->length() <= 0) KLOG_DEBUG(kTarget, "file is empty", log::text("path", path));
  KLOG_DEBUG(kTarget, "fetched file metadata (via context)", log::text("path", path),
             log::display("file_length", status->length() > 0 ? status->length() : 0),
             log::display("block_count", status->block_ids_size()),
             log::display("block_size", status->has_block_size_bytes()
                                            ? fmt::format("Some({})", status->block_size_bytes())
                                            : std::string("None")));
  const WorkerRouter& router = *services.router;
  if (router.view().workers->empty()) {
    co_return SdkError::no_worker_available("no workers available for reading");
  }
  WorkerSnapshot snapshot = router.worker_snapshot();
  follow_silences(services.worker_pool, snapshot, WorkerDirection::kRead);
  KLOG_DEBUG(kTarget, "reusing worker snapshot from context (A1)");
  co_return Metadata{std::move(status), std::move(snapshot), cached};
}

Result<void> KorvaneFileReader::check_readable(const pb::file::FileInfo& status,
                                               const std::string& path) {
  // A file still being written (or abandoned by its writer) has no length
  // or blocks yet: reading it as empty would report a wrong success.
  if (status.folder()) return SdkError::is_a_directory(path);
  if (!status.completed()) return SdkError::file_incomplete(path + " is incomplete");
  return {};
}

Result<void> KorvaneFileReader::check_layout(const pb::file::FileInfo& status) {
  if (status.has_block_size_bytes() && status.block_size_bytes() <= 0) {
    return SdkError::invalid_argument("block size must be positive");
  }
  if (block_count(status.length(), block_size_of(status)) > kMaxBlocksPerFile) {
    return SdkError::invalid_argument(fmt::format("file exceeds {} blocks", kMaxBlocksPerFile));
  }
  return check_distinct_block_ids(status);
}

KorvaneFileReader::KorvaneFileReader(const KorvaneConfig& config, std::string path,
                                     FileInfoCache::FileInfoRef status, WorkerSnapshot snapshot,
                                     IoServices services, std::uint64_t offset,
                                     std::uint64_t length)
    : chunk_size_(config.chunk_size),
      read_stall_timeout_(config.read_stall_timeout),
      path_(std::move(path)),
      status_(std::move(status)),
      layout_(layout_of(*status_)),
      snapshot_(std::move(snapshot)),
      services_(std::move(services)),
      plan_(map_range_to_blocks(layout_, offset, length)),
      block_size_(block_size_of(*status_)),
      page_size_(cache::effective_page_size(config.cache_page_size)),
      offset_(offset),
      length_(length) {
  KLOG_DEBUG(kTarget, "read plan created", log::text("path", path_),
             log::display("offset", offset_), log::display("length", length_),
             log::display("block_segments", plan_.size()));
}

KorvaneFileReader::~KorvaneFileReader() = default;

asio::awaitable<void> KorvaneFileReader::prepare_page_cache() {
  short_circuit_factory_ = services_.short_circuit;
  // Files without a positive id never use the page cache: they have no key
  // that stays theirs.
  if (status_->file_id() < 1) {
    cache_.reset();
    cache_fill_mode_.reset();
    co_return;
  }
  std::shared_ptr<cache::CacheManager> manager = services_.cache_manager;
  auto key = std::make_shared<const std::string>(std::to_string(status_->file_id()));
  if (manager) {
    // Pages of an earlier version of the file must not be served as this
    // one's; the check is throttled so that cache hits do not pay for it.
    co_await cache::IdentityChecks::process().check(*manager, *key, identity_of(*status_));
    cache_fill_mode_ = services_.config->cache_async_write_enabled;
    // Pages are cut with the manager's size, which is what its stores hold.
    page_size_ = manager->page_size();
  } else {
    cache_fill_mode_.reset();
  }
  cache_ = std::move(manager);
  cache_file_id_ = std::move(key);
}

std::uint64_t KorvaneFileReader::planned_bytes() const {
  std::uint64_t sum = 0;
  for (const BlockSegment& segment : plan_) sum += segment.length;
  return sum;
}

asio::awaitable<Result<FileBytes>> KorvaneFileReader::read_all_segments(
    const FileBufferAllocator& allocate) {
  const std::uint64_t planned = planned_bytes();
  Result<FileBufferAllocation> allocation = co_await allocate_result(allocate, planned);
  if (!allocation) co_return std::move(allocation).error();
  const std::span<std::byte> result(allocation->data, static_cast<std::size_t>(planned));
  for (;;) {
    Result<std::optional<std::size_t>> read = co_await read_next_segment(
        result.subspan(static_cast<std::size_t>(std::min(total_read_, planned))),
        allocation->owner);
    if (!read) co_return std::move(read).error();
    if (!read->has_value()) break;
  }
  co_return FileBytes(std::move(allocation).value(), static_cast<std::size_t>(total_read_));
}

std::optional<std::int64_t> KorvaneFileReader::block_id_for(const BlockSegment& segment) const {
  return block_id_at(*status_, segment.block_index);
}

asio::awaitable<Result<std::optional<std::size_t>>> KorvaneFileReader::read_next_segment(
    std::span<std::byte> dst, std::shared_ptr<const void> dst_owner) {
  if (cursor_ >= plan_.size()) co_return std::nullopt;
  const BlockSegment segment = plan_[cursor_];
  // A segment that cannot be read fails the read: skipping it would move the
  // later bytes up with nothing to mark the gap.
  if (!block_id_for(segment)) {
    co_return SdkError::internal(fmt::format("no valid block_id at index {}", segment.block_index));
  }
  const std::uint64_t abs_offset = segment.block_index * block_size_ + segment.offset_in_block;
  const std::uint64_t abs_end = abs_offset + segment.length;
  // Two statements, not one conditional expression: g++ 12 destroys
  // temporaries of a co_await inside ?: twice.
  Result<std::size_t> read = std::size_t{0};
  if (cache_) {
    read = co_await read_through_cache(abs_offset, abs_end, dst, std::move(dst_owner));
  } else {
    read = co_await read_file_range(abs_offset, abs_end, dst);
  }
  if (!read) co_return std::move(read).error();
  total_read_ += *read;
  ++cursor_;
  KLOG_DEBUG(kTarget, "block segment read complete", log::display("abs_offset", abs_offset),
             log::display("abs_end", abs_end), log::display("bytes_read", *read),
             log::display("total_read", total_read_),
             log::display("cache_enabled", cache_ != nullptr));
  co_return *read;
}

// The pages the cache misses are read by the reader's own range read.
class KorvaneFileReader::PageSource final : public cache::RangeReaderInto {
 public:
  explicit PageSource(KorvaneFileReader& reader) : reader_(reader) {}
  asio::awaitable<Result<std::uint64_t>> read_range_into(std::int64_t start, std::int64_t end,
                                                         std::span<std::byte> dst) override {
    Result<std::size_t> read = co_await reader_.read_file_range(
        static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end), dst);
    if (!read) co_return std::move(read).error();
    co_return std::uint64_t{*read};
  }

 private:
  KorvaneFileReader& reader_;
};

asio::awaitable<Result<std::size_t>> KorvaneFileReader::read_through_cache(
    std::uint64_t start, std::uint64_t end, std::span<std::byte> dst,
    std::shared_ptr<const void> owner) {
  const cache::CachingReadContext context{cache_,
                                          cache_file_id_,
                                          static_cast<std::int64_t>(length_of(*status_)),
                                          /*store_pages=*/true,
                                          /*store_in_background=*/cache_fill_mode_.value_or(true),
                                          identity_of(*status_)};
  PageSource source(*this);
  Result<std::uint64_t> read = co_await cache::read_through_cache_into(
      context, source, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), dst,
      std::move(owner));
  if (!read) co_return std::move(read).error();
  co_return static_cast<std::size_t>(*read);
}

asio::awaitable<Result<std::size_t>> KorvaneFileReader::read_file_range(std::uint64_t start,
                                                                        std::uint64_t end,
                                                                        std::span<std::byte> dst) {
  if (start >= end) co_return std::size_t{0};
  if (dst.size() < end - start) {
    co_return SdkError::internal(fmt::format(
        "destination of {} bytes cannot hold the {} bytes of the range", dst.size(), end - start));
  }
  std::size_t filled = 0;
  BlockAccess access(kFileReaderRoad, {services_.worker_pool, short_circuit_factory_}, snapshot_);
  for (const BlockSegment& segment : map_range_to_blocks(layout_, start, end - start)) {
    const std::optional<std::int64_t> block_id = block_id_for(segment);
    if (!block_id) {
      co_return SdkError::internal(
          fmt::format("no valid block_id at index {}", segment.block_index));
    }
    const std::span<std::byte> place = dst.subspan(filled, segment.length);
    Result<std::size_t> read = co_await access.read_block(
        *block_id, static_cast<std::int64_t>(logical_block_length(segment.block_index)),
        segment.offset_in_block, place.first(segment.length), [&](const WorkerClient& client) {
          return read_block_direct(client, *block_id, segment,
                                   ufs_options_for_block(segment.block_index), place);
        });
    if (!read) co_return std::move(read).error();
    const std::size_t n = *read;
    if (n == 0) {
      co_return SdkError::internal(fmt::format("read_file_range: 0 bytes for block {}", *block_id));
    }
    if (n != segment.length) {
      co_return SdkError::internal(fmt::format("read_file_range: {} of {} bytes for block {}", n,
                                               segment.length, *block_id));
    }
    filled += n;
  }
  co_return filled;
}

std::uint64_t KorvaneFileReader::logical_block_length(std::uint64_t block_index) const {
  const std::uint64_t length = length_of(*status_);
  const std::uint64_t start = block_index * block_size_;
  return start >= length ? 0 : std::min(length - start, block_size_);
}

asio::awaitable<Result<std::size_t>> KorvaneFileReader::read_block_direct(
    const WorkerClient& client, std::int64_t block_id, const BlockSegment& segment,
    std::optional<pbb::UfsBlockReadOptions> options, std::span<std::byte> dst) {
  Result<GrpcBlockReader> reader = co_await GrpcBlockReader::open(
      client, block_id, static_cast<std::int64_t>(segment.offset_in_block),
      static_cast<std::int64_t>(segment.length), static_cast<std::int64_t>(chunk_size_),
      std::move(options), read_stall_timeout_);
  if (!reader) co_return std::move(reader).error();
  // Each chunk goes straight into its place; a worker that sends more than
  // asked has only the asked part kept.
  co_return co_await reader->read_into(dst.first(segment.length));
}

std::optional<pbb::UfsBlockReadOptions> KorvaneFileReader::ufs_options_for_block(
    std::uint64_t block_index) const {
  return ufs_read_options(UfsReadSource::of(*status_), block_index);
}

}  // namespace korvane
