#pragma once

// KorvaneFileWriter: writes one new file. create() registers it with the
// master (CreateFile); write() appends bytes to cache blocks on workers, to
// one UFS stream that a worker writes into the under-file-system, or to both,
// as the write type says; close() completes the file (CompleteFile) and
// cancel() abandons it and removes what was written.
//
// Holders: the writer holds its IoServices (and through them the
// FileSystemContext, so the context outlives every writer), its own copy of a picked MasterClient
// and of the configuration, and its streams. Block ids and block placement are the client's own:
// block n of a file has the id (file_id & ~0xFFFFFF) | n, and goes to the worker the writer's
// WorkerSnapshot routes it to (taken from the context's router at the first non-empty write; its
// failed-worker marks reach no one else). The master is not asked for blocks.
//
// Write types (from the caller's CreateFile options, else the configured
// default):
//   MUST_CACHE, TRY_CACHE, none   cache blocks only
//   CACHE_THROUGH                 cache blocks and the UFS stream (cache first)
//   THROUGH                       the UFS stream only
//   ASYNC_THROUGH                 cache blocks; close() schedules persistence
// The UFS stream is opened on a random worker that is not marked failed (any
// worker when all are), with UfsCreateOptions copied from the FileInfo that
// CreateFile returned (ufs_path, owner, group, mode, mount_id).
//
// Chunking: a cache block receives chunks of exactly the chunk size except
// its last, which holds the rest of the block; fewer than one chunk of bytes
// may wait in the open block until a later write or close (write_file's one
// write sends them at once: nothing follows it). A write trial's block (below)
// is the one exception: what waits in it at the end of its first write goes
// out then as a shorter chunk. The UFS stream
// gets each write's data in chunks of at most the chunk size, nothing held
// back. A block is flushed and closed as soon as it is full.
//
// Sizes, read again at every non-empty write, refused with InvalidArgument
// (the configuration's own were validated by create already; a master
// record may still carry a block size of 0):
//   "block size must be positive"   (FileInfo's block size, else the config's)
//   "chunk size must be positive"
//   "file exceeds 16777216 blocks"  (the block index would not fit 24 bits)
//
// write(data), in order:
//   1. completed or cancelled: BlockIo "cannot write to a completed or
//      cancelled file";
//   2. a previous write failed: that same error, again;
//   3. empty data: success, nothing else happens;
//   4. the sizes above; first write: the router's worker list, empty:
//      NoWorkerAvailable "no workers available for writing";
//   5. the cache part, then the UFS part; errors come unchanged from routing
//      (block/snapshot.h), the worker pool and GrpcBlockWriter. A worker that
//      stops reading holds the write back once its stream's request queue is
//      full, and fails it at the write bound (io/writer.h).
// A new stream (each block, the UFS stream) routes around the workers the
// pool remembers as silent for writes (the snapshot follows that memory, so
// a worker whose silence ends is chosen again at once); routed to one all
// the same (no other worker can take it), it first has the pool hear from
// that worker, within the write bound, else fails with the remembered
// error. A worker silent for writes that answers again gets one new cache
// block at a time as a trial. Its verdict comes before the write that first
// put bytes in the block returns, however slowly the block fills: unless the
// block closed within that write (its own flush gave the verdict), what
// waits in it goes out as a chunk and the stream is flushed, within the flush's
// bound (one extra flush, on trial blocks only; write_file's one write leaves
// it to the close that follows). An acknowledged flush on a worker (any
// stream's) ends its write silence and the block holds the trial no more; a
// trial block whose write or flush fails renews the silence and fails that
// write (the block is cancelled), and one whose connect failed gives
// the trial back without a verdict (client/silent_workers.h). One whose
// connect fails, nothing of it sent yet, goes to the next worker routed,
// once (connect_new_stream). Bytes once sent never move.
// Any failure at steps 4-5, or a write abandoned by its caller (BlockIo "a
// write was abandoned before it finished"), makes the writer failed for good: bytes already sent
// are not rolled back, and the owner can only cancel the writer or drop it. A failed cache write
// cancels the open block (never listed for RemoveBlocks) and marks its worker failed in the
// snapshot and drops its pooled clients; a failed UFS send does the same for the UFS stream. A
// block whose close fails is recorded, so that clean-up removes it.
//
// close(), in order:
//   1. a second close: WARN "close() called on already-completed file", and
//      the first close's failure, or BlockIo "file was not completed" when
//      the first close was abandoned or the writer had been cancelled, or
//      success when the first succeeded;
//   2. after cancel: BlockIo "file was not completed";
//   3. after a failed write: the cancel clean-up, then BlockIo "cannot
//      complete file after a failed write: <that error>"; no CompleteFile;
//   4. the UFS stream: flush, close; the last block: its pending bytes, flush,
//      close. Each flush waits at most the write bound plus the time the
//      worker needs to store what it has not acknowledged, counting no more
//      than can still be in flight (the request queue and the transport's
//      window) however long the stream (io/writer.h; Grpc DEADLINE_EXCEEDED
//      past it), each close at most the write bound (past it: BlockIo
//      "WriteBlock did not finish within 30s for block_id=N"). A flush
//      acknowledged short of or beyond the bytes the stream carried fails as BlockIo
//      "worker acknowledged A of N bytes for block_id=ID". A failure runs
//      the cancel clean-up and is returned; a block whose close failed is
//      among the blocks removed;
//   5. CompleteFile(path, ufs_length = bytes written when not 0 or with a UFS
//      stream, the operation id). On its failure GetStatus of the path
//      decides: the writer's own file completed all the same is success when
//      an earlier attempt's answer was lost, else the error says so ("(the
//      master holds <path> completed all the same; it is left as it is)");
//      the writer's own incomplete file (its file id on both sides) is
//      discarded at once: the unchecked delete of the file (its entry only,
//      Korvane only, once the UFS stream had closed), sent only because
//      that GetStatus named it with the writer's id and not completed, with
//      no other master call between the two. No RemoveBlocks: a lost
//      CompleteFile that the master applies late would find a file without
//      its blocks, and the master drops a deleted file's blocks itself. A
//      completion landing after that GetStatus goes with the delete, so the
//      path holds the whole file or nothing. An incomplete file not known to
//      be the writer's (no file id on one side) is left, the error saying
//      "(the master holds an incomplete file at <path> that is not known to
//      be this writer's; it is left as it is)"; another file, nothing, or no
//      answer: left. The failure is returned;
//   6. ASYNC_THROUGH: ScheduleAsyncPersistence; its failure is only a WARN;
//   7. INFO "file write completed"; the path leaves the FileInfo cache.
// close() decides the writer's fate on its first call, whatever the outcome:
// later closes never succeed unless the first did.
//
// cancel(): always succeeds. Does nothing after close() or a first cancel();
// otherwise the cancel clean-up (cancel the UFS stream and the open block,
// RemoveBlocks of the recorded blocks, then an unchecked delete of the
// incomplete file, which frees the path for a new write; each failure only a
// WARN), the path leaves the FileInfo cache, INFO "file write cancelled".
// The delete is skipped when GetStatus says the path holds nothing or another
// file (the writer's file was deleted and the path written anew). After a
// failed close whose discard could not ask or reach the master, cancel()
// discards the file as that close would have (step 5).
//
// Every delete of these discards goes by path (the master has no delete by
// file id): the GetStatus just before it keeps it off a path that names
// another file, but a delete held up at the master while another writer
// deletes and recreates the path can still remove that writer's file.
//
// Destruction without close() or cancel(): WARN "KorvaneFileWriter dropped
// without close()/cancel() — performing best-effort cleanup"; the streams are
// cancelled on the spot (that never waits), and the master calls of the
// clean-up (RemoveBlocks when blocks were recorded, the delete of the file,
// with "Drop cleanup: ..." warnings) run as a detached task on the shared
// runtime, whichever thread drops the writer (a Python thread included). The
// task holds the context until its last master call ends. Destruction never
// waits. A close() or cancel() abandoned before it finished (its caller
// cancelled or interrupted) is finished the same way at destruction (WARN
// "KorvaneFileWriter close()/cancel() abandoned before it finished —
// performing best-effort cleanup"), so that the incomplete file does not keep
// its path; after an abandoned close (its CompleteFile may take
// effect at any time) the task discards the file as a failed CompleteFile does (step 5): GetStatus,
// then the delete only while the master names the writer's own file not completed, no RemoveBlocks,
// and once the UFS stream had closed the file's entry only (korvane_only): the persisted UFS file
// stays. An incomplete file not known to be the writer's is left with WARN "Drop cleanup: the
// incomplete file at the path is not known to be this writer's — it is left, and its path stays
// taken until it is deleted" {path}; when GetStatus fails (the master unreachable, say) the file
// is left too, with WARN "Drop cleanup: could not ask the master about the incomplete file — it
// is left, and its path stays taken until it is deleted" {path}. Nothing retries either later.
//
// Concurrency: one operation at a time, from one owner; an operation must end
// (or be abandoned) before the writer is destroyed. The data given to write()
// must stay alive until the operation ends.
//
// Metrics: Client.BytesWrittenLocal += the data length when the cache part of
// a write starts; Client.BytesWrittenUfs += the data length once all of it
// went out on the UFS stream. In-progress gauges belong to GrpcBlockWriter.
//
// Log target: korvane_sdk::io::file_writer.

