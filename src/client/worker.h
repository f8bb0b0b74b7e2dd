#pragma once

// WorkerClient: the client of one worker's BlockWorker service over one
// connection (a plaintext channel with its own channel id and, unless
// authentication is off, its own SASL session). Every block byte the SDK moves
// over the network passes through one of its three operations:
//
//   read_block        a ReadBlock stream, primed with its first ReadRequest;
//                     the caller acknowledges on the returned request sender
//                     and reads chunks from the returned responses;
//   write_block       a WriteBlockHandle that owns the WriteBlock call; the
//                     caller sends chunks and flushes straight into it,
//                     reads acknowledgements, then close()s or cancel()s;
//   open_local_block  the worker's block file path, with a guard that keeps
//                     the worker's lock on the block until it is dropped.
//
// A WorkerClient is immutable apart from the pool's generation stamp. Copies
// (the "clones" the pool hands out) share the connection; the channel closes
// and the SASL session ends with the last copy and the last call made through
// one.
//
// Dead connections: a worker call that fails because its connection is gone
// (the channel was shut down, or gRPC reports the stream as removed) yields
// UNAVAILABLE, never UNKNOWN, so that callers retry it elsewhere.
//
// Log events use the target `korvane_sdk::client::worker`.

#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/connection.h"
#include "config/duration.h"
#include "config/korvane_config.h"
#include "error.h"
#include "korvane/block.pb.h"
#include "rpc/call.h"
#include "rpc/chunk_codec.h"
#include "rpc/knock.h"
#include "rt/bounded_queue.h"

namespace korvane {

namespace rpc {
class ReadBlockCall;
class WriteBlockCall;
}  // namespace rpc

// Room for requests queued ahead of the network on a ReadBlock stream: the
// reader can queue acknowledgements without waiting on the network.
inline constexpr std::size_t kReadRequestQueueCapacity = 32;
// Requests a writer may run ahead of the network on a WriteBlock stream.
inline constexpr std::size_t kWriteRequestQueueCapacity = 32;
// The one OpenLocalBlock request, with room to spare.
inline constexpr std::size_t kOpenLocalBlockQueueCapacity = 4;
// How long a probe's knock waits for a worker that takes the TCP
// connection but does not answer (a frozen process): long enough that a
// worker frozen for minutes sees one connection, which it answers when it
// thaws.
inline constexpr Duration kPatientConnectBound = std::chrono::minutes(5);
// The bound on close()'s drain for a client without a request time-out
// (connect_simple): the default request time-out.
inline constexpr Duration kDefaultWriteDrainTimeout = std::chrono::seconds(300);

// How long a worker call waits on its worker before the worker counts as
// silent: frozen, swapping, or behind a black hole, alive on TCP but
// answering nothing. Such a worker is as gone as one that cannot be reached
// (a read goes to another worker, a write fails), but only a bound ever
// tells, so every wait on a worker has one.
struct WorkerWaitBounds {
  // A read's waits: the ReadBlock stream's response head, each next chunk,
  // the OpenLocalBlock answer.
  Duration read = kDefaultStallTimeout;
  // A write's waits: room in the WriteBlock stream's queue, a flush's
  // acknowledgement.
  Duration write = kDefaultStallTimeout;

