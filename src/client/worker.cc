#include "client/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <system_error>

#include "auth/auth_settings.h"
#include "auth/authenticator.h"
#include "auth/channel_id.h"
#include "config/korvane_config.h"
#include "log/log.h"
#include "rpc/knock.h"
#include "rpc/stubs.h"
#include "rt/abandoned.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::client::worker";

// The chunk size a client without a configuration (connect_simple) sizes
// its response limit for.
constexpr std::uint64_t kDefaultChunkSize = 1 << 20;

// The block ask_alive reads nothing of: block ids are never negative (the
// write side's -1 names a UFS stream, which nothing reads).
constexpr std::int64_t kAskBlockId = -1;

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

// --- request pump ------------------------------------------------------------
// An OpenLocalBlock stream's one request goes through a bounded queue into
// the call, and the request side ends when the last sender goes (the guard
// lets go). ReadBlock and WriteBlock requests go straight into their calls.

using LocalBlockQueue = rt::BoundedQueue<pbb::OpenLocalBlockRequest>;

// Writes every queued request, in order. When the call stops taking requests
// the queue is closed, so senders fail from then on. When the queue ends,
// half-closes, then lets the worker end the call within the grace period
// before letting it go.
asio::awaitable<void> pump_requests(std::shared_ptr<rpc::OpenLocalBlockCall> call,
                                    LocalBlockQueue::Receiver requests) {
  for (;;) {
    std::optional<pbb::OpenLocalBlockRequest> next = co_await requests.pop();
    if (!next) break;
    if (!co_await call->write(*next)) {
      requests.close();
      co_return;
    }
  }
  call->writes_done();
  co_await rt::with_timeout(call->finish(), kLocalBlockCloseGrace);
}

// On every exit of its scope (an abort included): closes the request queue,
// ending the pump, and cancels the call unless it has already ended.
class EndCallOnExit {
 public:
  EndCallOnExit(std::shared_ptr<rpc::OpenLocalBlockCall> call, LocalBlockQueue::Receiver requests)
      : call_(std::move(call)), requests_(std::move(requests)) {}
  EndCallOnExit(const EndCallOnExit&) = delete;
  EndCallOnExit& operator=(const EndCallOnExit&) = delete;
  ~EndCallOnExit() {
    if (!call_) return;
    // Cancel first: once the queue closes the pump half-closes, which the
    // worker would take for a clean end.
    call_->cancel();
    requests_.close();
  }
  void release() { call_.reset(); }

 private:
  std::shared_ptr<rpc::OpenLocalBlockCall> call_;
  LocalBlockQueue::Receiver requests_;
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

// A worker that stays silent through the SASL exchange is as silent as one
// that lets any other wait on it run out, and says so the same way: Grpc
// DEADLINE_EXCEEDED naming the worker, the exchange's own text kept. The
// authenticator words its time-out as Internal for any peer (a master keeps
// that); only the exchange gives a connect an error with a timed_out source.
SdkError worker_connect_error(const std::string& addr, SdkError error) {
  const ErrorSource* source = error.source();
  if (source == nullptr || source->code != std::errc::timed_out) return error;
  return worker_silent_error(fmt::format("worker {}: {}", addr, error.message()));
}

}  // namespace

WorkerWaitBounds WorkerWaitBounds::from_config(const KorvaneConfig& config) {
  auto capped = [&](Duration stall) {
    if (stall <= Duration::zero()) return config.request_timeout;
    return std::min(stall, config.request_timeout);
  };
  return WorkerWaitBounds{.read = capped(config.read_stall_timeout),
                          .write = capped(config.write_stall_timeout)};
}

Duration WorkerWaitBounds::connect(Duration connect_timeout) const {
  return std::min({connect_timeout, read, write});
}

SdkError worker_silent_error(std::string text) {
  GrpcStatus status{GrpcStatus::kDeadlineExceeded, text, {}, {}};
  return SdkError::grpc(std::move(text), std::move(status));
}

bool worker_silent(const SdkError& error) {
  if (error.grpc_code() == GrpcStatus::kDeadlineExceeded) return true;
  if (const rpc::TransportError* transport = error.transport_error()) return transport->timed_out();
  const ErrorSource* source = error.source();
  return source != nullptr && source->code == std::errc::timed_out;
}

