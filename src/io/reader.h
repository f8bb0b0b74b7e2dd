#pragma once

// GrpcBlockReader: one byte range [offset, offset + length) of one block,
// read from one worker over its ReadBlock stream. The reader acknowledges the
// received offset on the stream's request side so that the worker keeps
// sending. Worker choice, connection and authentication are the caller's:
// every open takes a connected WorkerClient.
//
// Three kinds of open:
//
//   open           direct: the caller's read_chunk() takes responses off the
//                  stream itself. Acknowledges every non-empty chunk.
//   open_buffered  a drain task moves responses into a bounded queue
//                  (`buffer_messages` deep) ahead of the caller, and the open
//                  request asks the worker for read-ahead (`prefetch_window`).
//                  Acknowledges by the thresholds of BufferedReadSettings.
//   positioned_read  one call: the exact range with position_short set (no
//                  read-ahead, the worker ends the stream after the range),
//                  all bytes returned at once. Acknowledges every chunk.
//
// Contract of every kind:
//   - One owner, one operation at a time; the reader may move between threads
//     between operations. The drain task is the only concurrent activity and
//     touches nothing but its queue.
//   - Buffers are zero-copy: a chunk is the received gRPC slice, read_all()
//     gathers the chunks' slices without copying them; read_into() copies
//     each chunk once, into the caller's buffer, as it arrives.
//   - End of the range: read_chunk() returns nullopt once `received` reaches
//     `length` (without touching the stream), and also when the stream ends
//     earlier; only read_all() turns an early end into an error. A reader
//     that met an early end or an error is no longer usable(): drop it (a
//     buffered reader's next read_chunk() would report the drain-task error).
//   - A worker that sends more than asked: read_chunk() returns the chunk
//     whole (the next call returns nullopt); consumers keep only
//     requested_part() of it (a zero-copy slice, WARN "worker sent more bytes
//     than requested; extra bytes ignored"). read_all() and skip() do so.
//   - Stalls: one wait for the next message lasts at most the channel's
//     request time-out (the configured request_timeout; a client without one
//     waits as long as the caller lets it), or the open's stall bound when
//     that is shorter (the readers of files pass read_stall_timeout, 30 s by
//     default, so that a silent worker counts as gone; 0 sets no bound);
//     past it read_chunk fails with
//     Grpc DEADLINE_EXCEEDED "no data from the worker within {ms}ms for
//     block_id={id} ({r} of {l} bytes received)" and the reader is spent.
//   - Cancellation: every wait (read_chunk, read_all, skip, the opens) is
//     cancellable. A chunk not yet taken stays queued in a buffered reader;
//     the position is then unknown to the caller, who should drop the reader.
//   - Dropping: never waits. Before the end of the range it cancels the
//     drain task and the call (no more acknowledgements). After the whole
//     range arrived it ends the request stream and leaves the call up to one
//     second to end by itself (a direct reader's call lingers in the call
//     layer, a buffered reader's drain goes on in a detached task), so that
//     the worker gets the last acknowledgement instead of a cancellation.
//
// Metrics: Client.BytesReadLocal += n per non-empty chunk read_chunk()
// returns. Client.BlocksReadInProgress goes up by one when a stream of any
// kind has opened and down by one (compare-and-swap, never below 0) when that
// reader reaches the end of its data, fails or is dropped, whichever comes
// first. Client.BlocksReadTotal += 1 when read_all() or read_into() reaches
// the end of the data, short or not.
//
// Faults, by what read_chunk() and read_all() (read_into() alike) return:
//   - the stream ends with a status: SdkError::from_status of it (a buffered
//     reader's drain task converts it); read_all drops what it gathered.
//   - the stream ends before `length`, direct: read_chunk returns nullopt
//     with DEBUG "stream ended before all expected data received"; read_all
//     fails with Internal "short positioned read on block {id}: received {r}
//     of {l} bytes (server half-closed early)" (Client.BlocksReadTotal has
//     still gone up).
//   - the same, buffered: nullopt with DEBUG "buffered stream reached clean
//     EOF"; the next read_chunk fails with Internal "read stream drain task
//     ended unexpectedly on block {id} ({r} of {l} bytes received)".
//   - more bytes than `length`: read_chunk returns the chunk whole; read_all
//     keeps `length` bytes, with the WARN above.
//   - no message within the request time-out: Grpc DEADLINE_EXCEEDED (above).
//   - empty frames: skipped with TRACE; no counter, no acknowledgement.
//
// Log events use the target `korvane_sdk::io::reader`.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "client/worker.h"
#include "config/duration.h"
#include "config/korvane_config.h"
#include "error.h"
#include "korvane/block.pb.h"
#include "rpc/chunk_codec.h"

