#include "io/file_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include "client/master.h"
#include "client/master_pool.h"
#include "client/worker_pool.h"
#include "file_info_cache.h"
#include "io/worker_health.h"
#include "log/log.h"
#include "metrics_registry.h"
#include "os/uuid.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbf = pb::file;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::io::file_writer";
// The most a block's pending buffer reserves up front; past it the buffer
// grows with what it holds.
constexpr std::uint64_t kMaxPendingReserve = 64ull << 20;

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

std::int64_t big_endian_i64(const std::uint8_t* bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return static_cast<std::int64_t>(v);
}

// A size as the arithmetic needs it: positive and within int64 (the wire's
// type for block sizes and reservations).
bool positive_size(std::uint64_t size) {
  return size > 0 && size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// What separates the clean-up of cancel() from the one a dropped writer
// hands to the runtime: its log texts and the DEBUG event before RemoveBlocks.
struct CleanupTexts {
  bool announce = false;
  std::string_view remove_failed;
  std::string_view fallback_failed;
  std::string_view delete_failed;
};
constexpr CleanupTexts kCancelCleanup{
    .announce = true,
    .remove_failed = "remove_blocks failed, falling back to delete(unchecked=true)",
    .fallback_failed = "fallback delete also failed — blocks may need manual cleanup",
    .delete_failed =
        "failed to delete the incomplete file — its path stays taken until it is "
        "deleted"};
constexpr CleanupTexts kDropCleanup{
    .announce = false,
    .remove_failed = "Drop cleanup: remove_blocks failed, falling back to delete(unchecked=true)",
    .fallback_failed =
        "Drop cleanup: fallback delete also failed — "
        "manual cleanup may be required",
    .delete_failed =
        "Drop cleanup: failed to delete the incomplete file — its path stays taken "
        "until it is deleted"};
constexpr std::string_view kDropKorvaneOnlyFailed =
    "Drop cleanup: failed to clean up Korvane metadata after an abandoned close — manual "
    "cleanup may be required";
constexpr std::string_view kDropUnprovenLeft =
    "Drop cleanup: the incomplete file at the path is not known to be this writer's — it is "
    "left, and its path stays taken until it is deleted";
constexpr std::string_view kDropUnaskedLeft =
    "Drop cleanup: could not ask the master about the incomplete file — it is left, and its "
    "path stays taken until it is deleted";

// What the path names now, as far as this writer's file goes. A CompleteFile
// whose answer never arrived (a close abandoned while it was under way, or
// an attempt whose reply was lost before the retry the master refused) may
// have completed the file all the same, and may still do so later. The file
// counts as this writer's only by its file id: an incomplete file without an
// id on either side (the create's reply or the status) is
// kUnprovenIncomplete, and a completed one kUnknown. kUnasked: GetStatus
// failed (other than NotFound), so nothing is known of the path. The deletes
// go by path alone, and by the time they are sent the writer's file may have
// been deleted and the path written anew.
}  // namespace

enum class FileAtPath {
  kUnasked,
  kUnknown,
  kOther,
  kOwnIncomplete,
  kUnprovenIncomplete,
  kOwnCompleted
};

enum class DiscardOutcome {
  kGone,       // the writer's incomplete file is deleted, or the path names something else
  kUnasked,    // the master could not be asked what the path holds: left
  kLeft,       // the master not reached to delete, or a completed file there not proven the
               // writer's: left
  kUnproven,   // an incomplete file is there, not known to be the writer's: left
  kCompleted,  // the writer's own file is there, completed: left whole
};