#include <array>
#include <atomic>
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

#include "block/layout.h"
#include "block/router.h"
#include "block/snapshot.h"
#include "client/master_requests.h"
#include "config/korvane_config.h"
#include "error.h"
#include "io/services.h"
#include "io/writer.h"
#include "korvane/block.pb.h"
#include "korvane/file.pb.h"

namespace korvane {

class FileSystemContext;
class MasterClient;
struct MutationTrace;
// What the master holds at a writer's path, and what a discard left there
// (io/file_writer.cc).
enum class FileAtPath;
enum class DiscardOutcome;
class WorkerClientPool;

// The CreateFile options the writer sends, from the caller's: block size (the
// caller's unless absent or 0, else the configured one), recursive (true
// unless the caller says), mode (7/5/5 unless the caller gives one), write
// type (the caller's; without caller options the configured default), and the
// caller's common options and fields 6 and 7 as given.
pb::file::CreateFilePOptions writer_create_options(
    const KorvaneConfig& config, const std::optional<pb::file::CreateFilePOptions>& options);

// Where a write type sends the data.
struct WritePlan {
  bool writes_to_cache = true;
  bool writes_to_ufs = false;
  bool async_persist = false;
};
// The wire value 1..5; anything else (none included) writes to cache only.
WritePlan write_plan(std::optional<std::int32_t> write_type);

// The UFS stream's create options, copied from the FileInfo field by field
// when present.
pb::block::UfsCreateOptions ufs_create_options(const pb::file::FileInfo& info);

class KorvaneFileWriter {
  struct Private {
    explicit Private() = default;
  };