namespace korvane {

// When a reader acknowledges: after `bytes_threshold` bytes or
// `chunks_threshold` non-empty chunks since the last acknowledgement, and
// always after the chunk that completes the range. An acknowledgement that
// could not be queued keeps the counts, so the next chunk tries again with
// the larger offset.
class AckSchedule {
 public:
  AckSchedule(std::int64_t bytes_threshold, std::uint32_t chunks_threshold)
      : bytes_threshold_(bytes_threshold), chunks_threshold_(chunks_threshold) {}

  // Counts one non-empty chunk of n bytes; true when an acknowledgement is
  // due now. `complete`: the chunk reached the end of the range.
  bool on_chunk(std::int64_t n, bool complete) {
    bytes_since_ack_ += n;
    ++chunks_since_ack_;
    return complete || bytes_since_ack_ >= bytes_threshold_ ||
           chunks_since_ack_ >= chunks_threshold_;
  }
  // The due acknowledgement was queued.
  void acknowledged() {
    bytes_since_ack_ = 0;
    chunks_since_ack_ = 0;
  }

  std::int64_t bytes_since_ack() const { return bytes_since_ack_; }
  std::uint32_t chunks_since_ack() const { return chunks_since_ack_; }

 private:
  std::int64_t bytes_threshold_;
  std::uint32_t chunks_threshold_;
  std::int64_t bytes_since_ack_ = 0;
  std::uint32_t chunks_since_ack_ = 0;
};

// How a buffered reader runs ahead of its consumer.
struct BufferedReadSettings {
  // Response messages the drain task queues before it stops reading the
  // stream: more smooths out a bursty consumer at the cost of memory (one
  // chunk each).
  std::size_t buffer_messages = 16;
  // Acknowledge after this many bytes (0: the chunk rule alone decides).
  // Larger values send fewer requests but let the worker run dry sooner.
  std::int64_t ack_bytes_threshold = 0;
  // Chunks the worker may read ahead of the acknowledged offset.
  std::uint32_t prefetch_window = 8;
  // Acknowledge after this many chunks (at least 1).
  std::uint32_t ack_chunks_threshold = 1;
  // The longest wait for the next message when shorter than the request
  // time-out (see Stalls); none or 0: the request time-out alone.
  std::optional<Duration> stall_bound;

  // The configuration's read_* fields, clamped: buffer_messages and
  // ack_chunks_threshold at least 1, ack_bytes_threshold at least 0; the
  // stall bound is read_stall_timeout.
  static BufferedReadSettings from_config(const KorvaneConfig& config);
};

// What skip() did: how many bytes of the range it consumed (less than asked
// only at the end of the data) and the rest of the last chunk, inside the
// range, for the caller to serve next.
struct SkipOutcome {
  std::uint64_t skipped = 0;
  rpc::SliceBytes surplus;
};

class GrpcBlockReader {
 public:
  // Each open takes its own copy of the client (it shares the connection),
  // as the operation runs later than the call. Checks, in this order, before
  // anything is sent: chunk_size <= 0 gives
  // InvalidArgument "chunk size must be positive"; offset < 0 or length < 0
  // gives InvalidArgument "invalid read range: offset {o}, length {l}". A
  // failure of WorkerClient::read_block is returned unchanged (no metric, no
  // event of this reader). DEBUG "opened GrpcBlockReader" (block_id, offset,
  // length).
  static boost::asio::awaitable<Result<GrpcBlockReader>> open(
      WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
      std::int64_t chunk_size,
      std::optional<pb::block::UfsBlockReadOptions> ufs_options = std::nullopt,
      std::optional<Duration> stall_bound = std::nullopt);

  // As open(), with read-ahead; starts the drain task. DEBUG "opened
  // GrpcBlockReader (sequential, buffered)" (block_id, offset, length,
  // prefetch_window, buffer_messages). A buffer_messages of 0 counts as 1.
  static boost::asio::awaitable<Result<GrpcBlockReader>> open_buffered(
      WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
      std::int64_t chunk_size, std::optional<pb::block::UfsBlockReadOptions> ufs_options,
      BufferedReadSettings settings);