namespace {

asio::awaitable<FileAtPath> file_at_path(MasterClient& master, const std::string& path,
                                         std::optional<std::int64_t> file_id) {
  Result<pbf::FileInfo> found = co_await master.get_status(path);
  if (!found) {
    co_return found.error().kind() == SdkError::Kind::NotFound ? FileAtPath::kOther
                                                               : FileAtPath::kUnasked;
  }
  const bool known = file_id && found->has_file_id();
  if (known && found->file_id() != *file_id) co_return FileAtPath::kOther;
  if (!found->completed()) {
    co_return known ? FileAtPath::kOwnIncomplete : FileAtPath::kUnprovenIncomplete;
  }
  co_return known ? FileAtPath::kOwnCompleted : FileAtPath::kUnknown;
}

// The file id the master gave the writer's file, when it gave one.
std::optional<std::int64_t> file_id_of(const pbf::FileInfo& info) {
  if (!info.has_file_id()) return std::nullopt;
  return info.file_id();
}

// Which file at the path a discard may delete.
enum class Claim {
  // Anything but another file or nothing (cancel, a failed write): no
  // CompleteFile was ever sent, so an incomplete file at the path is the
  // writer's unless the master names another id.
  kUnlessOther,
  // Only a file the master names with the writer's own id, not completed
  // (after a close that may have completed it, and maybe gave the path up
  // meanwhile).
  kOwnOnly,
};

// The one reading of what the master holds for a discard: how the path is
// left when nothing is to be deleted there, nullopt when the file at the path
// is to be deleted.
std::optional<DiscardOutcome> left_as_it_is(FileAtPath found, Claim claim) {
  if (found == FileAtPath::kOther) return DiscardOutcome::kGone;
  if (claim == Claim::kUnlessOther) return std::nullopt;
  switch (found) {
    case FileAtPath::kUnasked:
      return DiscardOutcome::kUnasked;
    case FileAtPath::kUnknown:
      return DiscardOutcome::kLeft;
    case FileAtPath::kUnprovenIncomplete:
      return DiscardOutcome::kUnproven;
    case FileAtPath::kOwnCompleted:
      return DiscardOutcome::kCompleted;
    case FileAtPath::kOwnIncomplete:
    case FileAtPath::kOther:
      break;
  }
  return std::nullopt;
}

// Asks the master what the path holds (unless `found` is its answer to an
// ask just made, with nothing sent since) and, unless the claim leaves it,
// sends the unchecked delete of the file there (its entry only with
// `korvane_only`). Left at the master, the incomplete file would refuse every
// later write of the path (AlreadyExists) while exists() says false. A
// failure is a WARN event only.
asio::awaitable<DiscardOutcome> delete_claimed_file(
    MasterClient& master, const std::string& path, std::optional<std::int64_t> file_id, Claim claim,
    bool korvane_only, std::string_view failed_text,
    std::optional<FileAtPath> found = std::nullopt) {
  if (!found) found = co_await file_at_path(master, path, file_id);
  if (const std::optional<DiscardOutcome> kept = left_as_it_is(*found, claim)) co_return *kept;
  Result<void> deleted = co_await master.delete_with_options(
      path, DeleteOptions{.recursive = false, .unchecked = true, .korvane_only = korvane_only});
  if (!deleted) {
    KLOG_WARN(kTarget, failed_text, log::text("path", path),
              log::display("error", deleted.error()));
  }
  co_return deleted.ok() ? DiscardOutcome::kGone : DiscardOutcome::kLeft;
}

// The discard of a file no CompleteFile was sent for: RemoveBlocks of the
// recorded blocks, then the delete of the file itself (also when RemoveBlocks
// failed: the delete is then its fallback), unless the master, asked just
// before, names another file or nothing there.
asio::awaitable<DiscardOutcome> discard_incomplete_file(std::shared_ptr<MasterClient> master,
                                                        std::string path,
                                                        std::optional<std::int64_t> file_id,
                                                        std::vector<std::int64_t> ids,
                                                        const CleanupTexts& texts) {
  bool fallback = false;
  if (!ids.empty()) {
    if (texts.announce) {
      KLOG_DEBUG(kTarget, "cancel: calling remove_blocks on Master", log::text("path", path),
                 log::display("block_count", ids.size()));
    }
    Result<void> removed = co_await master->remove_blocks(std::move(ids));
    if (!removed) {
      KLOG_WARN(kTarget, texts.remove_failed, log::text("path", path),
                log::display("error", removed.error()));
      fallback = true;
    }
  }
  co_return co_await delete_claimed_file(*master, path, file_id, Claim::kUnlessOther,
                                         /*korvane_only=*/false,
                                         fallback ? texts.fallback_failed : texts.delete_failed);
}

// A flush whose acknowledged offset is not what the stream carried: short,
// the worker holds fewer bytes than the file would claim; beyond it, bytes
// this stream never sent. Either way the stream must not be committed.
Result<std::int64_t> acknowledged_in_full(Result<std::int64_t> flushed,
                                          const GrpcBlockWriter& writer) {
  if (flushed && *flushed != writer.bytes_written()) {
    return SdkError::block_io(fmt::format("worker acknowledged {} of {} bytes for block_id={}",
                                          *flushed, writer.bytes_written(), writer.block_id()));
  }
  return flushed;
}

// What a discard after a close says when it fails.
struct DiscardTexts {
  const CleanupTexts& cleanup;
  std::string_view korvane_only_failed;
};
constexpr std::string_view kCompleteFailedKorvaneOnlyFailed =
    "failed to clean up Korvane metadata after completeFile failure — manual cleanup may be "
    "required";
const DiscardTexts kCloseDiscard{kCancelCleanup, kCompleteFailedKorvaneOnlyFailed};
const DiscardTexts kDropDiscard{kDropCleanup, kDropKorvaneOnlyFailed};

// The discard of the writer's file after a close that may have completed it
// (its CompleteFile failed, or the close was abandoned on the way): the
// master may apply a lost CompleteFile at any moment, before or during the
// discard. Only the writer's own incomplete file is deleted, asking the
// master just before, and no RemoveBlocks is ever sent: blocks removed from a
// file that a late completion then finds would leave a completed file that
// reads back wrong. The delete alone frees the path (the master drops a
// deleted file's blocks itself), and a completion landing after the ask goes
// with the file, so the path ends with the whole file or nothing. Once the UFS
// stream had closed, only the file's entry is deleted: the persisted UFS file
// stays. `found`: the master's answer to an ask the caller has just made, with
// nothing sent since, which the ask before the delete would only repeat.
asio::awaitable<DiscardOutcome> discard_unless_completed(
    std::shared_ptr<MasterClient> master, std::string path, std::optional<std::int64_t> file_id,
    bool ufs_closed, const DiscardTexts& texts, std::optional<FileAtPath> found = std::nullopt) {
  co_return co_await delete_claimed_file(
      *master, path, file_id, Claim::kOwnOnly, ufs_closed,
      ufs_closed ? texts.korvane_only_failed : texts.cleanup.delete_failed, found);
}

// The clean-up of a dropped writer, or of one whose close() was abandoned
// part-way (`maybe_completed`: the clean-up a failed CompleteFile gets).
// Holds the services (and so the context) until its last master call ends.
asio::awaitable<void> drop_cleanup(IoServices services, std::shared_ptr<MasterClient> master,
                                   std::string path, std::optional<std::int64_t> file_id,
                                   std::vector<std::int64_t> ids, bool maybe_completed,
                                   bool ufs_closed) {
  if (!maybe_completed) {
    co_await discard_incomplete_file(std::move(master), path, file_id, std::move(ids),
                                     kDropCleanup);
  } else {
    // Awaited here, not in an else-if condition: g++ 12 built that so that
    // the first branch sent none of its master calls.
    const DiscardOutcome left = co_await discard_unless_completed(std::move(master), path, file_id,
                                                                  ufs_closed, kDropDiscard);
    // No one else will try: the incomplete file keeps the path taken, and the
    // log is the only place that says so.
    if (left == DiscardOutcome::kUnproven) {
      KLOG_WARN(kTarget, kDropUnprovenLeft, log::text("path", path));
    } else if (left == DiscardOutcome::kUnasked) {
      KLOG_WARN(kTarget, kDropUnaskedLeft, log::text("path", path));
    }
  }
  services = {};
}

// Marks the writer's close() or cancel() as abandoned when its coroutine is
// destroyed before the call finished, so that the writer's destruction
// finishes the clean-up the call no longer can.
struct EndGuard {
  bool& abandoned;
  bool finished = false;
  ~EndGuard() {
    if (!finished) abandoned = true;
  }
};

// Cancels a writer it owns to the end, whoever waits for it.
asio::awaitable<void> cancel_owned(std::unique_ptr<KorvaneFileWriter> writer) {
  co_await writer->cancel();
}

}  // namespace