 public:
  // First the configuration's sizes (KorvaneConfig::validate_sizes: its
  // Config error, and nothing is sent). Then CreateFile on a picked master
  // client; its error unchanged, no writer. DEBUG "file created on Master
  // (via context)" {path, file_id}; the path leaves the FileInfo cache.
  static boost::asio::awaitable<Result<std::unique_ptr<KorvaneFileWriter>>> create(
      IoServices services, std::string path,
      std::optional<pb::file::CreateFilePOptions> options = std::nullopt);
  // The same on a context's services (defined with the context).
  static boost::asio::awaitable<Result<std::unique_ptr<KorvaneFileWriter>>> create(
      std::shared_ptr<FileSystemContext> context, std::string path,
      std::optional<pb::file::CreateFilePOptions> options = std::nullopt);

  // Create, write `data`, close: the file's length. A failed write cancels
  // the writer (the file is gone before the error returns, so the path can be
  // written again at once); a failed close returns its error.
  static boost::asio::awaitable<Result<std::uint64_t>> write_file(
      IoServices services, std::string path, std::span<const std::byte> data,
      std::optional<pb::file::CreateFilePOptions> options = std::nullopt);
  static boost::asio::awaitable<Result<std::uint64_t>> write_file(
      std::shared_ptr<FileSystemContext> context, std::string path, std::span<const std::byte> data,
      std::optional<pb::file::CreateFilePOptions> options = std::nullopt);
  boost::asio::awaitable<Result<void>> write(std::span<const std::byte> data);
  boost::asio::awaitable<Result<void>> close();
  // Always succeeds (clean-up failures are WARN events only).
  boost::asio::awaitable<Result<void>> cancel();

