#include "rpc/call.h"

#include <google/protobuf/message.h>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/detail/channel_core.h"
#include "rpc/detail/side_queue.h"
#include "rpc/detail/suspend.h"
#include "rt/deadline.h"

namespace korvane::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kRequestLimit = std::uint64_t{1} << 32;

// gRPC C++ accepts only visible ASCII and blanks (0x20-0x7E) in a text
// metadata value and aborts the process on anything else, so a tab or a byte
// above 0x7E, which a metadata value may otherwise hold, cannot be sent
// either.
bool is_sendable_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7e;
  });
}

// A call that may go ahead: the gRPC channel, or the status that stops it
// before anything is sent (readiness, then the channel-id check).
Result<std::shared_ptr<grpc::Channel>, grpc::Status> admit(const Channel& channel) {
  auto acquired = channel.core()->acquire();
  if (!acquired) return acquired;
  if (const std::string* id = channel.channel_id();
      id != nullptr && !(is_valid_channel_id(*id) && is_sendable_metadata_value(*id))) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "invalid channel-id");
  }
  return acquired;
}

// gRPC aborts the process when asked to send a default-constructed (invalid)
// ByteBuffer; such a buffer is sent as the empty message it stands for.
void make_sendable(grpc::ByteBuffer* message) {
  if (message->Valid()) return;
  grpc::Slice empty;
  *message = grpc::ByteBuffer(&empty, 1);
}

void add_channel_id(const Channel& channel, grpc::ClientContext* ctx) {
  if (const std::string* id = channel.channel_id()) ctx->AddMetadata("channel-id", *id);
}

// The instant a request time-out ends, or nullopt for none (also when it is
// too large to represent).
std::optional<std::chrono::system_clock::time_point> deadline_for(const ChannelOptions& options) {
  if (!options.request_timeout) return std::nullopt;
  const auto deadline =
      rt::saturating_add(std::chrono::system_clock::now(), *options.request_timeout);
  if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
  return deadline;
}

// --- unary -----------------------------------------------------------------

// Shared by the awaiting coroutine (through its cancellation hook) and gRPC's
// completion callback; the first of the two completes the coroutine.
//
// gRPC's own unary call, for its latency: a streaming reactor costs about a
// third more per round trip. Its one limit: gRPC delivers the status only
// after every message has been read, so a server that wrongly answers with
// two messages makes the call wait for its deadline.
struct UnaryState {
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  std::uint64_t limit = 0;
  std::mutex mu;
  detail::Completion<StatusOr<grpc::ByteBuffer>> done;

  // On a gRPC thread: only hands the result to the awaiting coroutine.
  void finish(const grpc::Status& status) {
    StatusOr<grpc::ByteBuffer> result = outcome(status);
    std::lock_guard lock(mu);
    done.complete({}, std::move(result));
  }

  // The awaiting coroutine was cancelled: it resumes at once (co_await
  // throws), and the call is cancelled behind it.
  void abort() {
    {
      std::lock_guard lock(mu);
      done.complete(asio::error::operation_aborted, detail::cancelled_status());
    }
    ctx.TryCancel();
  }

  StatusOr<grpc::ByteBuffer> outcome(const grpc::Status& status) {
    // A message is checked before the status that follows it, as it arrives first.
    if (response.Valid()) {
      if (auto s = check_response_size(response.Length(), limit); !s.ok()) return s;
    }
    if (!status.ok()) return status;
    if (!response.Valid()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
    }
    grpc::ByteBuffer out;
    out.Swap(&response);
    return out;
  }
};

}  // namespace

grpc::Status check_request_size(std::uint64_t size) {
  if (size < kRequestLimit) return grpc::Status::OK;
  return grpc::Status(
      grpc::StatusCode::RESOURCE_EXHAUSTED,
      "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes");
}

grpc::Status check_response_size(std::uint64_t size, std::uint64_t limit) {
  if (size <= limit) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: found " + std::to_string(size) +
                          " bytes, the limit is: " + std::to_string(limit) + " bytes");
}

grpc::Status encode_request(const google::protobuf::Message& request, grpc::ByteBuffer* out) {
  if (auto s = check_request_size(request.ByteSizeLong()); !s.ok()) return s;
  return encode_message(request, out);
}

