#include "client/worker.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "auth/auth_settings.h"
#include "auth/authenticator.h"
#include "auth/channel_id.h"
#include "config/korvane_config.h"
#include "log/log.h"
#include "rpc/stubs.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::client::worker";

// The chunk size a client without a configuration (connect_simple) sizes
// its response limit for.
constexpr std::uint64_t kDefaultChunkSize = 1 << 20;

// After an OpenLocalBlock guard lets go, the worker gets a moment to end the
// call cleanly on the half-close before the call is cancelled.
constexpr auto kLocalBlockCloseGrace = std::chrono::seconds(1);

// gRPC's own text for a stream whose connection went away under it.
constexpr std::string_view kStreamRemoved = "Stream removed";
// The call layer's text for a call on a channel that is no longer usable.
constexpr std::string_view kNotReady = "Service was not ready: ";

template <class T>
std::string optional_display(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string status_display(const grpc::Status& status) {
  return GrpcStatus::from_grpc(status).to_string();
}

grpc::Status no_connection() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "worker client has no connection");
}

// An operation abandoned by its owner (an aborted task) stops here, so that
// nothing is logged or sent after the abort.
asio::awaitable<void> stop_if_abandoned() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// --- request pumps -----------------------------------------------------------
// A WriteBlock or OpenLocalBlock stream's requests go through a bounded queue
// into the call: a sender never waits on the network while the queue has
// room, and the request side ends when the last sender goes. (ReadBlock
// acknowledgements skip the pump: see ReadRequestSender.)

asio::awaitable<bool> write_one(rpc::WriteBlockCall& call, WriteBlockRequest request) {
  if (auto* message = std::get_if<pbb::WriteRequest>(&request)) {
    co_return co_await call.write(*message);
  }
  co_return co_await call.write_data(std::move(std::get<grpc::Slice>(request)));
}

asio::awaitable<bool> write_one(rpc::OpenLocalBlockCall& call, pbb::OpenLocalBlockRequest request) {
  co_return co_await call.write(request);
}

enum class AfterRequests { kHalfClose, kHalfCloseAndFinish };

// Writes `first` (when given), then every queued request, in order. When the
// call stops taking requests the queue is closed, so senders fail from then
// on. When the queue ends, half-closes; with kHalfCloseAndFinish it then lets
// the server end the call within the grace period before letting it go.
template <class Call, class Item>
asio::awaitable<void> pump_requests(std::shared_ptr<Call> call,
                                    typename rt::BoundedQueue<Item>::Receiver requests,
                                    std::optional<Item> first, AfterRequests after) {
  if (first && !co_await write_one(*call, std::move(*first))) {
    requests.close();
    co_return;
  }
  for (;;) {
    std::optional<Item> next = co_await requests.pop();
    if (!next) break;
    if (!co_await write_one(*call, std::move(*next))) {
      requests.close();
      co_return;
    }
  }
  call->writes_done();
  if (after == AfterRequests::kHalfCloseAndFinish) {
    co_await rt::with_timeout(call->finish(), kLocalBlockCloseGrace);
  }
}

// On every exit of its scope (an abort included): closes the request queue,
// ending the pump, and cancels the call unless it has already ended.
template <class Call, class Item>
class EndCallOnExit {
 public:
  EndCallOnExit(std::shared_ptr<Call> call, typename rt::BoundedQueue<Item>::Receiver requests)
      : call_(std::move(call)), requests_(std::move(requests)) {}
  EndCallOnExit(const EndCallOnExit&) = delete;
  EndCallOnExit& operator=(const EndCallOnExit&) = delete;
  ~EndCallOnExit() {
    if (!call_) return;
    // Cancel first: once the queue closes the pump half-closes, which a
    // worker could take for a clean end (and commit a write).
    call_->cancel();
    requests_.close();
  }
  void release() { call_.reset(); }

 private:
  std::shared_ptr<Call> call_;
  typename rt::BoundedQueue<Item>::Receiver requests_;
};