bool says_nothing_of_worker(const SdkError& error) {
  const rpc::TransportError* transport = error.transport_error();
  return transport != nullptr && transport->verdict() == rpc::TransportError::Verdict::kNone;
}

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

WorkerClient::WorkerClient(std::string addr, ConnectionRef connection, WorkerWaitBounds bounds)
    : addr_(std::move(addr)), connection_(std::move(connection)), bounds_(bounds) {}

Duration WorkerClient::within_request_timeout(Duration bound) const {
  if (!connection_) return bound;
  return std::min(bound, connection_->channel.options().request_timeout.value_or(Duration::max()));
}

asio::awaitable<Result<WorkerClient>> WorkerClient::connect(std::string addr,
                                                            KorvaneConfig config) {
  const WorkerWaitBounds bounds = WorkerWaitBounds::from_config(config);
  // A worker that takes the TCP connection but never answers the handshake
  // (a frozen process: the kernel still accepts) is silent like one that
  // stops mid-stream, and waited on no longer. The bound covers the whole
  // connect: the SASL exchange gets what the channel connect left of it, so
  // a worker that stalls in SASL costs one bound, not one per wait.
  co_return co_await connect_within(std::move(addr), std::move(config),
                                    bounds.connect(config.connect_timeout));
}

asio::awaitable<Result<WorkerClient>> WorkerClient::connect_patiently(
    std::string addr, KorvaneConfig config,
    std::function<void(std::chrono::nanoseconds waited)> knock_answered, rpc::KnockOptions knock) {
  // The long wait is a knock of our own, which an abandoned probe (close())
  // cuts at once; gRPC's connect, whose attempt cannot be cut, comes only
  // once the worker has answered and takes what a live worker takes.
  const rt::Clock::time_point began = rt::Clock::now();
  Result<void, rpc::TransportError> answered =
      co_await rpc::knock(addr, kPatientConnectBound, std::move(knock));
  if (!answered) {
    if (answered.error().kind() == rpc::TransportError::Kind::kInvalidUri) {
      co_return SdkError::config(
          fmt::format("invalid worker endpoint: {}", answered.error().text()));
    }
    co_return SdkError::from_transport(answered.error());
  }
  if (knock_answered) knock_answered(rt::Clock::now() - began);
  co_return co_await connect(std::move(addr), std::move(config));
}

asio::awaitable<Result<WorkerClient>> WorkerClient::connect_within(std::string addr,
                                                                   KorvaneConfig config,
                                                                   Duration connect_bound) {
  const WorkerWaitBounds bounds = WorkerWaitBounds::from_config(config);
  AuthSettings auth = AuthSettings::from_config(config);
  auth.timeout = std::min(auth.timeout, connect_bound);
  auth.deadline = rt::deadline_after(connect_bound);
  const AuthType auth_type = config.auth_type;
  Result<ConnectionRef> connection = co_await connect_authenticated(
      channel_options(addr, connect_bound, config.request_timeout, config.chunk_size), auth,
      "worker");
  if (!connection) co_return worker_connect_error(addr, std::move(connection).error());
  KLOG_DEBUG(kTarget, "connected to Korvane Worker", log::text("addr", addr),
             log::display("auth_type", display_text(auth_type)));
  co_return WorkerClient(std::move(addr), std::move(connection).value(), bounds);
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
  return queue(request, /*last=*/false);
}

rt::PushResult ReadRequestSender::try_push_last(pbb::ReadRequest&& request) {
  return queue(request, /*last=*/true);
}