  ~KorvaneFileWriter();
  KorvaneFileWriter(const KorvaneFileWriter&) = delete;
  KorvaneFileWriter& operator=(const KorvaneFileWriter&) = delete;

  const std::string& path() const { return path_; }
  const pb::file::FileInfo& file_info() const { return *file_info_; }
  const WritePlan& plan() const { return plan_; }
  // The file length as CompleteFile reports it: the UFS stream's bytes, or
  // the bytes of the cache blocks closed so far.
  std::uint64_t bytes_written() const { return bytes_written_; }
  // Ids of the blocks whose close was attempted, in order.
  const std::vector<std::int64_t>& committed_blocks() const { return committed_blocks_; }
  // CompleteFile's operation id (a random version-4 UUID).
  const std::array<std::uint8_t, 16>& operation_id() const { return operation_id_; }
  bool completed() const { return completed_.load(); }
  bool cancelled() const { return cancelled_.load(); }

  // Only create() builds a writer (the key is private).
  KorvaneFileWriter(Private, IoServices services, std::shared_ptr<MasterClient> master,
                    std::string path, std::shared_ptr<const pb::file::FileInfo> file_info,
                    WritePlan plan);

 private:
  // The block being filled.
  struct OpenCacheBlock {
    WorkerNetAddress worker;
    std::string worker_address;  // "host:port"
    std::vector<std::byte> pending;
    GrpcBlockWriter writer;
    std::int64_t block_id = 0;
    std::uint64_t capacity = 0;
    std::uint64_t bytes_in_block = 0;
    // Held when the block went to a worker silent for writes as its trial.
    std::optional<WriteTrial> trial;
  };
  // The UFS stream and its worker.
  struct UfsStream {
    WorkerNetAddress worker;
    std::string worker_address;
    GrpcBlockWriter writer;
  };

  struct Sizes {
    std::uint64_t block_size = 0;
    std::uint64_t chunk_size = 0;
  };
  Result<Sizes> sizes() const;

  // `last`: write_file's one write, the last data the file gets, so nothing
  // is kept back for a later write (the tail of a block goes out at once,
  // copied once into its slice, instead of waiting in `pending`).
  boost::asio::awaitable<Result<void>> write_checked(std::span<const std::byte> data, bool last);
  boost::asio::awaitable<Result<void>> write_impl(std::span<const std::byte> data, bool last);
  boost::asio::awaitable<Result<void>> write_cache(std::span<const std::byte> data, Sizes sizes,
                                                   bool last);
  boost::asio::awaitable<Result<void>> write_ufs(std::span<const std::byte> data, Sizes sizes);
  boost::asio::awaitable<Result<void>> open_cache_block(Sizes sizes);
  boost::asio::awaitable<Result<void>> open_ufs_stream();
  // A worker for a new stream (`block_id`, or the UFS stream's -1) and a
  // client of it: `choose` routes on the snapshot, in which the workers the
  // pool remembers as silent for writes count as failed (a silent one chosen
  // all the same is heard from first: WorkerClientPool::acquire_for), but a
  // cache block may go instead to one whose write trial waits, holding the
  // trial; `announce` tells where the stream goes before each connect. A connect that fails has
  // sent nothing: its worker is forgotten and the stream goes to the next worker chosen, once,
  // unless that is the same one (WARN "worker connect failed for a new stream, trying another
  // worker" {block_id, worker, error}). Errors: the routing's, or the last connect's.
  struct StreamTarget {
    WorkerNetAddress worker;
    std::string address;
    WorkerClient client;
    std::optional<WriteTrial> trial;
  };
  // `trial`: the stream may go to a worker silent for writes whose trial
  // waits for a stream, instead of the one chosen.
  boost::asio::awaitable<Result<StreamTarget>> connect_new_stream(
      std::int64_t block_id, const std::function<Result<WorkerInfo>()>& choose,
      const std::function<void(const std::string& address)>& announce, bool trial = false);
  // A worker of the snapshot whose write trial waits, with the trial taken.
  std::optional<std::pair<WorkerInfo, WriteTrial>> take_write_trial();
  // Sends one chunk of the open block; a failure abandons the block.
  boost::asio::awaitable<Result<void>> send_block_chunk(std::span<const std::byte> chunk);
  // Flushes the block's stream and waits for the whole of what it carried to
  // be acknowledged (the flush's bound and allowance: io/writer.h).
  // Acknowledged: the worker's writes are heard again (writes_acknowledged),
  // and a trial the block held has had its verdict and is let go of. Failed
  // (WARN `failed_text`): the worker judged by the error's kind, a trial the
  // block held failed, the stream cancelled; the caller drops the block.
  boost::asio::awaitable<Result<std::int64_t>> flush_block(OpenCacheBlock& block,
                                                           std::string_view failed_text);
  // The open block holds a write trial: what waits in it goes out as a
  // (short) chunk and the stream is flushed for the verdict. A failure drops
  // the block.
  boost::asio::awaitable<Result<void>> settle_trial();
  boost::asio::awaitable<Result<void>> close_current_block();
  SdkError handle_cache_write_failure(SdkError error);
  // A connect, a stream open or a chunk failed with `error`: the worker did
  // not take the block, whatever the error says, and is marked failed in
  // the snapshot and its pooled clients dropped (its silence remembered for
  // `direction` when it was silent; io/worker_health.h, Blame::kWorker).
  void forget_worker(const WorkerNetAddress& worker, const std::string& address,
                     const SdkError& error, WorkerDirection direction = WorkerDirection::kWrite);
  // After a stream's last chunk, flush or close failed with `error`: judged
  // by its kind (io/worker_health.h). A worker that went away is forgotten as
  // after a failed chunk (a restarted worker no longer knows the
  // connection's session, so its channel, which gRPC would reconnect, must
  // not serve the next write); a stream the worker cancelled or a refused
  // session drops only the connection.
  void forget_failed_stream(const WorkerNetAddress& worker, const std::string& address,
                            const SdkError& error);