pbf::CreateFilePOptions writer_create_options(const KorvaneConfig& config,
                                              const std::optional<pbf::CreateFilePOptions>& given) {
  pbf::CreateFilePOptions o;
  if (given) o = *given;
  if (!o.has_block_size_bytes() || o.block_size_bytes() == 0) {
    o.set_block_size_bytes(static_cast<std::int64_t>(config.block_size));
  }
  if (!o.has_recursive()) o.set_recursive(true);
  if (!o.has_mode()) {
    o.mutable_mode()->set_owner_bits(7);
    o.mutable_mode()->set_group_bits(5);
    o.mutable_mode()->set_other_bits(5);
  }
  // Without caller options the configured default travels; with them, only
  // the caller's own write type does.
  if (!given && config.write_type) o.set_write_type(static_cast<std::int32_t>(*config.write_type));
  return o;
}

WritePlan write_plan(std::optional<std::int32_t> write_type) {
  switch (write_type.value_or(0)) {
    case static_cast<std::int32_t>(WriteType::CacheThrough):
      return {.writes_to_cache = true, .writes_to_ufs = true, .async_persist = false};
    case static_cast<std::int32_t>(WriteType::Through):
      return {.writes_to_cache = false, .writes_to_ufs = true, .async_persist = false};
    case static_cast<std::int32_t>(WriteType::AsyncThrough):
      return {.writes_to_cache = true, .writes_to_ufs = false, .async_persist = true};
    default:  // MUST_CACHE, TRY_CACHE, none
      return {};
  }
}

pbb::UfsCreateOptions ufs_create_options(const pbf::FileInfo& info) {
  pbb::UfsCreateOptions o;
  if (info.has_ufs_path()) o.set_ufs_path(info.ufs_path());
  if (info.has_owner()) o.set_owner(info.owner());
  if (info.has_group()) o.set_group(info.group());
  if (info.has_mode()) o.set_mode(info.mode());
  if (info.has_mount_id()) o.set_mount_id(info.mount_id());
  return o;
}

KorvaneFileWriter::KorvaneFileWriter(Private, IoServices services,
                                     std::shared_ptr<MasterClient> master, std::string path,
                                     std::shared_ptr<const pbf::FileInfo> file_info, WritePlan plan)
    : services_(std::move(services)),
      master_(std::move(master)),
      worker_pool_(services_.worker_pool),
      path_(std::move(path)),
      file_info_(std::move(file_info)),
      plan_(plan),
      operation_id_(os::new_uuid_v4_bytes()) {
  if (plan_.writes_to_ufs) ufs_options_ = ufs_create_options(*file_info_);
  // Empty until the first write takes the router's view.
  snapshot_.emplace(RoutingView{std::make_shared<const WorkerList>(),
                                std::make_shared<const HashRing>(), std::nullopt},
                    std::chrono::seconds(60), [] { return std::chrono::steady_clock::now(); });
}

asio::awaitable<Result<std::unique_ptr<KorvaneFileWriter>>> KorvaneFileWriter::create(
    IoServices services, std::string path, std::optional<pbf::CreateFilePOptions> options) {
  const KorvaneConfig& config = *services.config;
  // Before CreateFile: sizes the writes cannot use must not leave an
  // incomplete file behind. Same words as the stream's open.
  if (Result<void> valid = config.validate_sizes(); !valid) co_return std::move(valid).error();
  std::shared_ptr<MasterClient> master = services.master_pool->pick();
  pbf::CreateFilePOptions request = writer_create_options(config, options);
  Result<pbf::FileInfo> created = co_await master->create_file(path, request);
  if (!created) co_return std::move(created).error();
  KLOG_DEBUG(kTarget, "file created on Master (via context)", log::text("path", path),
             log::display("file_id", created->file_id()));
  if (const auto& cache = services.file_info_cache) cache->invalidate(path);

  std::optional<std::int32_t> write_type;
  if (options && options->has_write_type()) {
    write_type = options->write_type();
  } else if (config.write_type) {
    write_type = static_cast<std::int32_t>(*config.write_type);
  }
  auto info = std::make_shared<const pbf::FileInfo>(std::move(created).value());
  co_return std::make_unique<KorvaneFileWriter>(Private(), std::move(services), std::move(master),
                                                std::move(path), std::move(info),
                                                write_plan(write_type));
}