namespace detail {
StatusOr<grpc::ByteBuffer> encode_for_call(const Channel& channel,
                                           const google::protobuf::Message& request) {
  // Readiness and the channel-id check come before encoding, as for every call.
  if (auto admitted = admit(channel); !admitted) return std::move(admitted).error();
  grpc::ByteBuffer bytes;
  if (grpc::Status s = encode_request(request, &bytes); !s.ok()) return s;
  return bytes;
}
}  // namespace detail

asio::awaitable<StatusOr<grpc::ByteBuffer>> unary_call(Channel channel,
                                                       const MethodDescriptor& method,
                                                       grpc::ByteBuffer request) {
  auto admitted = admit(channel);
  if (!admitted) co_return std::move(admitted).error();
  if (auto s = check_request_size(request.Length()); !s.ok()) co_return s;

  auto state = std::make_shared<UnaryState>();
  make_sendable(&request);
  state->request.Swap(&request);
  state->limit = channel.options().max_response_bytes;
  add_channel_id(channel, &state->ctx);
  if (auto deadline = deadline_for(channel.options())) state->ctx.set_deadline(*deadline);

  co_return co_await detail::suspend<StatusOr<grpc::ByteBuffer>>(
      [&](detail::Completion<StatusOr<grpc::ByteBuffer>> done) {
        {
          std::lock_guard lock(state->mu);
          state->done = std::move(done);
          state->done.on_cancel(
              [weak = std::weak_ptr<UnaryState>(state)](asio::cancellation_type t) {
                if (!detail::stops_call(t)) return;
                if (auto s = weak.lock()) s->abort();
              });
        }
        grpc::GenericStub stub(*admitted);
        // The callback keeps the state (and so the context and the buffers)
        // alive until gRPC is done with the call.
        stub.UnaryCall(&state->ctx, std::string(method.full_path), grpc::StubOptions(),
                       &state->request, &state->response,
                       [state](grpc::Status status) { state->finish(status); });
      });
}

// --- streams -----------------------------------------------------------------

namespace detail {

// The state of one streaming call, shared by the handle and gRPC's reactor.
//
// Rules that keep it safe:
// - While the call may still need new operations (reads, writes, the
//   half-close), the state holds a gRPC hold on the reactor, so OnDone cannot
//   run and free gRPC's call object under a StartRead/StartWrite. The hold is
//   removed once the response side has ended or the call was cancelled;
//   after that no operation is started.
// - The reactor keeps the state alive (self_) until OnDone.
// - One mutex guards everything; gRPC never runs a reaction inline from a
//   Start* call, so starting operations under the lock cannot deadlock.
// - Waiters are completed through Completion, which posts to the awaiting
//   coroutine's executor: no user code runs on gRPC's threads.
// - A cancelled waiter resumes at once (operation_aborted) and cancels the
//   call; the other waiters then end with the call's final status.
class StreamState final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                          public std::enable_shared_from_this<StreamState> {
 public:
  explicit StreamState(std::uint64_t limit) : limit_(limit) {}

  static std::shared_ptr<StreamState> failed(grpc::Status status) {
    auto state = std::make_shared<StreamState>(0);
    state->done_ = true;
    state->final_status_ = std::move(status);
    return state;
  }

  // A server-streaming call passes its one request. Every stream gets the
  // channel's request time-out as a bound on the wait for the response head
  // (not on the whole stream, which may legitimately run longer): a worker
  // that never answers a ReadBlock must not hang its reader.
  static std::shared_ptr<StreamState> open(const Channel& channel, const MethodDescriptor& method,
                                           std::optional<grpc::ByteBuffer> only_request) {
    auto admitted = admit(channel);
    if (!admitted) return failed(std::move(admitted).error());
    if (only_request) {
      if (auto s = check_request_size(only_request->Length()); !s.ok()) return failed(std::move(s));
    }
    const auto head_deadline = deadline_for(channel.options());
    auto state = std::make_shared<StreamState>(channel.options().max_response_bytes);
    state->start(channel, method, *admitted, std::move(only_request), head_deadline);
    return state;
  }

  // --- coroutine side ---

  void park_start(Completion<grpc::Status> done) {
    std::lock_guard lock(mu_);
    if (head_ == Head::kArrived) return done.complete({}, grpc::Status::OK);
    if (local_status_) return done.complete({}, *local_status_);
    if (done_) return done.complete({}, final_status_);
    start_waiters_.push_back(park(std::move(done)));
  }