  // read_stall_timeout and write_stall_timeout, each capped by the request
  // time-out; a bound of 0 leaves the request time-out alone.
  static WorkerWaitBounds from_config(const KorvaneConfig& config);
  // The bound on making a connection, one deadline over TCP, HTTP/2 and
  // the whole SASL exchange (its waits get what the channel connect left):
  // `connect_timeout`, but no longer than either stall bound, since reads
  // and writes wait on the pool's connects alike.
  Duration connect(Duration connect_timeout) const;
};

// ---------------------------------------------------------------------------
// ReadBlock

// What the request and the response side of one ReadBlock stream share: the
// call, and whether the stream has ended.
struct ReadBlockShared;

// The request side of a ReadBlock stream after its first request (the
// acknowledgements, which carry only offset_received). Requests go straight
// into the call, in order, from the thread that queues them: no task stands
// between, and nothing is posted back once gRPC has sent them, so an
// acknowledgement costs no thread hop. One owner; dropping the sender ends
// the request side once the queued requests have gone out.
class ReadRequestSender {
 public:
  ReadRequestSender() = default;  // holds no stream: reads as closed
  explicit ReadRequestSender(std::shared_ptr<ReadBlockShared> shared);
  ReadRequestSender(ReadRequestSender&&) noexcept = default;
  ReadRequestSender& operator=(ReadRequestSender&& other) noexcept;
  ReadRequestSender(const ReadRequestSender&) = delete;
  ReadRequestSender& operator=(const ReadRequestSender&) = delete;
  ~ReadRequestSender();

  // Queues `request` without waiting:
  //   closed  the stream has ended (its end or a status was read, the
  //           responses were dropped, or the call turned a request away);
  //   full    32 requests wait for the network: `request` is left with the
  //           caller, who may try again later with a newer one;
  //   ok      queued. A request the call turns away because its request side
  //           closed a moment ago counts as queued: it is lost with the
  //           stream, like one queued just before the end, and from then on
  //           the sender reads as closed.
  rt::PushResult try_push(pb::block::ReadRequest&& request);
  // As try_push, for the stream's last request: the request side
  // half-closes after it (it goes out with the half-close).
  rt::PushResult try_push_last(pb::block::ReadRequest&& request);
  // Waits until gRPC has taken `request`; false once the stream has ended.
  boost::asio::awaitable<bool> push(pb::block::ReadRequest request);
  bool is_closed() const;
  // Cancels the whole call (the worker sees a cancellation, never a clean
  // end of the requests) and lets go of it.
  void abandon();

 private:
  void end_requests();
  rt::PushResult queue(const pb::block::ReadRequest& request, bool last);
  std::shared_ptr<ReadBlockShared> shared_;
};

// The response side of a ReadBlock stream. Dropping it abandons the call
// (the worker sees it cancelled) unless it has already ended.
class ReadBlockResponses {
 public:
  explicit ReadBlockResponses(std::shared_ptr<ReadBlockShared> shared);
  ReadBlockResponses(ReadBlockResponses&&) noexcept = default;
  ReadBlockResponses& operator=(ReadBlockResponses&&) = delete;
  ~ReadBlockResponses();

  // The next chunk (its data left in gRPC's buffers), nullopt at the normal
  // end of the stream, or the status that ended it. One next() at a time.
  // Once the end or an error has been read, sends on the request sender fail.
  boost::asio::awaitable<rpc::StatusOr<std::optional<rpc::ReadChunk>>> next();
  // As next(), bounded by `deadline`: when it passes first, the call is
  // cancelled and the result is "timed out".
  boost::asio::awaitable<rt::Timed<rpc::StatusOr<std::optional<rpc::ReadChunk>>>> next_until(
      rt::Clock::time_point deadline);

  // For a reader that has all it asked for: lets the call end by itself
  // (the worker sees the end of the requests, not a cancellation), within
  // `grace`, without anyone waiting for it. The responses are spent.
  void linger(rt::Clock::duration grace);

