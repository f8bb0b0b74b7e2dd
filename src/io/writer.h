#pragma once

// GrpcBlockWriter: one stream of data to one worker over its WriteBlock call:
// one cache block (request type 0, the block's id) or a file's UFS stream
// (request type 1, block id -1). The WriteBlockHandle (client/worker.h) owns
// the call; the writer is that handle plus its own bookkeeping. Worker choice, connection and
// authentication are the caller's.
//
// Contract:
//   - Calling order: open, any sequence of write_chunk and flush, then close
//     or cancel. One owner, one operation at a time.
//   - Back-pressure: write_chunk and flush wait while 32 requests are queued
//     ahead of the network, holding the caller to the worker's pace (with
//     1 MiB chunks up to 32 MiB wait in the queue, plus what HTTP/2 flow
//     control lets gRPC hold). Each wait on the worker (for room in the
//     queue, for a flush's answer) is bounded by the client's write bound
//     (write_stall_timeout, 30 s, never past the request time-out), so a
//     worker that stops reading, or stops altogether, fails the write that
//     cannot proceed; cancelling the caller drops the request that waits.
//     A flush's answer gets more: the worker acknowledges only once it has
//     stored everything it took since its last acknowledgement (for a UFS
//     stream the UFS write too), so a slow worker is not a silent one. What
//     it can still have to store when the flush arrives is only what was in
//     flight: the request queue full of chunks and what HTTP/2 flow control
//     lets the stream carry besides (kFlushTransportWindow); it took the
//     rest at the pace it stores. The wait is the write bound plus the time
//     the unacknowledged bytes, at most those in flight, take at
//     kFlushFloorRate, never past the request time-out (flush_wait). A
//     stream flushed only at its end (a file's UFS stream, however long)
//     so waits no longer than one whose queue and window were just full.
//   - Buffers: a grpc::Slice chunk goes out without a copy; a span is copied
//     once into a new slice.
//   - flush() waits for the worker's acknowledgement: exactly one response
//     per flush.
//   - close() ends the request stream (the worker commits on the clean end)
//     and drains the last responses, within one write bound, as every other
//     wait on the worker; past it the call is aborted and close fails.
//     close() and cancel() end the writer: later writes and flushes fail with the "already
//     closed" texts; a second close() returns the first one's result; close() after cancel()
//     returns Internal "WriteBlock for block_id=<id> was cancelled"; cancel() after either does
//     nothing.
//   - cancel() aborts the call without waiting; the worker commits nothing.
//   - Dropping an open writer aborts the call (the handle's DEBUG event).
//   - Cancelling close() (its caller abandoned) aborts the call and still
//     ends the writer (the gauge comes down); a later close() returns
//     Internal "WriteBlock for block_id=<id> was abandoned while closing".
//
// Faults (a failed write_chunk or flush leaves the writer open; the caller
// cancels it), ids in decimal:
//   - write_chunk after close/cancel: BlockIo "write channel already closed
//     for block_id={id}".
//   - flush after close/cancel: BlockIo "flush channel already closed for
//     block_id={id}"; the responses end before an answer: BlockIo "stream
//     ended before flush ack for block_id={id}".
//   - the call has ended when write_chunk or flush sends: the call's own
//     outcome, whichever side noticed the end first. The responses still
//     queued are read (and dropped) up to the call's status or end, at most
//     the write bound: a status gives the Grpc error below, and every later
//     refused send gives it again; a clean end (or no word within the bound)
//     BlockIo
//     "write channel closed for block_id={id}" or "flush channel closed for
//     block_id={id}".
//   - flush, close, or a send to an ended call meets a status from the
//     worker: Grpc "WriteBlock server error for block_id={id}: {status}"
//     (the status kept); close() returns it as well.
//   - a wait on the worker passes its bound: Grpc with status
//     DEADLINE_EXCEEDED, "[Deadline expired before operation could complete]
//     the worker took no data within {ms}ms for block_id={id} ({bytes_written}
//     bytes accepted)" (a send, at the write bound; the request is dropped),
//     or "[...] no flush acknowledgement within {ms}ms for block_id={id}"
//     (the write bound), followed by " (and {extra}ms more for the {bytes}
//     bytes it had not acknowledged)" when the unacknowledged bytes added to
//     the wait; {bytes} is what the allowance counted: the unacknowledged
//     bytes, at most those that can be in flight.
//   - close: not finished within the write bound: BlockIo "WriteBlock did
//     not finish within {bound} for block_id={id}", the bound as "3s", or
//     as "300ms" when not whole seconds.
//
// Metrics: Client.BlocksWrittenInProgress up by one when open succeeds, down
// by one (compare-and-swap, never below 0) when the writer ends, however it
// ends (close, failed close, cancel, drop); Client.BlocksWrittenTotal += 1
// per successful close.
//
// Log events use the target `korvane_sdk::io::writer` (the handle's own
// events keep `korvane_sdk::client::worker`).