  void park_write(grpc::ByteBuffer message, Completion<bool> done) {
    std::lock_guard lock(mu_);
    if (auto s = check_request_size(message.Length()); !s.ok()) {
      fail_locked(std::move(s));
      return done.complete({}, false);
    }
    if (!can_write_locked()) return done.complete({}, false);
    make_sendable(&message);
    writes_.push_back(PendingWrite{std::move(message), park(std::move(done))});
    pump_writes_locked();
  }

  void writes_done() {
    std::lock_guard lock(mu_);
    if (writes_done_wanted_) return;
    writes_done_wanted_ = true;
    pump_writes_locked();
  }

  void park_read(Completion<ReadResult> done) {
    std::lock_guard lock(mu_);
    if (local_status_) return done.complete({}, *local_status_);
    if (!buffered_.empty()) {
      grpc::ByteBuffer message;
      message.Swap(&buffered_.front());
      buffered_.pop_front();
      done.complete({}, std::optional<grpc::ByteBuffer>(std::move(message)));
      read_ahead_locked();
      return;
    }
    if (done_) return done.complete({}, end_result_locked());
    if (read_waiter_) {
      return done.complete({}, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                            "another read is already pending"));
    }
    read_waiter_ = park(std::move(done));
    read_ahead_locked();
  }

  void park_finish(Completion<grpc::Status> done) {
    std::lock_guard lock(mu_);
    if (done_) return done.complete({}, final_status_);
    finish_waiters_.push_back(park(std::move(done)));
    draining_ = true;
    buffered_.clear();
    read_ahead_locked();
  }

  void cancel() {
    std::lock_guard lock(mu_);
    cancel_locked();
  }

  void fail(grpc::Status status) {
    std::lock_guard lock(mu_);
    fail_locked(std::move(status));
  }