// Aborts a write task and cancels its call when the operation waiting for
// them is abandoned.
class AbortOnExit {
 public:
  AbortOnExit(rt::Task<void>& task, std::shared_ptr<rpc::WriteBlockCall> call)
      : task_(&task), call_(std::move(call)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() {
    if (task_ == nullptr) return;
    task_->abort();
    if (call_) call_->cancel();
  }
  void release() { task_ = nullptr; }

 private:
  rt::Task<void>* task_;
  std::shared_ptr<rpc::WriteBlockCall> call_;
};

// --- connecting --------------------------------------------------------------

rpc::ChannelOptions channel_options(const std::string& addr, Duration connect_timeout,
                                    std::optional<Duration> request_timeout,
                                    std::uint64_t chunk_size) {
  rpc::ChannelOptions options;
  options.address = addr;
  options.connect_timeout = connect_timeout;
  options.request_timeout = request_timeout;
  // Block chunks may exceed the master channels' 4 MiB response limit.
  options.max_response_bytes = rpc::block_channel_max_response_bytes(chunk_size);
  return options;
}

}  // namespace

grpc::Status worker_status(grpc::Status status) {
  if (status.error_code() != grpc::StatusCode::UNKNOWN) return status;
  const std::string& message = status.error_message();
  if (message.starts_with(kNotReady) || message == kStreamRemoved) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, message, status.error_details());
  }
  return status;
}

// ---------------------------------------------------------------------------
// WorkerClient

WorkerClient::WorkerClient(std::string addr, ConnectionRef connection)
    : addr_(std::move(addr)), connection_(std::move(connection)) {}

asio::awaitable<Result<WorkerClient>> WorkerClient::connect(std::string addr,
                                                            KorvaneConfig config) {
  const AuthSettings auth = AuthSettings::from_config(config);
  const AuthType auth_type = config.auth_type;
  Result<ConnectionRef> connection = co_await connect_authenticated(
      channel_options(addr, config.connect_timeout, config.request_timeout, config.chunk_size),
      auth, "worker");
  if (!connection) co_return std::move(connection).error();
  KLOG_DEBUG(kTarget, "connected to Korvane Worker", log::text("addr", addr),
             log::display("auth_type", display_text(auth_type)));
  co_return WorkerClient(std::move(addr), std::move(connection).value());
}

asio::awaitable<Result<WorkerClient>> WorkerClient::connect_simple(std::string addr,
                                                                   Duration connect_timeout) {
  Result<rpc::Channel> channel = co_await connect_unauthenticated(
      channel_options(addr, connect_timeout, std::nullopt, kDefaultChunkSize), "worker");
  if (!channel) co_return std::move(channel).error();
  // No SASL message whatever the cluster expects: only a fresh channel id.
  std::string id = new_channel_id();
  ConnectionRef connection = make_connection(
      addr, AuthenticatedChannel{channel->with_channel_id(id), std::move(id), nullptr});
  KLOG_DEBUG(kTarget, "connected to Korvane Worker (no auth)", log::text("addr", addr));
  co_return WorkerClient(std::move(addr), std::move(connection));
}

// ---------------------------------------------------------------------------
// ReadBlock

struct ReadBlockShared {
  explicit ReadBlockShared(rpc::ReadBlockCall c) : call(std::move(c)) {}
  rpc::ReadBlockCall call;
  // Set by either side (the responses may be read on another thread than
  // the one queuing acknowledgements, as with a buffered reader's drain).
  std::atomic<bool> ended{false};
};

ReadRequestSender::ReadRequestSender(std::shared_ptr<ReadBlockShared> shared)
    : shared_(std::move(shared)) {}