asio::awaitable<Result<std::uint64_t>> KorvaneFileWriter::write_file(
    IoServices services, std::string path, std::span<const std::byte> data,
    std::optional<pbf::CreateFilePOptions> options) {
  Result<std::unique_ptr<KorvaneFileWriter>> made =
      co_await create(std::move(services), std::move(path), std::move(options));
  if (!made) co_return std::move(made).error();
  std::unique_ptr<KorvaneFileWriter> writer = std::move(made).value();
  // A failed write is cleaned up before the error returns, so that the
  // caller can write the path again at once (a failed close has cleaned up
  // already). Abandoned here, the writer's destruction does it instead. The
  // clean-up is a task of its own that owns the writer: a caller that gives
  // up waiting for it leaves it running, not the file and its blocks behind.
  if (Result<void> written = co_await writer->write_checked(data, /*last=*/true); !written) {
    co_await rt::spawn(cancel_owned(std::move(writer))).join();
    co_return std::move(written).error();
  }
  if (Result<void> closed = co_await writer->close(); !closed) co_return std::move(closed).error();
  co_return writer->bytes_written();
}

KorvaneFileWriter::~KorvaneFileWriter() {
  if (end_abandoned_) {
    KLOG_WARN(kTarget,
              "KorvaneFileWriter close()/cancel() abandoned before it finished — performing "
              "best-effort cleanup",
              log::text("path", path_), log::display("bytes_written", bytes_written_),
              log::display("committed_blocks", committed_blocks_.size()));
  } else {
    if (completed_.load() || cancelled_.load()) return;
    cancelled_.exchange(true);
    KLOG_WARN(kTarget,
              "KorvaneFileWriter dropped without close()/cancel() — performing best-effort "
              "cleanup",
              log::text("path", path_), log::display("bytes_written", bytes_written_),
              log::display("committed_blocks", committed_blocks_.size()));
  }
  // Cancelling a stream never waits, so it happens here, on any thread; the
  // master calls go to the runtime whichever thread this is.
  if (ufs_) ufs_->writer.cancel();
  if (current_block_) current_block_->writer.cancel();
  ufs_.reset();
  current_block_.reset();
  // Only a close can have completed the file.
  const bool maybe_completed = completed_.load();
  rt::spawn(drop_cleanup(std::move(services_), master_, path_, file_id_of(*file_info_),
                         std::move(committed_blocks_), maybe_completed, ufs_closed_.load()))
      .detach();
}

Result<KorvaneFileWriter::Sizes> KorvaneFileWriter::sizes() const {
  const std::uint64_t block_size =
      file_info_->has_block_size_bytes()
          ? static_cast<std::uint64_t>(std::max<std::int64_t>(file_info_->block_size_bytes(), 0))
          : services_.config->block_size;
  if (!positive_size(block_size)) {
    return SdkError::invalid_argument("block size must be positive");
  }
  const std::uint64_t chunk_size = services_.config->chunk_size;
  if (!positive_size(chunk_size)) {
    return SdkError::invalid_argument("chunk size must be positive");
  }
  return Sizes{.block_size = block_size, .chunk_size = chunk_size};
}

asio::awaitable<Result<void>> KorvaneFileWriter::write(std::span<const std::byte> data) {
  return write_checked(data, /*last=*/false);
}

asio::awaitable<Result<void>> KorvaneFileWriter::write_checked(std::span<const std::byte> data,
                                                               bool last) {
  if (completed_.load() || cancelled_.load()) {
    co_return SdkError::block_io("cannot write to a completed or cancelled file");
  }
  if (failed_) co_return *failed_;
  if (data.empty()) co_return Result<void>();
  // A write its caller abandons leaves bytes half sent: the writer is failed
  // from then on, like after any failed write.
  struct AbandonGuard {
    KorvaneFileWriter* writer;
    bool finished = false;
    ~AbandonGuard() {
      if (!finished && !writer->failed_) {
        writer->failed_ = SdkError::block_io("a write was abandoned before it finished");
      }
    }
  } guard{this};
  Result<void> outcome = co_await write_impl(data, last);
  guard.finished = true;
  if (!outcome) failed_ = outcome.error();
  co_return outcome;
}

asio::awaitable<Result<void>> KorvaneFileWriter::write_impl(std::span<const std::byte> data,
                                                            bool last) {
  Result<Sizes> sz = sizes();
  if (!sz) co_return std::move(sz).error();
  if (snapshot_pending_ && services_.router) {
    const std::shared_ptr<WorkerRouter>& router = services_.router;
    if (router->view().workers->empty()) {
      co_return SdkError::no_worker_available("no workers available for writing");
    }
    snapshot_.reset();
    snapshot_.emplace(router->worker_snapshot());
    // New streams start on workers no operation has found silent for
    // writes, and on one the pool has heard from again at once.
    follow_silences(worker_pool_, *snapshot_, WorkerDirection::kWrite);
    snapshot_pending_ = false;
  }
  if (plan_.writes_to_cache) {
    if (Result<void> cached = co_await write_cache(data, *sz, last); !cached) co_return cached;
  }
  if (plan_.writes_to_ufs) co_return co_await write_ufs(data, *sz);
  co_return Result<void>();
}