#include <grpcpp/support/slice.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "client/worker.h"
#include "config/duration.h"
#include "error.h"
#include "io/in_progress.h"
#include "korvane/block.pb.h"

namespace korvane {

// WriteCommand request types.
inline constexpr std::int32_t kWriteRequestBlock = 0;
inline constexpr std::int32_t kWriteRequestUfsFile = 1;
// The id and reservation of a UFS stream.
inline constexpr std::int64_t kUfsStreamBlockId = -1;
inline constexpr std::int64_t kUfsStreamSpaceToReserve = std::numeric_limits<std::int64_t>::max();
// The slowest a live worker is expected to store what a stream sent it, in
// bytes per second: a flush's acknowledgement may come this much later than
// the write bound for the bytes not yet acknowledged. Low, so that a busy
// worker still passes; a frozen one with a small backlog still fails soon
// after the write bound.
inline constexpr std::uint64_t kFlushFloorRate = std::uint64_t{4} << 20;

// What HTTP/2 flow control lets one stream carry beyond its request queue:
// the bytes gRPC has sent, or holds to send, that the worker has not read
// from the stream yet (gRPC sizes the window from the connection's measured
// bandwidth; about 8 MiB on loopback). A worker takes a stream's requests at
// the pace it stores them, so what it can still have to store when a flush
// arrives is what was in flight: the request queue and this window.
inline constexpr std::uint64_t kFlushTransportWindow = std::uint64_t{8} << 20;

// The most a stream can have in flight when its flush is sent: the request
// queue (kWriteRequestQueueCapacity) full of chunks of `largest_chunk` bytes
// (the largest the stream has sent: no chunk exceeds the configured chunk
// size, which the writer does not know) and kFlushTransportWindow.
// Saturating.
std::int64_t in_flight_limit(std::int64_t largest_chunk);

// How long a flush waits for its acknowledgement: `write_bound`, and the
// `allowance` on top for the `counted` bytes: the `unacknowledged` ones, at
// most in_flight_limit(largest_chunk) (whole milliseconds at
// kFlushFloorRate; none for a count of 0 or less), the sum never past `cap`
// (the channel's request time-out). Saturating: huge bounds and counts mean
// "never", not a wrap into the past.
struct FlushWait {
  Duration wait;
  Duration allowance;
  std::int64_t counted = 0;
};
FlushWait flush_wait(Duration write_bound, std::int64_t unacknowledged, std::int64_t largest_chunk,
                     Duration cap);

class GrpcBlockWriter {
 public:
  // Takes its own copy of the client. Starts the WriteBlock call (WorkerClient::write_block: never
  // waits for the worker; a refusal shows at the first flush or at close). DEBUG "opened
  // GrpcBlockWriter" (block_id, space_to_reserve).
  static boost::asio::awaitable<Result<GrpcBlockWriter>> open(
      WorkerClient client, std::int64_t block_id, std::int64_t space_to_reserve,
      std::optional<pb::block::UfsCreateOptions> ufs_options, std::int32_t request_type,
      bool async_persist);