 private:
  std::shared_ptr<ReadBlockShared> shared_;
};

struct ReadBlockStream {
  ReadRequestSender requests;
  ReadBlockResponses responses;
};

// ---------------------------------------------------------------------------
// WriteBlock

// One request of a WriteBlock stream: a message (a command such as a
// flush), or block data framed as a chunk without being copied.
using WriteBlockRequest = std::variant<pb::block::WriteRequest, grpc::Slice>;

// The handle of one block write: it owns the WriteBlock call and talks to it
// directly, in ReadBlock's shape. Requests go straight into the call, in
// order, from the thread that sends them (no task or queue stands between,
// and nothing is posted back once gRPC has taken them); responses are read
// from the call by next() and close(). One owner at a time. close() and
// cancel() end the handle: afterwards sends fail, next() yields the end and
// cancel() does nothing; a second close() returns the first one's result, a
// close() after cancel() Internal "WriteBlock for block_id=<id> was
// cancelled".
//
// Errors are never lost: a status that ended the call stays in the call
// until it is read, so a write that failed cannot close() successfully.
// Log events: DEBUG "WriteBlock gRPC task started" when the call opens and
// "WriteBlock gRPC task finished" when its response stream has been read to
// its end or its status (never after cancel() or a drop); WARN "WriteBlock
// RPC failed" for a call refused before its stream existed, WARN "server
// response error" for one that failed later, each when the status is read;
// DEBUG "server closed response stream" at the end.
class WriteBlockHandle {
 public:
  // Used by WorkerClient::write_block: `call` is open, its first command
  // queued.
  WriteBlockHandle(std::int64_t block_id, Duration drain_timeout,
                   std::unique_ptr<rpc::WriteBlockCall> call);
  WriteBlockHandle(WriteBlockHandle&& other) noexcept;
  // Drops the handle held before (as the destructor does), then takes over.
  WriteBlockHandle& operator=(WriteBlockHandle&& other) noexcept;
  // Without close() or cancel(): DEBUG "WriteBlockHandle dropped without
  // close()/cancel(); aborting background task", then cancels the call (the
  // worker sees a cancellation, never a clean end, and commits nothing).
  // Never waits.
  ~WriteBlockHandle();

  std::int64_t block_id() const { return block_id_; }

  // Queues one request without waiting:
  //   closed  the handle was closed or cancelled, or the call turned the
  //           request away (its request side is over; next() tells why);
  //   full    32 requests wait for the network: `request` is left with the
  //           caller;
  //   ok      queued (taken from `request`).
  rt::PushResult try_send(WriteBlockRequest& request);
  // Queues one request, waiting while 32 wait for the network. false as
  // try_send's closed.
  boost::asio::awaitable<bool> send(WriteBlockRequest request);
  // A data chunk (shared, not copied).
  boost::asio::awaitable<bool> send_data(grpc::Slice data) { return send(std::move(data)); }
  // A command with only its flush flag set.
  static pb::block::WriteRequest flush_request();
  boost::asio::awaitable<bool> send_flush() { return send(flush_request()); }

  // The next worker response in arrival order, nullopt at the end, or
  // SdkError::Grpc "WriteBlock server error for block_id=<id>: <status>"
  // (the status kept in the error). One next() at a time.
  boost::asio::awaitable<Result<std::optional<pb::block::WriteResponse>>> next();
  // As next(), bounded by `deadline`: when it passes first, the call is
  // cancelled and the result is "timed out".
  boost::asio::awaitable<rt::Timed<Result<std::optional<pb::block::WriteResponse>>>> next_until(
      rt::Clock::time_point deadline);

  // Ends the request stream and waits for the worker to finish:
  //  1. half-closes the request side (the worker gets every queued request,
  //     then the end of the request stream);
  //  2. reads until the end (DEBUG "received final response from server"
  //     per response), stopping at the first error, which it returns (an
  //     error next() already handed out is returned as well);
  //  3. the drain is bounded by the client's request time-out: past it the
  //     call is cancelled (WARN "WriteBlock stream did not finish within the
  //     request time-out after close; aborting") and close() fails with a
  //     Grpc DEADLINE_EXCEEDED error.
  // Cancelling close() cancels the call; a later close() then returns
  // Internal "WriteBlock for block_id=<id> was abandoned while closing".
  boost::asio::awaitable<Result<void>> close();
  // As close(), within `bound` as well: when it passes before the drain's
  // own bound, the result is "timed out" and the call is cancelled, as when
  // close() is abandoned.
  boost::asio::awaitable<rt::Timed<Result<void>>> close_until(rt::Clock::time_point bound);