rt::PushResult ReadRequestSender::queue(const pbb::ReadRequest& request, bool last) {
  if (is_closed()) return rt::PushResult::closed;
  if (shared_->call.queued_writes() >= kReadRequestQueueCapacity) return rt::PushResult::full;
  const bool taken = last ? shared_->call.send_last(request) : shared_->call.send(request);
  if (!taken) shared_->ended.store(true, std::memory_order_release);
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

namespace {
// A response as the reader sees it; once the call is over, later
// acknowledgements fail instead of queuing for nobody.
rpc::StatusOr<std::optional<rpc::ReadChunk>> seen(
    ReadBlockShared& shared, rpc::StatusOr<std::optional<rpc::ReadChunk>> item) {
  if (!item || !item->has_value()) shared.ended.store(true, std::memory_order_release);
  if (!item) return worker_status(std::move(item).error());
  return item;
}
}  // namespace

asio::awaitable<rpc::StatusOr<std::optional<rpc::ReadChunk>>> ReadBlockResponses::next() {
  rpc::StatusOr<std::optional<rpc::ReadChunk>> item = co_await shared_->call.read();
  co_return seen(*shared_, std::move(item));
}

asio::awaitable<rt::Timed<rpc::StatusOr<std::optional<rpc::ReadChunk>>>>
ReadBlockResponses::next_until(rt::Clock::time_point deadline) {
  rt::Timed<rpc::StatusOr<std::optional<rpc::ReadChunk>>> item =
      co_await shared_->call.read_until(deadline);
  if (item.timed_out()) {
    shared_->ended.store(true, std::memory_order_release);
    co_return item;
  }
  co_return seen(*shared_, std::move(*item));
}

void ReadBlockResponses::linger(rt::Clock::duration grace) {
  if (!shared_) return;
  shared_->ended.store(true, std::memory_order_release);
  shared_->call.linger(grace);
  shared_.reset();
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
  // A read gives a silent worker no more than its read bound for the
  // response head (the stream's one head deadline, not a timer of its own).
  auto shared = std::make_shared<ReadBlockShared>(rpc::read_block(
      connection_->channel, rt::saturating_duration_cast<rt::Clock::duration>(bounds_.read)));
  // Queued before the call is known to have started, so that it is the
  // stream's first message; a call that cannot take it has failed, and
  // start() tells how.
  const bool first_sent = shared->call.send(first);
  const grpc::Status started = worker_status(co_await shared->call.start());
  if (started.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // A stream has no deadline but its head's.
    co_return worker_silent_error(
        fmt::format("ReadBlock for block_id={} got no response within {}ms", block_id,
                    duration_to_ms(bounds_.read)));
  }
  if (!started.ok()) co_return SdkError::from_status(started);
  if (!first_sent) co_return SdkError::block_io("failed to send initial ReadRequest");
  co_return ReadBlockStream{ReadRequestSender(shared), ReadBlockResponses(shared)};
}

namespace {

// Waits at most `bound` for the worker's word on a question's call. The
// worker answered when anything of its own came: a message, the end of the
// stream, its response head, or a status it sent, whatever the status says
// (a worker that refuses the question is there to refuse it). No answer:
// the bound passed or a deadline of this side did (a silence), or the call
// ended on this side, or the connection went away (UNAVAILABLE: gRPC makes
// that status itself, in the shape of the peer's own, so the worker's own
// UNAVAILABLE counts as no answer too).
template <class Call>
asio::awaitable<Result<void>> answer_to(Call& call, Duration bound, const std::string& addr) {
  const auto silent = [&] {
    return worker_silent_error(
        fmt::format("worker {} did not answer within {}ms", addr, duration_to_ms(bound)));
  };
  auto answered = co_await call.read_until(rt::deadline_after(bound));
  // The head alone is the worker's word: its service took the question.
  if (call.head_arrived() || (!answered.timed_out() && *answered)) co_return Result<void>();
  if (answered.timed_out()) co_return silent();
  const grpc::Status status = worker_status(std::move(*answered).error());
  if (call.ended_here()) {
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) co_return silent();
    co_return SdkError::from_status(status);
  }
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) co_return SdkError::from_status(status);
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> WorkerClient::ask_alive() const {
  if (!connection_) co_return SdkError::from_status(no_connection());
  pbb::ReadRequest question;
  question.set_block_id(kAskBlockId);
  question.set_offset(0);
  question.set_length(0);
  question.set_chunk_size(kDefaultChunkSize);
  question.set_position_short(true);
  // Dropped at the end, which cancels the call: the answer is all it is for.
  rpc::ReadBlockCall call = rpc::read_block(
      connection_->channel, rt::saturating_duration_cast<rt::Clock::duration>(bounds_.read));
  call.send_last(question);
  co_return co_await answer_to(call, bounds_.read, addr_);
}

asio::awaitable<Result<void>> WorkerClient::ask_takes_writes() const {
  if (!connection_) co_return SdkError::from_status(no_connection());
  // A chunk before any command: no block or UFS file is named, so a live
  // worker can only refuse the stream, and nothing is created or reserved.
  // A worker whose block writes hang on their way to storage, or whose
  // write service is stuck, leaves it unanswered.
  // Never half-closed: the end of the request stream is a write's commit,
  // and a worker that took the missing command for its defaults would be
  // asked to commit a block. The call is cancelled once answered.
  rpc::WriteBlockCall call = rpc::write_block(connection_->channel);
  call.send_data(grpc::Slice());
  co_return co_await answer_to(call, bounds_.write, addr_);
}

// ---------------------------------------------------------------------------
// WriteBlock

WriteBlockHandle WorkerClient::write_block(std::int64_t block_id, std::int64_t space_to_reserve,
                                           std::int32_t request_type,
                                           std::optional<pbb::UfsCreateOptions> ufs_options,
                                           std::optional<bool> async_through) const {
  log::Span span =
      KLOG_INFO_SPAN(kTarget, "write_block", log::display("space_to_reserve", space_to_reserve),
                     log::display("block_id", block_id));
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
  auto call = std::make_unique<rpc::WriteBlockCall>(
      connection_ ? rpc::write_block(connection_->channel)
                  : rpc::WriteBlockCall(rpc::BidiCall::failed(no_connection())));
  KLOG_DEBUG(kTarget, "WriteBlock gRPC task started", log::display("block_id", block_id),
             log::text("addr", addr_));
  // Queued before the call is known to have started, so that it is the
  // stream's first message; a call that cannot take it has failed, and the
  // handle's first read tells how.
  call->send(initial);
  KLOG_DEBUG_IN(span, kTarget, "WriteBlock handle created", log::display("block_id", block_id));
  return WriteBlockHandle(block_id, drain_timeout, std::move(call));
}

WriteBlockHandle::WriteBlockHandle(std::int64_t block_id, Duration drain_timeout,
                                   std::unique_ptr<rpc::WriteBlockCall> call)
    : block_id_(block_id), drain_timeout_(drain_timeout), call_(std::move(call)) {}

WriteBlockHandle::WriteBlockHandle(WriteBlockHandle&& other) noexcept
    : block_id_(other.block_id_),
      drain_timeout_(other.drain_timeout_),
      call_(std::move(other.call_)),
      ending_(other.ending_),
      responses_ended_(other.responses_ended_),
      failure_(std::exchange(other.failure_, std::nullopt)),
      outcome_(std::exchange(other.outcome_, std::nullopt)) {}

WriteBlockHandle& WriteBlockHandle::operator=(WriteBlockHandle&& other) noexcept {
  if (this != &other) {
    WriteBlockHandle old(std::move(*this));  // dropped here, as a handle going out of scope
    block_id_ = other.block_id_;
    drain_timeout_ = other.drain_timeout_;
    call_ = std::move(other.call_);
    ending_ = other.ending_;
    responses_ended_ = other.responses_ended_;
    failure_ = std::exchange(other.failure_, std::nullopt);
    outcome_ = std::exchange(other.outcome_, std::nullopt);
  }
  return *this;
}

WriteBlockHandle::~WriteBlockHandle() {
  if (!call_ || ending_) return;
  KLOG_DEBUG(kTarget, "WriteBlockHandle dropped without close()/cancel(); aborting background task",
             log::display("block_id", block_id_));
  abandon();
}

void WriteBlockHandle::abandon() {
  if (call_) call_->cancel();
}

pbb::WriteRequest WriteBlockHandle::flush_request() {
  pbb::WriteRequest flush;
  flush.mutable_command()->set_flush(true);
  return flush;
}

rt::PushResult WriteBlockHandle::try_send(WriteBlockRequest& request) {
  if (!call_ || ending_) return rt::PushResult::closed;
  if (call_->queued_writes() >= kWriteRequestQueueCapacity) return rt::PushResult::full;
  const bool taken = std::holds_alternative<grpc::Slice>(request)
                         ? call_->send_data(std::move(std::get<grpc::Slice>(request)))
                         : call_->send(std::get<pbb::WriteRequest>(request));
  return taken ? rt::PushResult::ok : rt::PushResult::closed;
}

asio::awaitable<bool> WriteBlockHandle::send(WriteBlockRequest request) {
  switch (try_send(request)) {
    case rt::PushResult::ok:
      co_return true;
    case rt::PushResult::closed:
      co_return false;
    case rt::PushResult::full:
      break;
  }
  // Waits until gRPC has taken this one: by then the requests before it
  // have gone out too.
  if (auto* message = std::get_if<pbb::WriteRequest>(&request)) {
    co_return co_await call_->write(*message);
  }
  co_return co_await call_->write_data(std::move(std::get<grpc::Slice>(request)));
}

asio::awaitable<rt::Timed<WriteBlockHandle::Received>> WriteBlockHandle::receive_until(
    rt::Clock::time_point deadline) {
  rt::Timed<Received> got = co_await call_->read_until(deadline);
  if (got.timed_out()) co_return got;
  Received item = std::move(*got);
  if (item && item->has_value()) co_return item;
  responses_ended_ = true;
  if (!item) {
    const grpc::Status status = worker_status(std::move(item).error());
    // Whether the call failed before its stream existed.
    const bool refused = !(co_await call_->start()).ok();
    KLOG_WARN(kTarget, refused ? "WriteBlock RPC failed" : "server response error",
              log::display("block_id", block_id_), log::display("status", status_display(status)));
    item = status;
  } else {
    KLOG_DEBUG(kTarget, "server closed response stream", log::display("block_id", block_id_));
  }
  co_await rt::stop_if_abandoned();
  KLOG_DEBUG(kTarget, "WriteBlock gRPC task finished", log::display("block_id", block_id_));
  co_return item;
}

asio::awaitable<Result<std::optional<pbb::WriteResponse>>> WriteBlockHandle::next() {
  rt::Timed<Result<std::optional<pbb::WriteResponse>>> item =
      co_await next_until(rt::Clock::time_point::max());
  co_return std::move(*item);
}

asio::awaitable<rt::Timed<Result<std::optional<pbb::WriteResponse>>>> WriteBlockHandle::next_until(
    rt::Clock::time_point deadline) {
  // Closed or cancelled, or the stream already over: nothing more arrives.
  if (!call_ || ending_ || responses_ended_) {
    co_return Result<std::optional<pbb::WriteResponse>>(std::optional<pbb::WriteResponse>());
  }
  rt::Timed<Received> item = co_await receive_until(deadline);
  if (item.timed_out())
    co_return rt::Timed<Result<std::optional<pbb::WriteResponse>>>::timed_out_result();
  Received& received = *item;
  if (!received) {
    failure_ = server_error(received.error());
    co_return Result<std::optional<pbb::WriteResponse>>(*failure_);
  }
  co_return Result<std::optional<pbb::WriteResponse>>(std::move(*received));
}

SdkError WriteBlockHandle::server_error(const grpc::Status& status) const {
  return SdkError::grpc(
      fmt::format("WriteBlock server error for block_id={}: {}", block_id_, status_display(status)),
      GrpcStatus::from_grpc(status));
}

asio::awaitable<rt::Timed<Result<void>>> WriteBlockHandle::drain_until(
    rt::Clock::time_point deadline) {
  while (!responses_ended_) {
    rt::Timed<Received> item = co_await receive_until(deadline);
    if (item.timed_out()) co_return rt::Timed<Result<void>>::timed_out_result();
    const Received& received = *item;
    if (!received) co_return Result<void>(server_error(received.error()));
    if (!received->has_value()) break;
    KLOG_DEBUG(kTarget, "received final response from server", log::display("block_id", block_id_));
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> WriteBlockHandle::close() {
  rt::Timed<Result<void>> closed = co_await close_until(rt::Clock::time_point::max());
  co_return std::move(*closed);
}

asio::awaitable<rt::Timed<Result<void>>> WriteBlockHandle::close_until(
    rt::Clock::time_point bound) {
  if (outcome_) co_return *outcome_;
  if (!call_) co_return Result<void>();  // moved from
  ending_ = true;
  // Stays if this close() is abandoned: the block was not written.
  outcome_ = SdkError::internal(
      fmt::format("WriteBlock for block_id={} was abandoned while closing", block_id_));
  call_->writes_done();
  KLOG_DEBUG(kTarget, "closed write stream, waiting for server finalize",
             log::display("block_id", block_id_));
  // An abandoned close() cancels the call on its way out.
  struct CancelOnExit {
    rpc::WriteBlockCall* call;
    ~CancelOnExit() {
      if (call) call->cancel();
    }
  } cancel_if_abandoned{call_.get()};

  // A worker that never ends the stream must not hang close(): the drain is
  // bounded like any other wait on the worker, by the request time-out.
  const rt::Clock::time_point drain_deadline = rt::deadline_after(drain_timeout_);
  rt::Timed<Result<void>> drained = co_await drain_until(std::min(drain_deadline, bound));
  if (drained.timed_out() && bound < drain_deadline) {
    co_return rt::Timed<Result<void>>::timed_out_result();  // as an abandoned close()
  }
  if (drained.timed_out()) {
    KLOG_WARN(kTarget,
              "WriteBlock stream did not finish within the request time-out after close; aborting",
              log::display("block_id", block_id_), log::display("timeout", drain_timeout_));
    const std::string text =
        fmt::format("WriteBlock stream for block_id={} did not finish within {}ms after close",
                    block_id_, duration_to_ms(drain_timeout_));
    outcome_ = SdkError::grpc(text, GrpcStatus{GrpcStatus::kDeadlineExceeded, text, {}, {}});
    co_return *outcome_;  // the call is cancelled on the way out
  }
  cancel_if_abandoned.call = nullptr;
  Result<void> outcome = std::move(*drained);
  // A failure the writer already received still fails the block.
  if (outcome && failure_) outcome = *failure_;
  outcome_ = outcome;
  co_return outcome;
}

void WriteBlockHandle::cancel() {
  if (!call_ || ending_) return;
  ending_ = true;
  abandon();
  outcome_ = SdkError::internal(fmt::format("WriteBlock for block_id={} was cancelled", block_id_));
  KLOG_DEBUG(kTarget, "cancelled write stream", log::display("block_id", block_id_));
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
  KLOG_DEBUG(kTarget,
             "OpenLocalBlockGuard dropped — closing bidi stream, "
             "Worker will unlock block",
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
  auto [sender, receiver] = LocalBlockQueue::create(kOpenLocalBlockQueueCapacity);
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
      rpc::open_local_block(connection_->channel,
                            rt::saturating_duration_cast<rt::Clock::duration>(bounds_.read)),
      connection_);
  std::shared_ptr<rpc::OpenLocalBlockCall> call(stream, &stream->call);
  EndCallOnExit end_on_failure(call, receiver);
  rt::spawn(pump_requests(call, std::move(receiver))).detach();

  // A worker that opens the stream but never answers must not hold the
  // caller (or the short circuit's read behind it) for long: the head and
  // the answer are due within the read bound.
  const rt::Clock::time_point deadline = rt::deadline_after(bounds_.read);
  const auto silent = [&] {
    return worker_silent_error(
        fmt::format("OpenLocalBlock for block_id={} got no response within {}ms", block_id,
                    duration_to_ms(bounds_.read)));
  };
  const grpc::Status started = worker_status(co_await call->start());
  if (started.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) co_return silent();
  if (!started.ok()) co_return SdkError::from_status(started);
  // The answer's wait is a timer's, not the call's own bound: the grant is
  // then taken up on the caller's executor rather than on gRPC's thread, so
  // the block file is opened where the caller runs.
  rt::Timed<rpc::StatusOr<std::optional<pbb::OpenLocalBlockResponse>>> answered =
      co_await rt::with_timeout(call->read(), rt::time_left(deadline));
  if (answered.timed_out()) co_return silent();
  rpc::StatusOr<std::optional<pbb::OpenLocalBlockResponse>> first = std::move(*answered);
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