asio::awaitable<Result<void>> KorvaneFileWriter::write_cache(std::span<const std::byte> data,
                                                             Sizes sizes, bool last) {
  metrics_counter(metric::kBytesWrittenLocal)->add(static_cast<std::int64_t>(data.size()));
  const std::size_t chunk = sizes.chunk_size;
  while (!data.empty()) {
    if (!current_block_ || current_block_->bytes_in_block == current_block_->capacity) {
      if (current_block_) {
        if (Result<void> closed = co_await close_current_block(); !closed) co_return closed;
      }
      if (Result<void> opened = co_await open_cache_block(sizes); !opened) co_return opened;
    }
    OpenCacheBlock& block = *current_block_;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(data.size(), block.capacity - block.bytes_in_block));
    std::span<const std::byte> piece = data.first(n);
    data = data.subspan(n);
    block.bytes_in_block += n;

    // Chunks of exactly the chunk size: top up what waits first, then send
    // whole chunks straight from the caller's data (one copy, into the
    // slice), and keep the rest.
    if (!block.pending.empty()) {
      const std::size_t take = std::min(chunk - block.pending.size(), piece.size());
      block.pending.insert(block.pending.end(), piece.begin(), piece.begin() + take);
      piece = piece.subspan(take);
      if (block.pending.size() == chunk) {
        if (Result<void> sent = co_await send_block_chunk(block.pending); !sent) co_return sent;
        current_block_->pending.clear();
      }
    }
    while (piece.size() >= chunk) {
      if (Result<void> sent = co_await send_block_chunk(piece.first(chunk)); !sent) co_return sent;
      piece = piece.subspan(chunk);
    }
    OpenCacheBlock& still = *current_block_;
    if (last && still.pending.empty() && !piece.empty()) {
      // Nothing follows the last write: the rest is the block's last chunk
      // (as close would send it), so it goes now.
      if (Result<void> sent = co_await send_block_chunk(piece); !sent) {
        co_return sent;
      }
    } else if (!piece.empty()) {
      // Room for one chunk, but never more than the block holds: a chunk
      // size far above the block's would otherwise ask for memory no block
      // can use. Nor more than kMaxPendingReserve: a chunk and a block both
      // far above the data would ask for memory no machine has.
      if (still.pending.capacity() == 0) {
        still.pending.reserve(static_cast<std::size_t>(
            std::min({std::uint64_t{chunk}, still.capacity, kMaxPendingReserve})));
      }
      still.pending.insert(still.pending.end(), piece.begin(), piece.end());
    }

    OpenCacheBlock& full = *current_block_;
    if (full.bytes_in_block == full.capacity) {
      if (!full.pending.empty()) {
        if (Result<void> sent = co_await send_block_chunk(full.pending); !sent) co_return sent;
        current_block_->pending.clear();
      }
      if (Result<void> closed = co_await close_current_block(); !closed) co_return closed;
    }
  }
  // A trial block gives its verdict before this write returns, not at its
  // flush at close: a slow writer (a log at 1 KB/s fills a 64 MiB block in
  // some 18 hours) would keep the worker from every other writer's new
  // blocks meanwhile, and one that stops writing for a while would hold it
  // as long. write_file's one write is followed by the close's flush at once.
  if (!last && current_block_ && current_block_->trial) co_return co_await settle_trial();
  co_return Result<void>();
}