  // Abandons the write: cancels the call, DEBUG "cancelled write stream".
  // Never waits.
  void cancel();

 private:
  // What one read of the call gave, logged as described above.
  using Received = rpc::StatusOr<std::optional<pb::block::WriteResponse>>;
  boost::asio::awaitable<rt::Timed<Received>> receive_until(rt::Clock::time_point deadline);
  boost::asio::awaitable<rt::Timed<Result<void>>> drain_until(rt::Clock::time_point deadline);
  SdkError server_error(const grpc::Status& status) const;
  // Cancels the call (the worker sees a cancel, never a clean end).
  void abandon();

  std::int64_t block_id_ = 0;
  Duration drain_timeout_ = kDefaultWriteDrainTimeout;
  std::unique_ptr<rpc::WriteBlockCall> call_;
  // close() or cancel() has begun: no more requests, no drop event.
  bool ending_ = false;
  // The response stream has been read to its end or its status.
  bool responses_ended_ = false;
  // The error next() handed out, if any: close() returns it too.
  std::optional<SdkError> failure_;
  // What close() returned, or the cancellation.
  std::optional<Result<void>> outcome_;
};

// ---------------------------------------------------------------------------
// OpenLocalBlock

// Keeps the worker's lock on one block: the OpenLocalBlock stream stays open
// while the guard lives. Dropping it (DEBUG "OpenLocalBlockGuard dropped —
// closing bidi stream, Worker will unlock block") closes the request side;
// the worker sees the end of its request stream and unlocks. Never waits.
class OpenLocalBlockGuard {
 public:
  struct Stream;
  OpenLocalBlockGuard() = default;  // holds nothing
  OpenLocalBlockGuard(std::shared_ptr<Stream> stream, std::int64_t block_id,
                      rt::BoundedQueue<pb::block::OpenLocalBlockRequest>::Sender requests);
  OpenLocalBlockGuard(OpenLocalBlockGuard&& other) noexcept;
  OpenLocalBlockGuard& operator=(OpenLocalBlockGuard&& other) noexcept;
  OpenLocalBlockGuard(const OpenLocalBlockGuard&) = delete;
  OpenLocalBlockGuard& operator=(const OpenLocalBlockGuard&) = delete;
  ~OpenLocalBlockGuard();

  explicit operator bool() const { return requests_.has_value(); }
  std::int64_t block_id() const { return block_id_; }
  // Drops the lock now (as the destructor would).
  void release();

 private:
  std::shared_ptr<Stream> stream_;
  std::int64_t block_id_ = 0;
  std::optional<rt::BoundedQueue<pb::block::OpenLocalBlockRequest>::Sender> requests_;
};

struct LocalBlockOpen {
  // As received: path and block_size keep their presence (the caller
  // rejects a response without a path).
  pb::block::OpenLocalBlockResponse response;
  OpenLocalBlockGuard guard;
};

// ---------------------------------------------------------------------------
// WorkerClient

class WorkerClient {
 public:
  // Connects to `addr` ("host:port", kept as given): "http://" + addr must be
  // a valid URI (else Config "invalid worker endpoint: <fault>", nothing
  // opened); the channel gets the configured connect and request time-outs
  // and connects eagerly (a failure: Transport via from_transport); then the
  // channel is authenticated as configured (SASL PLAIN, or NOSASL with a
  // fresh channel id; a failure is returned unchanged, but for an exchange
  // that timed out: Grpc DEADLINE_EXCEEDED "worker <addr>: <the exchange's
  // text>", as silent as any other wait on a worker that ran out). The
  // connect and the SASL exchange together wait no longer than
  // WorkerWaitBounds::connect: one deadline over both. DEBUG
  // "connected to Korvane Worker" (addr, auth_type). generation is 0.
  // Nothing is kept on failure. Takes its own copy of `config` (the
  // operation is lazy) and keeps only its wait bounds.
  static boost::asio::awaitable<Result<WorkerClient>> connect(std::string addr,
                                                              KorvaneConfig config);