  // A file's UFS stream: block id -1, the largest reservation, request type
  // 1, asynchronous persistence off.
  static boost::asio::awaitable<Result<GrpcBlockWriter>> open_ufs(
      WorkerClient client, pb::block::UfsCreateOptions ufs_options);

  GrpcBlockWriter(GrpcBlockWriter&&) noexcept = default;
  GrpcBlockWriter& operator=(GrpcBlockWriter&&) noexcept = default;
  GrpcBlockWriter(const GrpcBlockWriter&) = delete;
  GrpcBlockWriter& operator=(const GrpcBlockWriter&) = delete;
  ~GrpcBlockWriter() = default;

  // Sends one data chunk (also an empty one), waiting while the request
  // queue is full. TRACE "wrote chunk" (block_id, chunk_len, total_written).
  boost::asio::awaitable<Result<void>> write_chunk(grpc::Slice data);
  boost::asio::awaitable<Result<void>> write_chunk(std::span<const std::byte> data);

  // Sends a flush command and waits for the worker's answer (flush_wait,
  // for the bytes written since the last acknowledged offset, at most those
  // in flight): its offset,
  // or bytes_written() when the answer has none. DEBUG "flush acknowledged"
  // (block_id, ack_offset).
  boost::asio::awaitable<Result<std::int64_t>> flush();

  // Ends the stream and waits (at most the write bound) for the worker to
  // finish. On success DEBUG "closed GrpcBlockWriter" (block_id,
  // bytes_written).
  boost::asio::awaitable<Result<void>> close();

  // Abandons the stream at once. DEBUG "cancelled GrpcBlockWriter" (block_id).
  void cancel();

  std::int64_t block_id() const { return block_id_; }
  // Sum of the chunk lengths the request queue accepted.
  std::int64_t bytes_written() const { return bytes_written_; }
  // Whether close() or cancel() has been called.
  bool ended() const { return ended_; }

 private:
  GrpcBlockWriter(WriteBlockHandle handle, std::int64_t block_id, Duration stall_timeout,
                  Duration request_timeout);

  // Sends one request (a chunk or a flush): at once while the call has room,
  // else waiting for room at most the stall bound; a refusal becomes the
  // caller's error.
  boost::asio::awaitable<Result<void>> send(WriteBlockRequest request, std::string_view channel);
  // No acknowledgement within the flush's wait: the write bound's text, and
  // the allowance for the bytes it counted when it added any.
  SdkError no_acknowledgement_error(const FlushWait& bound) const;
  // close()'s bound passed: the error of the close it ended.
  SdkError close_bound_error() const;
  // The error of a send that found the call over: the call's status if it
  // ended with one, else BlockIo "<channel> channel closed for block_id=<id>".
  boost::asio::awaitable<SdkError> ended_call_error(std::string_view channel);

  WriteBlockHandle handle_;
  std::int64_t block_id_ = 0;
  // The bound on each wait on the worker: the client's write bound
  // (Duration::max() when it has none).
  Duration stall_timeout_ = Duration::max();
  // The channel's request time-out (Duration::max() when none): no flush
  // waits longer, however much it has not had acknowledged.
  Duration request_timeout_ = Duration::max();
  // The offset of the last flush acknowledgement, as flush() returned it.
  std::int64_t acknowledged_ = 0;
  // The status that ended the call, once a flush or a refused send read it.
  std::optional<SdkError> call_error_;
  std::int64_t bytes_written_ = 0;
  // The largest chunk sent: the chunk size's stand-in for in_flight_limit.
  std::int64_t largest_chunk_ = 0;
  bool ended_ = false;
  std::optional<Result<void>> closed_;
  InProgressHold in_progress_;
};

}  // namespace korvane