  // --- gRPC reactions (gRPC threads) ---

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (head_alarm_) head_alarm_->Cancel();
    if (!ok) {
      head_ = Head::kAbsent;  // start waiters learn the status in OnDone
      return;
    }
    head_ = Head::kArrived;
    for (auto& w : start_waiters_) w.complete(grpc::Status::OK);
    start_waiters_.clear();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    read_outstanding_ = false;
    if (!ok) {
      read_closed_ = true;
      release_hold_locked();
      return;
    }
    grpc::ByteBuffer message;
    message.Swap(&incoming_);
    if (draining_) return read_ahead_locked();
    if (auto s = check_response_size(message.Length(), limit_); !s.ok()) {
      return fail_locked(std::move(s));
    }
    if (read_waiter_) {
      Parked<ReadResult> waiter = std::move(read_waiter_);
      waiter.complete(std::optional<grpc::ByteBuffer>(std::move(message)));
    } else {
      buffered_.emplace_back();
      buffered_.back().Swap(&message);
    }
    read_ahead_locked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_outstanding_ = false;
    outgoing_.Clear();
    Parked<bool> waiter = std::move(write_in_flight_);
    waiter.complete(ok);
    if (!ok) {
      write_failed_ = true;
      fail_queued_writes_locked();
      return;
    }
    pump_writes_locked();
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<StreamState> self;
    {
      std::lock_guard lock(mu_);
      self.swap(self_);
      if (head_alarm_) head_alarm_->Cancel();
      done_ = true;
      final_status_ = local_status_ ? *local_status_ : status;
      for (auto& w : start_waiters_) w.complete(final_status_);
      start_waiters_.clear();
      if (read_waiter_) {
        Parked<ReadResult> waiter = std::move(read_waiter_);
        waiter.complete(end_result_locked());
      }
      fail_queued_writes_locked();
      for (auto& w : finish_waiters_) w.complete(final_status_);
      finish_waiters_.clear();
    }
    // `self` goes last, outside the lock: it may be the final reference.
  }

 private:
  enum class Head { kPending, kArrived, kAbsent };

  // Messages received ahead of read() at most (plus the one being received).
  static constexpr std::size_t kReadAhead = 2;

  struct PendingWrite {
    grpc::ByteBuffer message;
    Parked<bool> done;
  };

  // Fires on the side queue when the head deadline passes (ok) or the alarm
  // was cancelled (!ok).
  class HeadTimeout final : public SideEvent {
   public:
    explicit HeadTimeout(std::weak_ptr<StreamState> state) : state_(std::move(state)) {}
    void fire(bool ok) override {
      if (!ok) return;
      if (auto state = state_.lock()) state->head_timed_out();
    }

   private:
    std::weak_ptr<StreamState> state_;
  };

  void start(const Channel& channel, const MethodDescriptor& method,
             const std::shared_ptr<grpc::Channel>& grpc_channel,
             std::optional<grpc::ByteBuffer> only_request,
             std::optional<std::chrono::system_clock::time_point> head_deadline) {
    std::lock_guard lock(mu_);
    if (head_deadline) {
      head_alarm_ = std::make_unique<grpc::Alarm>();
      auto event = std::make_unique<HeadTimeout>(weak_from_this());
      head_alarm_->Set(side_queue(), *head_deadline, event.release());
    }
    add_channel_id(channel, &ctx_);
    grpc::GenericStub stub(grpc_channel);
    stub.PrepareBidiStreamingCall(&ctx_, std::string(method.full_path), grpc::StubOptions(), this);
    self_ = shared_from_this();
    AddHold();
    hold_ = true;
    if (only_request) {
      // One message and the half-close in a single operation.
      make_sendable(&*only_request);
      outgoing_.Swap(&*only_request);
      write_outstanding_ = true;
      writes_done_wanted_ = writes_done_sent_ = true;
      StartWriteLast(&outgoing_, grpc::WriteOptions());
    }
    read_ahead_locked();  // also how the end of the response side is noticed
    StartCall();
  }

  void head_timed_out() {
    std::lock_guard lock(mu_);
    if (head_ != Head::kPending || done_) return;
    fail_locked(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
  }

  // Gives a waiter its id and hooks it to its coroutine's cancellation.
  template <class T>
  Parked<T> park(Completion<T> done) {
    const std::uint64_t id = ++next_id_;
    done.on_cancel([weak = weak_from_this(), id](asio::cancellation_type type) {
      if (!stops_call(type)) return;
      if (auto state = weak.lock()) state->abort_waiter(id);
    });
    return Parked<T>(id, std::move(done));
  }

  // The coroutine behind waiter `id` was cancelled: if that waiter is still
  // pending, it resumes at once with operation_aborted and the call is
  // cancelled. A hook left over from a finished wait finds nothing to do.
  void abort_waiter(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (!abort_if(id)) return;
    cancel_locked();
  }

  bool abort_if(std::uint64_t id) {
    auto take = [id](auto& waiters, auto placeholder) {
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id() == id) {
          it->abort(std::move(placeholder));
          waiters.erase(it);
          return true;
        }
      }
      return false;
    };
    if (read_waiter_ && read_waiter_.id() == id) {
      Parked<ReadResult> waiter = std::move(read_waiter_);
      waiter.abort(cancelled_status());
      return true;
    }
    if (write_in_flight_ && write_in_flight_.id() == id) {
      Parked<bool> waiter = std::move(write_in_flight_);
      waiter.abort(false);
      return true;
    }
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
      if (it->done.id() == id) {
        it->done.abort(false);
        writes_.erase(it);
        return true;
      }
    }
    return take(start_waiters_, cancelled_status()) || take(finish_waiters_, cancelled_status());
  }

  bool can_write_locked() const {
    return hold_ && !done_ && !write_failed_ && !writes_done_wanted_;
  }

  // Keeps one read outstanding while fewer than kReadAhead messages wait
  // unread, and none once the response side has ended. Reading ahead lets
  // gRPC receive the next message while the caller handles this one; the
  // bound keeps a slow reader from buffering a whole stream.
  void read_ahead_locked() {
    if (!hold_ || read_outstanding_ || read_closed_ || buffered_.size() >= kReadAhead) return;
    read_outstanding_ = true;
    StartRead(&incoming_);
  }

  void pump_writes_locked() {
    if (!hold_ || write_outstanding_) return;
    if (!writes_.empty()) {
      PendingWrite& next = writes_.front();
      outgoing_.Swap(&next.message);
      write_in_flight_ = std::move(next.done);
      writes_.pop_front();
      write_outstanding_ = true;
      StartWrite(&outgoing_);
      return;
    }
    if (writes_done_wanted_ && !writes_done_sent_) {
      writes_done_sent_ = true;
      StartWritesDone();
    }
  }

  void fail_queued_writes_locked() {
    for (auto& w : writes_) w.done.complete(false);
    writes_.clear();
  }

  // No new operation after this: lets OnDone come once the outstanding ones
  // have finished.
  void release_hold_locked() {
    if (!hold_) return;
    hold_ = false;
    fail_queued_writes_locked();
    RemoveHold();
  }

  void cancel_locked() {
    if (done_) return;
    buffered_.clear();
    if (!cancelled_) {
      cancelled_ = true;
      ctx_.TryCancel();
    }
    release_hold_locked();
  }

  // A failure this layer detected: it becomes the call's status, and a
  // pending read learns it at once.
  void fail_locked(grpc::Status status) {
    if (!local_status_ && !done_) local_status_ = std::move(status);
    cancel_locked();
    if (read_waiter_ && local_status_) {
      Parked<ReadResult> waiter = std::move(read_waiter_);
      waiter.complete(*local_status_);
    }
  }

  ReadResult end_result_locked() const {
    if (final_status_.ok()) return std::optional<grpc::ByteBuffer>();
    return final_status_;
  }

  std::mutex mu_;
  grpc::ClientContext ctx_;
  const std::uint64_t limit_;
  std::shared_ptr<StreamState> self_;  // the reactor's own reference, until OnDone
  bool hold_ = false;
  std::uint64_t next_id_ = 0;

  Head head_ = Head::kPending;
  std::vector<Parked<grpc::Status>> start_waiters_;
  std::unique_ptr<grpc::Alarm> head_alarm_;  // bounds the wait for the head

  grpc::ByteBuffer incoming_;  // target of the outstanding read
  bool read_outstanding_ = false;
  bool read_closed_ = false;
  bool draining_ = false;                  // finish() discards what is still coming
  std::deque<grpc::ByteBuffer> buffered_;  // received, not yet read
  Parked<ReadResult> read_waiter_;

  std::deque<PendingWrite> writes_;
  grpc::ByteBuffer outgoing_;  // message of the outstanding write
  Parked<bool> write_in_flight_;
  bool write_outstanding_ = false;
  bool write_failed_ = false;
  bool writes_done_wanted_ = false;
  bool writes_done_sent_ = false;

  bool cancelled_ = false;
  std::optional<grpc::Status> local_status_;
  bool done_ = false;
  grpc::Status final_status_;
  std::vector<Parked<grpc::Status>> finish_waiters_;
};

}  // namespace detail