  // The exact range in one call (position_short), the same checks as open();
  // a first request that cannot be queued is BlockIo "failed to send initial
  // positioned ReadRequest"; DEBUG "positioned_read: opened position_short
  // stream"; then read_all().
  // The reader it builds is dropped before the call returns.
  static boost::asio::awaitable<Result<rpc::SliceBytes>> positioned_read(
      WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
      std::int64_t chunk_size,
      std::optional<pb::block::UfsBlockReadOptions> ufs_options = std::nullopt,
      std::optional<Duration> stall_bound = std::nullopt);

  // A moved-from reader may only be destroyed or assigned to.
  // positioned_read() with read_into(): the range lands in `dst`, which must
  // hold `length` bytes.
  static boost::asio::awaitable<Result<std::size_t>> positioned_read_into(
      WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
      std::int64_t chunk_size, std::span<std::byte> dst,
      std::optional<pb::block::UfsBlockReadOptions> ufs_options = std::nullopt,
      std::optional<Duration> stall_bound = std::nullopt);

  GrpcBlockReader(GrpcBlockReader&&) noexcept;
  GrpcBlockReader& operator=(GrpcBlockReader&&) noexcept;
  GrpcBlockReader(const GrpcBlockReader&) = delete;
  GrpcBlockReader& operator=(const GrpcBlockReader&) = delete;
  ~GrpcBlockReader();

  // The next non-empty chunk, whole; nullopt at the end of the data (see the
  // contract above). TRACE "received chunk" (block_id, chunk_len,
  // total_received) per chunk, TRACE "received empty data frame, awaiting
  // next chunk" (block_id, bytes_received, expected) per empty frame. An
  // acknowledgement that finds the request side closed logs WARN "ACK channel
  // closed (read may be complete)" (block_id) and never fails the read.
  boost::asio::awaitable<Result<std::optional<rpc::SliceBytes>>> read_chunk();

  // Every remaining byte of the range as one buffer (the chunks' slices,
  // not copied); meant for direct readers. Errors as in the table above.
  boost::asio::awaitable<Result<rpc::SliceBytes>> read_all();

  // As read_all(), but each chunk is copied straight into `dst` as it
  // arrives (while it is still in the cache), for a caller that owns the
  // final destination, such as a whole-file buffer. Returns the bytes
  // written (the rest of the range). `dst` must hold the rest of the range,
  // else InvalidArgument "destination of {n} bytes cannot hold the {m} bytes
  // left in the range" before anything is read. On an error the bytes
  // already in `dst` are unspecified.
  boost::asio::awaitable<Result<std::size_t>> read_into(std::span<std::byte> dst);

  // Reads and drops n bytes of the range (a short forward move that keeps
  // the stream). Errors are read_chunk()'s. After an error or an early end
  // the reader is no longer usable(), and its owner drops it so that the
  // next read opens a new stream at the position.
  boost::asio::awaitable<Result<SkipOutcome>> skip(std::uint64_t n);

  // The part of `chunk`, the chunk read_chunk() just returned, that lies
  // inside the requested range: the chunk itself, or a zero-copy prefix of
  // it with WARN "worker sent more bytes than requested; extra bytes
  // ignored" (block_id, length, received).
  rpc::SliceBytes requested_part(rpc::SliceBytes chunk) const;

  std::int64_t block_id() const;
  std::int64_t offset() const;
  std::int64_t length() const;
  // Data bytes received so far (may exceed length() with an oversize chunk).
  std::int64_t received() const;
  // Whether the reader can still deliver the rest of its range: false after
  // an error or an early end of the stream.
  bool usable() const;
  // Whether the whole range has arrived.
  bool complete() const { return received() >= length(); }

 private:
  struct State;
  explicit GrpcBlockReader(std::unique_ptr<State> state);

  // Reads to the end of the data, handing each chunk's requested part to
  // `sink`; counts the block read and reports a short one.
  boost::asio::awaitable<Result<void>> read_to_end(
      const std::function<void(rpc::SliceBytes)>& sink);
  static GrpcBlockReader direct_reader(ReadBlockStream stream, const WorkerClient& client,
                                       std::int64_t block_id, std::int64_t offset,
                                       std::int64_t length, std::optional<Duration> stall_bound);
  static boost::asio::awaitable<Result<GrpcBlockReader>> open_positioned(
      WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
      std::int64_t chunk_size, std::optional<pb::block::UfsBlockReadOptions> ufs_options,
      std::optional<Duration> stall_bound);

  std::unique_ptr<State> state_;
};

}  // namespace korvane