  boost::asio::awaitable<Result<void>> close_impl();
  // CompleteFile failed with `error`: success when the master shows that a
  // lost attempt completed the file; else `error` (saying so when the file
  // is complete all the same), the writer's incomplete file discarded.
  boost::asio::awaitable<Result<void>> after_failed_completion(const SdkError& error,
                                                               const MutationTrace& trace);
  // The writer's own file turned out completed after CompleteFile failed
  // with `error`: success when an attempt's answer was lost (`trace`), else
  // the error saying the file is complete and left as it is.
  Result<void> completed_all_the_same(const SdkError& error, const MutationTrace& trace) const;
  boost::asio::awaitable<void> cancel_cleanup();
  // After a failed close: discards the writer's own incomplete file (the
  // master asked just before the delete; `found`, the close's own ask just
  // made, with nothing sent since, stands for it), and records in file_left_
  // whether the master could not be asked or reached.
  boost::asio::awaitable<DiscardOutcome> discard_left_file(
      std::optional<FileAtPath> found = std::nullopt);
  // Keeps the first close's outcome for the closes after it.
  Result<void> finish_close(Result<void> outcome);
  void invalidate_cached_info();

  IoServices services_;
  std::shared_ptr<MasterClient> master_;
  std::shared_ptr<WorkerClientPool> worker_pool_;
  std::string path_;
  std::shared_ptr<const pb::file::FileInfo> file_info_;
  WritePlan plan_;
  std::optional<pb::block::UfsCreateOptions> ufs_options_;
  std::optional<WorkerSnapshot> snapshot_;
  bool snapshot_pending_ = true;

  std::vector<std::int64_t> committed_blocks_;
  std::optional<OpenCacheBlock> current_block_;
  std::optional<UfsStream> ufs_;
  std::uint64_t bytes_written_ = 0;
  std::array<std::uint8_t, 16> operation_id_{};

  // The error of the first failed write; every later write returns it.
  std::optional<SdkError> failed_;
  // The first close's outcome; absent while it runs or when it was abandoned.
  std::optional<Result<void>> close_outcome_;
  // A close() or cancel() whose caller gave up before it finished: the
  // destruction runs the clean-up of a dropped writer instead.
  bool end_abandoned_ = false;
  // A failed close could not discard the writer's incomplete file (the
  // master could not be asked or reached): a later cancel() tries again.
  bool file_left_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> completed_{false};
  std::atomic<bool> ufs_closed_{false};
};

}  // namespace korvane