ReadRequestSender& ReadRequestSender::operator=(ReadRequestSender&& other) noexcept {
  if (this != &other) {
    end_requests();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ReadRequestSender::~ReadRequestSender() { end_requests(); }

void ReadRequestSender::end_requests() {
  if (!shared_) return;
  // The half-close follows the requests already queued.
  shared_->call.writes_done();
  shared_.reset();
}

void ReadRequestSender::abandon() {
  if (!shared_) return;
  shared_->call.cancel();
  shared_->ended.store(true, std::memory_order_release);
  shared_.reset();
}

bool ReadRequestSender::is_closed() const {
  return !shared_ || shared_->ended.load(std::memory_order_acquire);
}

rt::PushResult ReadRequestSender::try_push(pbb::ReadRequest&& request) {
  if (is_closed()) return rt::PushResult::closed;
  if (shared_->call.queued_writes() >= kReadRequestQueueCapacity) return rt::PushResult::full;
  if (!shared_->call.send(request)) shared_->ended.store(true, std::memory_order_release);
  return rt::PushResult::ok;
}

asio::awaitable<bool> ReadRequestSender::push(pbb::ReadRequest request) {
  if (is_closed()) co_return false;
  std::shared_ptr<ReadBlockShared> shared = shared_;
  if (co_await shared->call.write(request)) co_return true;
  shared->ended.store(true, std::memory_order_release);
  co_return false;
}

ReadBlockResponses::ReadBlockResponses(std::shared_ptr<ReadBlockShared> shared)
    : shared_(std::move(shared)) {}

ReadBlockResponses::~ReadBlockResponses() {
  if (!shared_) return;  // moved from
  shared_->call.cancel();
  shared_->ended.store(true, std::memory_order_release);
}

asio::awaitable<rpc::StatusOr<std::optional<rpc::ReadChunk>>> ReadBlockResponses::next() {
  rpc::StatusOr<std::optional<rpc::ReadChunk>> item = co_await shared_->call.read();
  // The call is over: later acknowledgements fail instead of queuing
  // for nobody.
  if (!item || !item->has_value()) shared_->ended.store(true, std::memory_order_release);
  if (!item) co_return worker_status(std::move(item).error());
  co_return item;
}

asio::awaitable<Result<ReadBlockStream>> WorkerClient::read_block(
    std::int64_t block_id, std::int64_t offset, std::int64_t length, std::int64_t chunk_size,
    std::optional<std::int32_t> prefetch_window,
    std::optional<pbb::UfsBlockReadOptions> ufs_options, bool position_short) const {
  log::Span span =
      KLOG_INFO_SPAN(kTarget, "read_block", log::display("chunk_size", chunk_size),
                     log::display("prefetch_window", optional_display(prefetch_window)),
                     log::display("block_id", block_id), log::display("offset", offset),
                     log::display("length", length));

  pbb::ReadRequest first;
  first.set_block_id(block_id);
  first.set_offset(offset);
  first.set_length(length);
  first.set_chunk_size(chunk_size);
  if (ufs_options) *first.mutable_ufs_read_options() = std::move(*ufs_options);
  if (prefetch_window) first.set_prefetch_window(*prefetch_window);
  if (position_short) first.set_position_short(true);

  if (!connection_) co_return SdkError::from_status(no_connection());
  // Dropped on every failure (an abandoned open included), which cancels
  // the call: the request side is never half-closed first.
  auto shared = std::make_shared<ReadBlockShared>(rpc::read_block(connection_->channel));
  // Queued before the call is known to have started, so that it is the
  // stream's first message; a call that cannot take it has failed, and
  // start() tells how.
  const bool first_sent = shared->call.send(first);
  const grpc::Status started = worker_status(co_await shared->call.start());
  if (!started.ok()) co_return SdkError::from_status(started);
  if (!first_sent) co_return SdkError::block_io("failed to send initial ReadRequest");
  co_return ReadBlockStream{ReadRequestSender(shared), ReadBlockResponses(shared)};
}

// ---------------------------------------------------------------------------
// WriteBlock

namespace {

using WriteQueue = rt::BoundedQueue<WriteBlockRequest>;
using ResponseQueue = rt::BoundedQueue<WriteBlockResponse>;

asio::awaitable<void> write_block_task(std::shared_ptr<rpc::WriteBlockCall> call,
                                       pbb::WriteRequest initial, WriteQueue::Receiver requests,
                                       std::string addr, ResponseQueue::Sender responses,
                                       std::int64_t block_id) {
  KLOG_DEBUG(kTarget, "WriteBlock gRPC task started", log::display("block_id", block_id),
             log::text("addr", addr));
  // Whatever way the task ends (an abort included), the call goes with it.
  EndCallOnExit<rpc::WriteBlockCall, WriteBlockRequest> end_call(call, requests);
  rt::spawn(pump_requests<rpc::WriteBlockCall, WriteBlockRequest>(
                call, requests, WriteBlockRequest(std::move(initial)), AfterRequests::kHalfClose))
      .detach();

  const grpc::Status started = worker_status(co_await call->start());
  if (!started.ok()) {
    KLOG_WARN(kTarget, "WriteBlock RPC failed", log::display("block_id", block_id),
              log::display("status", status_display(started)));
    // Waits for room: the writer must see the failure (it is dropped only
    // when nobody receives any more).
    co_await responses.push(started);
  } else {
    for (;;) {
      rpc::StatusOr<std::optional<pbb::WriteResponse>> item = co_await call->read();
      if (!item) {
        const grpc::Status status = worker_status(std::move(item).error());
        KLOG_WARN(kTarget, "server response error", log::display("block_id", block_id),
                  log::display("status", status_display(status)));
        co_await responses.push(status);
        break;
      }
      if (!item->has_value()) {
        KLOG_DEBUG(kTarget, "server closed response stream", log::display("block_id", block_id));
        break;
      }
      if (!co_await responses.push(std::move(**item))) {
        co_await stop_if_abandoned();
        KLOG_DEBUG(kTarget, "response receiver dropped", log::display("block_id", block_id));
        break;
      }
    }
  }
  co_await stop_if_abandoned();
  KLOG_DEBUG(kTarget, "WriteBlock gRPC task finished", log::display("block_id", block_id));
}

}  // namespace

WriteBlockHandle WorkerClient::write_block(std::int64_t block_id, std::int64_t space_to_reserve,
                                           std::int32_t request_type,
                                           std::optional<pbb::UfsCreateOptions> ufs_options,
                                           std::optional<bool> async_through) const {
  log::Span span =
      KLOG_INFO_SPAN(kTarget, "write_block", log::display("space_to_reserve", space_to_reserve),
                     log::display("block_id", block_id));
  auto [requests, request_rx] = WriteQueue::create(kWriteRequestQueueCapacity);
  auto [response_tx, responses] = ResponseQueue::create(kWriteResponseQueueCapacity);

  pbb::WriteRequest initial;
  pbb::WriteCommand& command = *initial.mutable_command();
  command.set_request_type(request_type);
  command.set_block_id(block_id);
  command.set_offset(0);
  if (ufs_options) *command.mutable_ufs_create_options() = std::move(*ufs_options);
  command.set_space_to_reserve(space_to_reserve);
  if (async_through) command.set_async_through(*async_through);

  const Duration drain_timeout =
      connection_
          ? connection_->channel.options().request_timeout.value_or(kDefaultWriteDrainTimeout)
          : kDefaultWriteDrainTimeout;
  // The call opens here (without waiting) so that the handle can cancel it
  // itself: an abandoned write must never look like a clean end to the
  // worker, which commits on the end of the request stream.
  auto call = std::make_shared<rpc::WriteBlockCall>(
      connection_ ? rpc::write_block(connection_->channel)
                  : rpc::WriteBlockCall(rpc::BidiCall::failed(no_connection())));
  rt::Task<void> task = rt::spawn(write_block_task(call, std::move(initial), std::move(request_rx),
                                                   addr_, std::move(response_tx), block_id));
  KLOG_DEBUG_IN(span, kTarget, "WriteBlock handle created", log::display("block_id", block_id));
  return WriteBlockHandle(block_id, drain_timeout, std::move(responses), std::move(requests),
                          std::move(task), std::move(call));
}

WriteBlockHandle::WriteBlockHandle(std::int64_t block_id, Duration drain_timeout,
                                   rt::BoundedQueue<WriteBlockResponse>::Receiver responses,
                                   rt::BoundedQueue<WriteBlockRequest>::Sender requests,
                                   rt::Task<void> task, std::shared_ptr<rpc::WriteBlockCall> call)
    : block_id_(block_id),
      drain_timeout_(drain_timeout),
      responses_(std::move(responses)),
      requests_(std::move(requests)),
      task_(std::move(task)),
      call_(std::move(call)) {}

WriteBlockHandle::WriteBlockHandle(WriteBlockHandle&& other) noexcept
    : block_id_(other.block_id_),
      drain_timeout_(other.drain_timeout_),
      responses_(std::move(other.responses_)),
      requests_(std::exchange(other.requests_, std::nullopt)),
      task_(std::exchange(other.task_, std::nullopt)),
      failure_(std::exchange(other.failure_, std::nullopt)),
      outcome_(std::exchange(other.outcome_, std::nullopt)),
      call_(std::move(other.call_)) {}

WriteBlockHandle& WriteBlockHandle::operator=(WriteBlockHandle&& other) noexcept {
  if (this != &other) {
    WriteBlockHandle old(std::move(*this));  // dropped here, as a handle going out of scope
    block_id_ = other.block_id_;
    drain_timeout_ = other.drain_timeout_;
    responses_ = std::move(other.responses_);
    requests_ = std::exchange(other.requests_, std::nullopt);
    task_ = std::exchange(other.task_, std::nullopt);
    failure_ = std::exchange(other.failure_, std::nullopt);
    outcome_ = std::exchange(other.outcome_, std::nullopt);
    call_ = std::move(other.call_);
  }
  return *this;
}

WriteBlockHandle::~WriteBlockHandle() {
  if (!task_) return;
  KLOG_DEBUG(kTarget, "WriteBlockHandle dropped without close()/cancel(); aborting background task",
             log::display("block_id", block_id_));
  abandon();
}

void WriteBlockHandle::abandon() {
  // The task first, so that it takes the cancelled call for an abort and
  // not for a failure to report; then the call, before the request queue
  // closes below.
  if (task_) task_->abort();
  task_.reset();
  if (call_) call_->cancel();
  call_.reset();
}

asio::awaitable<bool> WriteBlockHandle::send(WriteBlockRequest request) {
  if (!requests_) co_return false;
  co_return co_await requests_->push(std::move(request));
}

asio::awaitable<bool> WriteBlockHandle::send_flush() {
  pbb::WriteRequest flush;
  flush.mutable_command()->set_flush(true);
  return send(std::move(flush));
}

asio::awaitable<Result<std::optional<pbb::WriteResponse>>> WriteBlockHandle::next() {
  if (!task_ && !requests_) {
    // Closed or cancelled: nothing more arrives.
    co_return std::optional<pbb::WriteResponse>();
  }
  std::optional<WriteBlockResponse> item = co_await responses_.pop();
  if (!item) co_return std::optional<pbb::WriteResponse>();
  if (!*item) {
    failure_ = server_error(item->error());
    co_return *failure_;
  }
  co_return std::optional<pbb::WriteResponse>(std::move(**item));
}

SdkError WriteBlockHandle::server_error(const grpc::Status& status) const {
  return SdkError::grpc(
      fmt::format("WriteBlock server error for block_id={}: {}", block_id_, status_display(status)),
      GrpcStatus::from_grpc(status));
}

asio::awaitable<Result<void>> WriteBlockHandle::drain() {
  for (;;) {
    std::optional<WriteBlockResponse> item = co_await responses_.pop();
    if (!item) co_return Result<void>();
    if (!*item) co_return server_error(item->error());
    KLOG_DEBUG(kTarget, "received final response from server", log::display("block_id", block_id_));
  }
}

asio::awaitable<Result<void>> WriteBlockHandle::close() {
  if (outcome_) co_return *outcome_;
  if (!task_) co_return Result<void>();  // moved from
  // Stays if this close() is abandoned: the block was not written.
  outcome_ = SdkError::internal(
      fmt::format("WriteBlock for block_id={} was abandoned while closing", block_id_));
  Result<void> outcome = co_await finish();
  outcome_ = outcome;
  co_return outcome;
}

asio::awaitable<Result<void>> WriteBlockHandle::finish() {
  requests_.reset();
  KLOG_DEBUG(kTarget, "closed write stream, waiting for server finalize",
             log::display("block_id", block_id_));
  rt::Task<void> task = std::move(*task_);
  task_.reset();
  AbortOnExit abort_if_abandoned(task, call_);

  // A worker that never ends the stream must not hang close(): the drain is
  // bounded like any other wait on the worker, by the request time-out.
  rt::Timed<Result<void>> drained = co_await rt::with_timeout(drain(), drain_timeout_);
  if (drained.timed_out()) {
    KLOG_WARN(kTarget,
              "WriteBlock stream did not finish within the request time-out after close; aborting",
              log::display("block_id", block_id_), log::display("timeout", drain_timeout_));
    const std::string text =
        fmt::format("WriteBlock stream for block_id={} did not finish within {}ms after close",
                    block_id_, duration_to_ms(drain_timeout_));
    abort_if_abandoned.release();
    task.abort();
    call_->cancel();
    co_return SdkError::grpc(text, GrpcStatus{GrpcStatus::kDeadlineExceeded, text, {}, {}});
  }
  std::optional<SdkError> error;
  if (!*drained) error = std::move(*drained).error();
  // A failure the writer already received still fails the block.
  if (!error && failure_) error = *failure_;

  std::optional<std::string> abnormal;
  try {
    rt::Timed<void> joined = co_await task.join_for(kWriteTaskJoinTimeout);
    if (joined.timed_out()) {
      KLOG_WARN(kTarget,
                "WriteBlock background task did not finish within 5s after stream drain; aborting",
                log::display("block_id", block_id_));
      task.abort();
    }
  } catch (const rt::TaskAborted& e) {
    abnormal = e.what();
  } catch (const std::exception& e) {
    KLOG_WARN(kTarget, "WriteBlock background task panicked", log::display("block_id", block_id_));
    abnormal = e.what();
  }
  abort_if_abandoned.release();
  if (abnormal && !error) {
    error = SdkError::internal(fmt::format(
        "WriteBlock background task ended abnormally for block_id={}: {}", block_id_, *abnormal));
  }
  if (error) co_return std::move(*error);
  co_return Result<void>();
}

void WriteBlockHandle::cancel() {
  if (!task_) return;
  abandon();
  outcome_ = SdkError::internal(fmt::format("WriteBlock for block_id={} was cancelled", block_id_));
  KLOG_DEBUG(kTarget, "cancelled write stream", log::display("block_id", block_id_));
  requests_.reset();
  responses_ = rt::BoundedQueue<WriteBlockResponse>::Receiver();
}

// ---------------------------------------------------------------------------
// OpenLocalBlock

struct OpenLocalBlockGuard::Stream {
  Stream(rpc::OpenLocalBlockCall c, ConnectionRef conn)
      : call(std::move(c)), connection(std::move(conn)) {}
  rpc::OpenLocalBlockCall call;
  // The worker keeps the lock for this client's session: the connection
  // (channel and SASL session) stays as long as the lock stream, even when
  // the client that opened it is gone.
  ConnectionRef connection;
};

OpenLocalBlockGuard::OpenLocalBlockGuard(
    std::shared_ptr<Stream> stream, std::int64_t block_id,
    rt::BoundedQueue<pbb::OpenLocalBlockRequest>::Sender requests)
    : stream_(std::move(stream)), block_id_(block_id), requests_(std::move(requests)) {}

OpenLocalBlockGuard::OpenLocalBlockGuard(OpenLocalBlockGuard&& other) noexcept
    : stream_(std::move(other.stream_)),
      block_id_(other.block_id_),
      requests_(std::exchange(other.requests_, std::nullopt)) {}

OpenLocalBlockGuard& OpenLocalBlockGuard::operator=(OpenLocalBlockGuard&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
    block_id_ = other.block_id_;
    requests_ = std::exchange(other.requests_, std::nullopt);
  }
  return *this;
}

OpenLocalBlockGuard::~OpenLocalBlockGuard() { release(); }

void OpenLocalBlockGuard::release() {
  if (!requests_) return;
  KLOG_DEBUG(kTarget, "OpenLocalBlockGuard dropped — closing bidi stream, Worker will unlock block",
             log::display("block_id", block_id_));
  // The last sender: the queue closes, the pump half-closes the call and
  // the worker unlocks the block.
  requests_.reset();
  stream_.reset();
}

asio::awaitable<Result<LocalBlockOpen>> WorkerClient::open_local_block(
    std::int64_t block_id, std::int64_t block_size,
    std::optional<pb::file::Capability> capability) const {
  log::Span span = KLOG_INFO_SPAN(kTarget, "open_local_block", log::display("block_id", block_id),
                                  log::display("block_size", block_size));
  using RequestQueue = rt::BoundedQueue<pbb::OpenLocalBlockRequest>;
  auto [sender, receiver] = RequestQueue::create(kOpenLocalBlockQueueCapacity);
  pbb::OpenLocalBlockRequest request;
  request.set_block_id(block_id);
  if (capability) *request.mutable_capability() = std::move(*capability);
  request.set_block_size(block_size);
  if (!co_await sender.push(std::move(request))) {
    co_return SdkError::block_io(
        fmt::format("failed to send OpenLocalBlockRequest for block_id={}", block_id));
  }

  if (!connection_) co_return SdkError::from_status(no_connection());
  auto stream = std::make_shared<OpenLocalBlockGuard::Stream>(
      rpc::open_local_block(connection_->channel), connection_);
  std::shared_ptr<rpc::OpenLocalBlockCall> call(stream, &stream->call);
  EndCallOnExit<rpc::OpenLocalBlockCall, pbb::OpenLocalBlockRequest> end_on_failure(call, receiver);
  rt::spawn(pump_requests<rpc::OpenLocalBlockCall, pbb::OpenLocalBlockRequest>(
                call, std::move(receiver), std::nullopt, AfterRequests::kHalfCloseAndFinish))
      .detach();

  const grpc::Status started = worker_status(co_await call->start());
  if (!started.ok()) co_return SdkError::from_status(started);
  // A worker that opens the stream but never answers must not hold the
  // caller forever: the answer is due within the request time-out, like the
  // response head before it.
  const Duration answer_timeout =
      connection_->channel.options().request_timeout.value_or(kNeverDuration);
  rt::Timed<rpc::StatusOr<std::optional<pbb::OpenLocalBlockResponse>>> answered =
      co_await rt::with_timeout(call->read(), answer_timeout);
  if (answered.timed_out()) {
    const std::string text =
        fmt::format("OpenLocalBlock for block_id={} got no response within {}ms", block_id,
                    duration_to_ms(answer_timeout));
    co_return SdkError::grpc(text, GrpcStatus{GrpcStatus::kDeadlineExceeded, text, {}, {}});
  }
  rpc::StatusOr<std::optional<pbb::OpenLocalBlockResponse>> first = std::move(answered).value();
  if (!first) co_return SdkError::from_status(worker_status(std::move(first).error()));
  if (!first->has_value()) {
    co_return SdkError::block_io(
        fmt::format("OpenLocalBlock stream for block_id={} closed before any response", block_id));
  }
  pbb::OpenLocalBlockResponse response = std::move(**first);
  KLOG_DEBUG_IN(
      span, kTarget, "OpenLocalBlock granted local path", log::display("block_id", block_id),
      log::text("path", response.has_path() ? response.path() : std::string()),
      log::display("block_size",
                   optional_display(response.has_block_size()
                                        ? std::optional<std::int64_t>(response.block_size())
                                        : std::nullopt)));
  end_on_failure.release();
  co_return LocalBlockOpen{std::move(response),
                           OpenLocalBlockGuard(std::move(stream), block_id, std::move(sender))};
}

}  // namespace korvane