asio::awaitable<Result<void>> KorvaneFileWriter::settle_trial() {
  // What waits for a whole chunk goes out now, a short chunk of the trial
  // block alone; later chunks are whole again from there on.
  if (!current_block_->pending.empty()) {
    if (Result<void> sent = co_await send_block_chunk(current_block_->pending); !sent) {
      co_return sent;
    }
    current_block_->pending.clear();
  }
  Result<std::int64_t> flushed =
      co_await flush_block(*current_block_, "flush of a trial block failed; cancelling its stream");
  if (!flushed) {
    current_block_.reset();
    co_return std::move(flushed).error();
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> KorvaneFileWriter::send_block_chunk(
    std::span<const std::byte> chunk) {
  Result<void> sent = co_await current_block_->writer.write_chunk(chunk);
  if (!sent) co_return handle_cache_write_failure(std::move(sent).error());
  co_return Result<void>();
}

// g++ 12 inlines Asio's frame allocation into the ramps of these coroutines
// but not the matching deallocation, and takes the pair for a mismatch; both
// are Asio's own new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> KorvaneFileWriter::open_cache_block(Sizes sizes) {
  const std::uint64_t index = committed_blocks_.size();
  if (index >= kMaxBlocksPerFile) {
    co_return SdkError::invalid_argument(fmt::format("file exceeds {} blocks", kMaxBlocksPerFile));
  }
  const std::int64_t block_id = file_block_id(file_info_->file_id(), index);
  Result<StreamTarget> target = co_await connect_new_stream(
      block_id,
      [&] { return snapshot_->select_worker_with_address(block_id, "worker has no address"); },
      [&](const std::string& address) {
        KLOG_DEBUG(kTarget, "opening new cache block writer", log::display("block_id", block_id),
                   log::display("block_index", index), log::text("worker", address));
      },
      /*trial=*/true);
  if (!target) co_return std::move(target).error();
  Result<GrpcBlockWriter> writer = co_await GrpcBlockWriter::open(
      std::move(target->client), block_id, static_cast<std::int64_t>(sizes.block_size),
      std::nullopt, kWriteRequestBlock, plan_.async_persist);
  if (!writer) {
    forget_worker(target->worker, target->address, writer.error());
    if (target->trial) target->trial->failed();
    co_return std::move(writer).error();
  }
  // `pending` takes its room at its first bytes: a write of whole chunks,
  // or write_file's one write, never needs it.
  current_block_.emplace(OpenCacheBlock{.worker = std::move(target->worker),
                                        .worker_address = std::move(target->address),
                                        .pending = {},
                                        .writer = std::move(writer).value(),
                                        .block_id = block_id,
                                        .capacity = sizes.block_size,
                                        .bytes_in_block = 0,
                                        .trial = std::move(target->trial)});
  co_return Result<void>();
}

std::optional<std::pair<WorkerInfo, WriteTrial>> KorvaneFileWriter::take_write_trial() {
  // The memory is asked once for every waiting trial; only the snapshot's
  // workers among them are tried.
  const std::vector<std::string> waiting = worker_pool_->write_trials_waiting();
  if (waiting.empty()) return std::nullopt;
  for (const WorkerInfo& worker : snapshot_->workers()) {
    if (!worker.has_address() || snapshot_->is_marked_failed(worker.address())) continue;
    const std::string address = worker_rpc_address(worker.address());
    if (std::find(waiting.begin(), waiting.end(), address) == waiting.end()) continue;
    if (std::optional<WriteTrial> trial = worker_pool_->take_write_trial(address)) {
      return std::make_pair(worker, std::move(*trial));
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<KorvaneFileWriter::StreamTarget>> KorvaneFileWriter::connect_new_stream(
    std::int64_t block_id, const std::function<Result<WorkerInfo>()>& choose,
    const std::function<void(const std::string& address)>& announce, bool trial) {
  // The worker whose connect failed first, and its error.
  std::optional<std::pair<std::string, SdkError>> failed;
  for (;;) {
    // A worker silent for writes that answers again takes one new stream as
    // its trial, ahead of the worker routed: its writes end their silence
    // only by a real acknowledged flush.
    std::optional<std::pair<WorkerInfo, WriteTrial>> trying;
    if (trial && !failed && worker_pool_->write_trial_waiting()) trying = take_write_trial();
    Result<WorkerInfo> chosen = trying ? Result<WorkerInfo>(trying->first) : choose();
    if (!chosen) co_return failed ? std::move(failed->second) : std::move(chosen).error();
    WorkerNetAddress worker = chosen->address();
    std::string address = worker_rpc_address(worker);
    if (failed) {
      // Nothing of the stream was sent: like a read's connect, it goes to
      // the worker routed next, once, unless that is the same one again.
      if (address == failed->first) co_return std::move(failed->second);
      KLOG_WARN(kTarget, "worker connect failed for a new stream, trying another worker",
                log::display("block_id", block_id), log::text("worker", failed->first),
                log::display("error", failed->second));
    }
    announce(address);
    // Routed to a worker remembered silent for writes: every other one is
    // too, or failed. Asked now rather than failed from memory.
    Result<WorkerClient> client =
        co_await worker_pool_->acquire_for(address, WorkerDirection::kWrite);
    if (client) {
      StreamTarget target{.worker = std::move(worker),
                          .address = std::move(address),
                          .client = std::move(client).value(),
                          .trial = std::nullopt};
      if (trying) target.trial.emplace(std::move(trying->second));
      co_return target;
    }
    // The stream never started: no word on the worker's writes, so the trial
    // goes back without a verdict, and a connect that ran out of time is the
    // whole worker's silence, never its writes'.
    trying.reset();
    forget_worker(worker, address, client.error(), WorkerDirection::kRead);
    if (failed) co_return std::move(client).error();
    failed.emplace(std::move(address), std::move(client).error());
  }
}

asio::awaitable<Result<void>> KorvaneFileWriter::close_current_block() {
  if (!current_block_) co_return Result<void>();
  OpenCacheBlock block = std::move(*current_block_);
  current_block_.reset();
  if (block.bytes_in_block == 0) {
    block.writer.cancel();
    co_return Result<void>();
  }
  if (!block.pending.empty()) {
    Result<void> sent = co_await block.writer.write_chunk(block.pending);
    block.pending.clear();
    if (!sent) {
      forget_failed_stream(block.worker, block.worker_address, sent.error());
      if (block.trial) block.trial->failed();
      block.writer.cancel();
      co_return sent;
    }
  }
  Result<std::int64_t> flushed = co_await flush_block(
      block, "flush failed during close_current_block; cancelling block stream");
  if (!flushed) co_return std::move(flushed).error();
  KLOG_DEBUG(kTarget, "cache block flushed", log::display("block_id", block.block_id),
             log::display("ack_offset", *flushed),
             log::display("bytes_written", block.bytes_in_block));
  Result<void> closed = co_await block.writer.close();
  // Recorded either way: a block whose close failed may still hold data on
  // its worker, and clean-up must name it.
  committed_blocks_.push_back(block.block_id);
  if (!closed) {
    KLOG_WARN(kTarget,
              "close failed during close_current_block; recording block_id for cancel-cleanup "
              "remove_blocks",
              log::display("block_id", block.block_id), log::display("error", closed.error()));
    forget_failed_stream(block.worker, block.worker_address, closed.error());
    co_return closed;
  }
  if (!plan_.writes_to_ufs) bytes_written_ += block.bytes_in_block;
  co_return Result<void>();
}

asio::awaitable<Result<std::int64_t>> KorvaneFileWriter::flush_block(OpenCacheBlock& block,
                                                                     std::string_view failed_text) {
  // The acknowledgement waits until the worker has stored everything the
  // stream carried, which may be a full request queue and transport window
  // behind: the flush's bound grows with what the worker has not
  // acknowledged, at most what can be in flight (io/writer.h), so that a
  // slow worker is not taken for a silent one.
  Result<std::int64_t> flushed = acknowledged_in_full(co_await block.writer.flush(), block.writer);
  if (!flushed) {
    KLOG_WARN(kTarget, failed_text, log::display("block_id", block.block_id),
              log::display("error", flushed.error()));
    // A worker that forgot the connection's session refuses a stream only in
    // its flush or close answer, after the bytes went out: this write fails,
    // but the pooled connection must not fail every later one too.
    forget_failed_stream(block.worker, block.worker_address, flushed.error());
    if (block.trial) block.trial->failed();
    block.writer.cancel();
    co_return flushed;
  }
  // The evidence that ends a silence of the worker's writes; a trial the
  // block held has had its verdict.
  worker_pool_->writes_acknowledged(block.worker_address);
  block.trial.reset();
  co_return flushed;
}

SdkError KorvaneFileWriter::handle_cache_write_failure(SdkError error) {
  KLOG_WARN(kTarget, "failed to write to Korvane cache, cancelling block", log::text("path", path_),
            log::display("error", error));
  if (!current_block_) return error;
  OpenCacheBlock block = std::move(*current_block_);
  current_block_.reset();
  forget_worker(block.worker, block.worker_address, error);
  if (block.trial) block.trial->failed();
  block.writer.cancel();
  return error;
}

void KorvaneFileWriter::forget_worker(const WorkerNetAddress& worker, const std::string& address,
                                      const SdkError& error, WorkerDirection direction) {
  note_worker_failure(*worker_pool_, &*snapshot_, {address, &worker}, error, direction,
                      Blame::kWorker);
}

void KorvaneFileWriter::forget_failed_stream(const WorkerNetAddress& worker,
                                             const std::string& address, const SdkError& error) {
  note_worker_failure(*worker_pool_, &*snapshot_, {address, &worker}, error,
                      WorkerDirection::kWrite);
}

asio::awaitable<Result<void>> KorvaneFileWriter::write_ufs(std::span<const std::byte> data,
                                                           Sizes sizes) {
  if (!ufs_) {
    if (Result<void> opened = co_await open_ufs_stream(); !opened) co_return opened;
  }
  for (std::span<const std::byte> rest = data; !rest.empty();) {
    const std::size_t n = std::min<std::size_t>(rest.size(), sizes.chunk_size);
    Result<void> sent = co_await ufs_->writer.write_chunk(rest.first(n));
    if (!sent) {
      KLOG_WARN(kTarget, "failed to write to UFS stream", log::text("path", path_),
                log::display("error", sent.error()));
      UfsStream stream = std::move(*ufs_);
      ufs_.reset();
      stream.writer.cancel();
      forget_worker(stream.worker, stream.worker_address, sent.error());
      co_return sent;
    }
    rest = rest.subspan(n);
  }
  bytes_written_ += data.size();
  metrics_counter(metric::kBytesWrittenUfs)->add(static_cast<std::int64_t>(data.size()));
  co_return Result<void>();
}

asio::awaitable<Result<void>> KorvaneFileWriter::open_ufs_stream() {
  Result<StreamTarget> target = co_await connect_new_stream(
      kUfsStreamBlockId,
      [&] {
        return snapshot_->pick_unfailed_worker(thread_rng(), "ufs-stream worker has no address");
      },
      [&](const std::string& address) {
        KLOG_DEBUG(kTarget, "opening UFS stream for CACHE_THROUGH/THROUGH",
                   log::text("worker", address), log::text("path", path_));
      });
  if (!target) co_return std::move(target).error();
  Result<GrpcBlockWriter> writer = co_await GrpcBlockWriter::open(
      std::move(target->client), kUfsStreamBlockId, kUfsStreamSpaceToReserve, ufs_options_,
      kWriteRequestUfsFile, false);
  if (!writer) {
    forget_worker(target->worker, target->address, writer.error());
    co_return std::move(writer).error();
  }
  ufs_.reset();
  ufs_.emplace(UfsStream{.worker = std::move(target->worker),
                         .worker_address = std::move(target->address),
                         .writer = std::move(writer).value()});
  co_return Result<void>();
}

Result<void> KorvaneFileWriter::finish_close(Result<void> outcome) {
  close_outcome_ = outcome;
  return outcome;
}

asio::awaitable<Result<void>> KorvaneFileWriter::close() {
  bool expected = false;
  if (!completed_.compare_exchange_strong(expected, true)) {
    KLOG_WARN(kTarget, "close() called on already-completed file", log::text("path", path_));
    if (close_outcome_) co_return *close_outcome_;
    co_return SdkError::block_io("file was not completed");
  }
  EndGuard guard{end_abandoned_};
  Result<void> outcome = co_await close_impl();
  guard.finished = true;
  co_return finish_close(std::move(outcome));
}

asio::awaitable<Result<void>> KorvaneFileWriter::close_impl() {
  if (cancelled_.load()) co_return SdkError::block_io("file was not completed");
  if (failed_) {
    co_await cancel_cleanup();
    co_return SdkError::block_io(
        fmt::format("cannot complete file after a failed write: {}", failed_->to_string()));
  }
  if (ufs_) {
    UfsStream stream = std::move(*ufs_);
    ufs_.reset();
    // As a block's last flush: the worker may still be writing to the UFS.
    Result<std::int64_t> flushed =
        acknowledged_in_full(co_await stream.writer.flush(), stream.writer);
    if (!flushed) {
      KLOG_WARN(kTarget, "failed to flush UFS stream during close, cancelling",
                log::text("path", path_), log::display("error", flushed.error()));
      forget_failed_stream(stream.worker, stream.worker_address, flushed.error());
      stream.writer.cancel();
      co_await cancel_cleanup();
      co_return std::move(flushed).error();
    }
    worker_pool_->writes_acknowledged(stream.worker_address);
    Result<void> closed = co_await stream.writer.close();
    if (!closed) {
      KLOG_WARN(kTarget, "failed to close UFS stream during close, cancelling",
                log::text("path", path_), log::display("error", closed.error()));
      forget_failed_stream(stream.worker, stream.worker_address, closed.error());
      co_await cancel_cleanup();
      co_return closed;
    }
    ufs_closed_.exchange(true);
  }
  if (Result<void> last = co_await close_current_block(); !last) {
    KLOG_WARN(kTarget, "failed to close current block during file close, cancelling",
              log::text("path", path_), log::display("error", last.error()));
    co_await cancel_cleanup();
    co_return last;
  }

  std::optional<std::int64_t> ufs_length;
  if (bytes_written_ != 0 || plan_.writes_to_ufs) {
    ufs_length = static_cast<std::int64_t>(bytes_written_);
  }
  const OperationId operation{.most_significant_bits = big_endian_i64(operation_id_.data()),
                              .least_significant_bits = big_endian_i64(operation_id_.data() + 8)};
  MutationTrace trace;
  Result<void> completed = co_await master_->complete_file(path_, ufs_length, operation, &trace);
  if (!completed) {
    if (Result<void> done = co_await after_failed_completion(completed.error(), trace); !done) {
      co_return done;
    }
  }

  if (plan_.async_persist) {
    KLOG_DEBUG(kTarget, "scheduling async persistence for ASYNC_THROUGH", log::text("path", path_));
    Result<void> scheduled = co_await master_->schedule_async_persistence(path_, std::nullopt);
    if (!scheduled) {
      KLOG_WARN(kTarget,
                "failed to schedule async persistence — file is complete but may not persist to "
                "UFS",
                log::text("path", path_), log::display("error", scheduled.error()));
    }
  }
  KLOG_INFO(kTarget, "file write completed", log::text("path", path_),
            log::display("total_bytes", bytes_written_),
            log::display("cache_blocks", committed_blocks_.size()),
            log::display("ufs_stream", plan_.writes_to_ufs));
  invalidate_cached_info();
  co_return Result<void>();
}
#pragma GCC diagnostic pop

asio::awaitable<Result<void>> KorvaneFileWriter::after_failed_completion(
    const SdkError& error, const MutationTrace& trace) {
  // Whether the master holds the file, completed or not, decides; it also
  // keeps the delete off a path that names another file by now, or nothing.
  // The discard goes by this answer: nothing is sent between it and the
  // delete, so a second ask would only repeat it, and a completion landing
  // after it goes with the delete as one landing after any ask would.
  const FileAtPath found = co_await file_at_path(*master_, path_, file_id_of(*file_info_));
  if (found == FileAtPath::kOwnIncomplete) {
    if (ufs_closed_.load()) {
      KLOG_WARN(kTarget,
                "completeFile failed after UFS close succeeded; removing Korvane-only metadata "
                "entry (korvane_only=true, unchecked=true)",
                log::text("path", path_), log::display("error", error));
    } else {
      KLOG_WARN(kTarget, "completeFile failed; discarding the incomplete file",
                log::text("path", path_), log::display("error", error));
    }
  }
  // Otherwise the incomplete file would keep the path taken (AlreadyExists
  // to the next write, while exists() says false).
  const DiscardOutcome left = co_await discard_left_file(found);
  switch (left) {
    case DiscardOutcome::kCompleted:
      co_return completed_all_the_same(error, trace);
    case DiscardOutcome::kUnproven:
      co_return error.with_message(fmt::format(
          "{} (the master holds an incomplete file at {} that is not known to be this writer's; "
          "it is left as it is)",
          error.message(), path_));
    case DiscardOutcome::kGone:
    case DiscardOutcome::kUnasked:
    case DiscardOutcome::kLeft:
      break;
  }
  co_return error;
}

Result<void> KorvaneFileWriter::completed_all_the_same(const SdkError& error,
                                                       const MutationTrace& trace) const {
  if (trace.maybe_applied) {
    // An attempt whose answer was lost completed the file (maybe only while
    // the discard was asking), and the retry met a master that refused to
    // complete it again or could not answer: the file is done.
    KLOG_DEBUG(kTarget,
               "completeFile failed after an attempt whose answer was lost; file is complete",
               log::text("path", path_), log::display("error", error));
    return Result<void>();
  }
  return error.with_message(
      fmt::format("{} (the master holds {} completed all the same; it is left as it is)",
                  error.message(), path_));
}

asio::awaitable<DiscardOutcome> KorvaneFileWriter::discard_left_file(
    std::optional<FileAtPath> found) {
  const DiscardOutcome left = co_await discard_unless_completed(
      master_, path_, file_id_of(*file_info_), ufs_closed_.load(), kCloseDiscard, found);
  // Only a master that could not be asked or reached is worth asking again.
  file_left_ = left == DiscardOutcome::kUnasked || left == DiscardOutcome::kLeft;
  co_return left;
}

asio::awaitable<Result<void>> KorvaneFileWriter::cancel() {
  if (completed_.load()) {
    // A close that failed may have left the incomplete file at the path
    // (the master could not be asked, or not reached to delete it): this
    // cancel discards it the way that close would have.
    if (file_left_ && close_outcome_ && !*close_outcome_) {
      EndGuard guard{end_abandoned_};
      co_await discard_left_file();
      guard.finished = true;
      invalidate_cached_info();
    }
    co_return Result<void>();
  }
  if (cancelled_.exchange(true)) co_return Result<void>();
  EndGuard guard{end_abandoned_};
  co_await cancel_cleanup();
  guard.finished = true;
  invalidate_cached_info();
  KLOG_INFO(kTarget, "file write cancelled", log::text("path", path_),
            log::display("committed_blocks", committed_blocks_.size()));
  co_return Result<void>();
}

asio::awaitable<void> KorvaneFileWriter::cancel_cleanup() {
  if (ufs_) {
    ufs_->writer.cancel();
    ufs_.reset();
  }
  if (current_block_) {
    current_block_->writer.cancel();
    current_block_.reset();
  }
  file_left_ =
      co_await discard_incomplete_file(master_, path_, file_id_of(*file_info_), committed_blocks_,
                                       kCancelCleanup) != DiscardOutcome::kGone;
}

void KorvaneFileWriter::invalidate_cached_info() {
  if (services_.file_info_cache) services_.file_info_cache->invalidate(path_);
}

}  // namespace korvane