BidiCall::BidiCall(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
BidiCall::BidiCall(BidiCall&&) noexcept = default;

BidiCall& BidiCall::operator=(BidiCall&& other) noexcept {
  if (this != &other) {
    if (state_) state_->cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

BidiCall::~BidiCall() {
  if (state_) state_->cancel();
}

BidiCall BidiCall::open(const Channel& channel, const MethodDescriptor& method) {
  return BidiCall(detail::StreamState::open(channel, method, std::nullopt));
}

BidiCall BidiCall::failed(grpc::Status status) {
  return BidiCall(detail::StreamState::failed(std::move(status)));
}

asio::awaitable<grpc::Status> BidiCall::start() {
  auto state = state_;
  co_return co_await detail::suspend<grpc::Status>(
      [&](detail::Completion<grpc::Status> done) { state->park_start(std::move(done)); });
}

asio::awaitable<bool> BidiCall::write(grpc::ByteBuffer message) {
  auto state = state_;
  co_return co_await detail::suspend<bool>([&](detail::Completion<bool> done) {
    state->park_write(std::move(message), std::move(done));
  });
}

void BidiCall::writes_done() { state_->writes_done(); }

asio::awaitable<ReadResult> BidiCall::read() {
  auto state = state_;
  co_return co_await detail::suspend<ReadResult>(
      [&](detail::Completion<ReadResult> done) { state->park_read(std::move(done)); });
}

asio::awaitable<grpc::Status> BidiCall::finish() {
  auto state = state_;
  co_return co_await detail::suspend<grpc::Status>(
      [&](detail::Completion<grpc::Status> done) { state->park_finish(std::move(done)); });
}

void BidiCall::cancel() { state_->cancel(); }

void BidiCall::fail(grpc::Status status) { state_->fail(std::move(status)); }

ServerStream ServerStream::open(const Channel& channel, const MethodDescriptor& method,
                                grpc::ByteBuffer request) {
  return ServerStream(BidiCall(detail::StreamState::open(channel, method, std::move(request))));
}

}  // namespace korvane::rpc