  // The connect of a probe: first a knock (rpc/knock.h) that waits up to
  // kPatientConnectBound for the worker to speak, on one TCP connection of
  // its own that is closed the moment the knock is abandoned, then
  // connect(). A worker that does not answer so sees one pending connection
  // per probe, answered as soon as it runs again, rather than a new one
  // after each bound, and a closed client leaves none behind.
  // `knock_answered` (when set) is called once the worker answered the
  // knock, with how long the knock waited for that answer, before
  // connect(); `knock`: the knock's options (rpc/knock.h). Errors:
  // connect()'s, the knock's as Transport (silent past the bound, with its
  // verdict otherwise), or Config "invalid worker endpoint: <fault>".
  static boost::asio::awaitable<Result<WorkerClient>> connect_patiently(
      std::string addr, KorvaneConfig config,
      std::function<void(std::chrono::nanoseconds waited)> knock_answered = {},
      rpc::KnockOptions knock = {});
  // As connect(), with only a connect time-out: no request time-out, no
  // SASL message whatever the cluster expects, a fresh channel id; the
  // default wait bounds. DEBUG "connected to Korvane Worker (no auth)"
  // (addr).
  static boost::asio::awaitable<Result<WorkerClient>> connect_simple(std::string addr,
                                                                     Duration connect_timeout);

  // A client over an existing connection (generation 0). A client without a
  // connection (tests of the pool) fails every call with UNAVAILABLE.
  WorkerClient(std::string addr, ConnectionRef connection, WorkerWaitBounds bounds = {});

  // Opens a ReadBlock stream for [offset, offset + length) of the block.
  // The first ReadRequest (tags 1-4, plus 5 and 11 when given) is queued
  // before the call starts, so the worker gets it as the stream's first
  // message. Waits for the stream to exist: a call that fails first (worker
  // refusal, channel not ready) gives that status through
  // SdkError::from_status; no response head within the read bound is Grpc
  // DEADLINE_EXCEEDED "ReadBlock for block_id=<id> got no response within
  // <ms>ms" (the call is cancelled). Arguments are
  // sent unchecked. INFO span "read_block". `position_short` (tag 7, sent only
  // when true) asks for exactly the range, without read-ahead, the stream
  // closing after its last byte: the one-shot positioned read.
  boost::asio::awaitable<Result<ReadBlockStream>> read_block(
      std::int64_t block_id, std::int64_t offset, std::int64_t length, std::int64_t chunk_size,
      std::optional<std::int32_t> prefetch_window = std::nullopt,
      std::optional<pb::block::UfsBlockReadOptions> ufs_options = std::nullopt,
      bool position_short = false) const;

  // Starts a block write; never waits, never fails (a refused call shows in
  // the handle's first next()). The initial command carries tags 1, 2, 3 = 0
  // and 6, plus 5 and 9 when given, and is queued before the call starts, so
  // the worker gets it as the stream's first message. INFO span
  // "write_block"; DEBUG "WriteBlock handle created".
  WriteBlockHandle write_block(
      std::int64_t block_id, std::int64_t space_to_reserve, std::int32_t request_type,
      std::optional<pb::block::UfsCreateOptions> ufs_options = std::nullopt,
      std::optional<bool> async_through = std::nullopt) const;

  // Asks the worker for the local path of a block; the returned guard holds
  // the worker's lock on it. Errors: BlockIo "failed to send
  // OpenLocalBlockRequest for block_id=<id>", the call's status through
  // SdkError::from_status, BlockIo "OpenLocalBlock stream for block_id=<id>
  // closed before any response", or, when the worker sends no response
  // head and answer within the read bound, Grpc DEADLINE_EXCEEDED
  // "OpenLocalBlock for block_id=<id> got no response within <ms>ms" (the
  // call is cancelled). DEBUG "OpenLocalBlock granted
  // local path" (block_id, path, block_size). INFO span "open_local_block".
  boost::asio::awaitable<Result<LocalBlockOpen>> open_local_block(
      std::int64_t block_id, std::int64_t block_size,
      std::optional<pb::file::Capability> capability = std::nullopt) const;

  // The pool's questions to a worker it remembers as silent: each is one
  // call that any live worker answers at once and that changes nothing on
  // it. Success means the worker answered: a message, the end of the stream,
  // its response head, or a status it sent, whatever the status says (a
  // refusal included). No answer: Grpc DEADLINE_EXCEEDED "worker <addr> did
  // not answer within <ms>ms" (worker_silent) when the bound passed; the
  // status as it came (UNAVAILABLE, or Transport) when the connection went
  // away or the call ended on this side (gRPC words a lost connection as an
  // UNAVAILABLE from the peer, so the worker's own UNAVAILABLE is no answer
  // either). The call is cancelled once answered. No span, no event: the
  // probes ask a silent worker repeatedly.
  //
  // ask_alive: a ReadBlock of no bytes of block -1, which no file has,
  // within the read bound. It sees a worker whose process, connection and
  // read service run; it cannot see whether reads of real blocks work (a
  // worker whose store hangs may refuse block -1 at once), nor tell a worker
  // that keeps silent about a block it lacks from a silent one.
  boost::asio::awaitable<Result<void>> ask_alive() const;
  // ask_takes_writes: a WriteBlock whose one request is an empty chunk
  // before any command, which names no block, within the write bound; never
  // half-closed (the end of a write's requests is its commit). It sees a
  // worker whose write service takes a stream and refuses one that does not
  // begin with a command; it cannot see whether the worker can store data
  // (a hung disk or store still refuses at once: only a real write's
  // acknowledged flush tells), and a worker that waits for the command
  // instead of refusing leaves it unanswered (the pool then asks the read
  // question too: SilentWorkers).
  boost::asio::awaitable<Result<void>> ask_takes_writes() const;

  // "host:port" exactly as given to the constructor.
  const std::string& addr() const { return addr_; }
  // The pool's stamp (0 outside the pool).
  std::uint64_t generation() const { return generation_; }
  void set_generation(std::uint64_t g) { generation_ = g; }
  const ConnectionRef& connection() const { return connection_; }
  const WorkerWaitBounds& wait_bounds() const { return bounds_; }
  // `bound`, but never past the channel's request time-out (every call's,
  // however the caller bounds its waits).
  Duration within_request_timeout(Duration bound) const;
  // Whether a SASL session backs the connection.
  bool has_session() const { return connection_ && connection_->session != nullptr; }

 private:
  static boost::asio::awaitable<Result<WorkerClient>> connect_within(std::string addr,
                                                                     KorvaneConfig config,
                                                                     Duration connect_bound);

  std::string addr_;
  ConnectionRef connection_;
  WorkerWaitBounds bounds_;
  std::uint64_t generation_ = 0;
};

// The error of a wait on a worker that ran out: Grpc DEADLINE_EXCEEDED
// whose message and status message are `text`, as for a call past its
// deadline.
SdkError worker_silent_error(std::string text);

// Whether `error` says that a worker stayed silent rather than refused:
// a wait on it that ran out (DEADLINE_EXCEEDED), a connect that met silence
// (rpc::TransportError::Verdict::kSilent), or a SASL exchange that got no
// answer in time. Told by kind, never text.
bool worker_silent(const SdkError& error);

// Whether `error` is a connect's failure made on this side (no descriptor,
// no local port, a local rule; rpc::TransportError::Verdict::kNone): it
// says nothing of the worker, neither a silence nor a refusal.
bool says_nothing_of_worker(const SdkError& error);

// The worker call's status with a lost connection reported as UNAVAILABLE:
// a channel that is no longer ready ("Service was not ready: ...") and a
// stream gRPC reports as removed would otherwise read as a final UNKNOWN.
grpc::Status worker_status(grpc::Status status);

}  // namespace korvane
