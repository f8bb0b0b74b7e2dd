#include "rpc/call.h"

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/detail/channel_core.h"
#include "rpc/detail/deadline_watch.h"
#include "rpc/detail/queue_thread.h"
#include "rpc/detail/suspend.h"
#include "rpc/detail/unary_queue.h"
#include "rt/deadline.h"
#include "rt/handover.h"
#include "rt/inline_steps.h"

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
// Unary calls in flight in the process.
std::atomic<int> unary_in_flight{0};

// With more than this many calls in flight (the new one counted), a new one
// ends on the unary queue.
constexpr int kQueuedFrom = 8;

// A message larger than this goes to its reader's own thread even when a
// reaction hands it over (rt/inline_steps.h): the reader copies it there
// while gRPC receives the next one. A 64 MiB block read about a third slower
// with each chunk's copy on gRPC's thread.
constexpr std::size_t kInlineReadBytes = 64 * 1024;

// gRPC's own unary call, for its latency: a streaming reactor costs about a
// third more per round trip. Its one limit: gRPC delivers the status only
// after every message has been read, so a server that wrongly answers with
// two messages makes the call wait for its deadline.
//
// Where it ends depends on the load and on where it starts. With few calls
// in flight, through the callback API, on the gRPC thread that read the
// response: the unary queue's thread would stand between that thread and
// the caller, one more wake-up per call. With many, on the unary queue
// (detail/unary_queue.h), whose thread takes many completions per wake-up:
// a tenth less CPU per call with 64 in flight. Except for a call started by
// a step that runs in one of gRPC's callbacks (rt/inline_steps.h): it stays
// on the callback API, so that the step after it, which often starts a
// stream, runs on gRPC's threads too. Started from the queue's thread, a
// stream wakes one of gRPC's pollers; 64 small reads in flight took about a
// fifth less CPU each with the rule.
struct UnaryState final : detail::QueueTag {
  UnaryState() { unary_in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~UnaryState() { unary_in_flight.fetch_sub(1, std::memory_order_relaxed); }

  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  grpc::Status status;                                             // queued calls
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;  // queued calls
  std::shared_ptr<UnaryState> self;  // set while gRPC holds the tag of a queued call
  std::uint64_t limit = 0;
  std::mutex mu;
  detail::Completion<StatusOr<MessageBuffer>> done;
  // From the starting thread to the one gRPC ends the call on. Among what it
  // orders is the awaiting coroutine's frame, which the caller touched last
  // before the start and the resumed coroutine frees.
  rt::Handover handover;

  // The queue's thread: gRPC is done with the call and its buffers.
  void run(bool /*ok: always true for a unary call's finish*/) override {
    handover.take_over();
    std::shared_ptr<UnaryState> keep = std::move(self);
    finish(status);
  }

  static bool ends_on_queue() {
    // This call counts itself already.
    if (unary_in_flight.load(std::memory_order_relaxed) <= kQueuedFrom) return false;
    if (rt::inside_reaction() && !detail::on_unary_queue_thread()) return false;
    // A queue whose thread cannot start would never deliver the call's end:
    // the call stays on the callback API.
    return !detail::unary_queue().prepare();
  }

  // `queued`: ends_on_queue(), asked by the caller, which decides by it who
  // keeps the state.
  void start(const std::shared_ptr<grpc::Channel>& channel, const MethodDescriptor& method,
             const std::shared_ptr<UnaryState>& me, bool queued) {
    grpc::GenericStub stub(channel);
    if (queued) {
      // The tag keeps the state (and so the context and the buffers) alive
      // until gRPC is done with the call.
      reader = stub.PrepareUnaryCall(&ctx, std::string(method.full_path), request,
                                     detail::unary_queue().expect());
      self = me;
      handover.hand_over();
      reader->StartCall();
      reader->Finish(&response, &status, this);
      return;
    }
    // The callback keeps the state alive until gRPC is done with the call.
    handover.hand_over();
    stub.UnaryCall(&ctx, std::string(method.full_path), grpc::StubOptions(), &request, &response,
                   [me](grpc::Status status) {
                     me->handover.take_over();
                     rt::ReactionScope reaction;
                     me->finish(status);
                   });
  }

  // On a gRPC thread: only hands the result to the awaiting coroutine.
  void finish(const grpc::Status& status) {
    StatusOr<MessageBuffer> result = outcome(status);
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

  StatusOr<MessageBuffer> outcome(const grpc::Status& status) {
    // A message is checked before the status that follows it, as it arrives first.
    if (response.Valid()) {
      if (auto s = check_response_size(response.Length(), limit); !s.ok()) return s;
    }
    if (!status.ok()) return status;
    if (!response.Valid()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
    }
    return MessageBuffer(std::move(response));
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

CheckedRequest check_request(MessageBuffer message) {
  if (auto s = check_request_size(message.size()); !s.ok()) return s;
  return message;
}

CheckedRequest encode_checked(const google::protobuf::Message& request) {
  grpc::ByteBuffer bytes;
  if (grpc::Status s = encode_request(request, &bytes); !s.ok()) return s;
  return MessageBuffer(std::move(bytes));
}

asio::awaitable<StatusOr<MessageBuffer>> unary_checked(Channel channel,
                                                       const MethodDescriptor& method,
                                                       CheckedRequest request) {
  auto admitted = admit(channel);
  if (!admitted) co_return std::move(admitted).error();
  if (!request) co_return std::move(request).error();

  auto state = std::make_shared<UnaryState>();
  make_sendable(&request->get());
  state->request.Swap(&request->get());
  state->limit = channel.options().max_response_bytes;
  add_channel_id(channel, &state->ctx);
  if (auto deadline = deadline_for(channel.options())) state->ctx.set_deadline(*deadline);

  co_return co_await detail::suspend<StatusOr<MessageBuffer>>(
      [&](detail::Completion<StatusOr<MessageBuffer>> done) {
        {
          std::lock_guard lock(state->mu);
          state->done = std::move(done);
          state->done.on_cancel(
              [weak = std::weak_ptr<UnaryState>(state)](asio::cancellation_type t) {
                if (!detail::stops_call(t)) return;
                if (auto s = weak.lock()) s->abort();
              });
        }
        // Where the call is torn down. Through the callback API (few calls
        // in flight, each one's latency counts) gRPC alone keeps the state:
        // the call goes on the thread that completed it, after the response
        // was handed over, instead of on the caller's path where the
        // awaiting coroutine resumes (an event loop's thread woken by that
        // hand-over). A call ending on the queue is torn down where its
        // coroutine resumes: the queue's one thread takes the completions of
        // all the others, and tearing them all down as well held those up
        // (a batch of get_status calls took a tenth more CPU per call).
        // Decided before the start: once started, the call may complete and
        // its coroutine resume and end on another thread before this
        // returns, so nothing here may touch the frame after it.
        const bool queued = UnaryState::ends_on_queue();
        const std::shared_ptr<UnaryState> call = state;
        if (!queued) state.reset();
        call->start(*admitted, method, call, queued);
      });
}

}  // namespace detail

asio::awaitable<StatusOr<MessageBuffer>> unary_call(Channel channel, const MethodDescriptor& method,
                                                    MessageBuffer request) {
  return detail::unary_checked(std::move(channel), method,
                               detail::check_request(std::move(request)));
}

// --- streams -----------------------------------------------------------------

namespace detail {

// The state of one streaming call, shared by the handle and gRPC's reactor:
// the call itself (head, status, start and finish waiters) and one small
// object per flow, each with its own gRPC hold and its own next step.
//
//   Reads (response side):
//     kReading --finish()--> kDraining
//     kReading, kDraining --response side ended, or call stopped--> kClosed
//   Writes (request side):
//     kOpen --writes_done()--> kClosing --queue sent, half-close started--> kHalfClosed
//     kOpen, kClosing --a write failed, response side ended, or call stopped--> kClosed
//
// A flow holds its hold while it may still start an operation from outside
// a reaction: Reads until kClosed, Writes while kOpen or kClosing (a
// server-streaming call sends its one request with the half-close and starts
// in kHalfClosed, without a hold). OnDone comes once both holds are gone and
// the operations in flight have finished. The legal combinations:
//
//   call                  Reads                 Writes
//   running               kReading, kDraining   any
//   running, response     kClosed               kHalfClosed, kClosed
//     side ended                                  (nothing more can be sent)
//   stopped (cancelled    kClosed               kHalfClosed, kClosed
//     or failed here)
//   done (OnDone)         kClosed, no waiter    kHalfClosed or kClosed, empty queue
//
// Messages received and not yet read stay buffered through kClosed: the
// end of the response side, or a failure the stream's own content caused
// (an oversized message), comes after them. Only the caller's cancel() and
// fail(), and finish(), drop them.
//
// Rules that keep it safe:
// - A flow starts an operation from outside a reaction only while it holds
//   its hold, so OnDone cannot run and free gRPC's call object under a
//   StartRead/StartWrite.
// - One mutex guards the call and both flows; gRPC never runs a reaction
//   inline from a Start* call, so starting operations under the lock cannot
//   deadlock.
// - The reactor keeps the state alive (self_) until OnDone.
// - Waiters are completed through Completion, which posts to the awaiting
//   coroutine's executor, or (an executor shared with gRPC's threads,
//   rt/inline_steps.h) leaves the awaiting step to run when the reaction
//   ends: every reaction opens with a ReactionScope, so that step runs after
//   the lock is released, never under it.
// - A cancelled waiter resumes at once (operation_aborted) and cancels the
//   call; the other waiters then end with the call's final status.
// How a waiter ended before its operation did.
enum class WaitEnd { kCancelled, kTimedOut };

template <class T>
void end_wait(Parked<T>& waiter, WaitEnd how, T placeholder) {
  if (how == WaitEnd::kTimedOut) {
    waiter.time_out(std::move(placeholder));
  } else {
    waiter.abort(std::move(placeholder));
  }
}

class StreamState final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                          public std::enable_shared_from_this<StreamState> {
 public:
  explicit StreamState(std::uint64_t limit) : reads_(*this, limit), writes_(*this) {}

  static std::shared_ptr<StreamState> failed(grpc::Status status) {
    auto state = std::make_shared<StreamState>(0);
    state->done_ = true;
    state->refused_here_ = true;
    state->final_status_ = std::move(status);
    return state;
  }

  // A server-streaming call passes its one request. Every stream gets the
  // channel's request time-out as a bound on the wait for the response head
  // (not on the whole stream, which may legitimately run longer): a worker
  // that never answers a ReadBlock must not hang its reader.
  static std::shared_ptr<StreamState> open(const Channel& channel, const MethodDescriptor& method,
                                           std::optional<CheckedRequest> only_request,
                                           std::optional<rt::Clock::duration> head_timeout = {}) {
    auto admitted = admit(channel);
    if (!admitted) return failed(std::move(admitted).error());
    if (only_request && !*only_request) return failed(std::move(*only_request).error());
    // A caller's tighter bound replaces the request time-out rather than
    // arming a deadline of its own: one per stream.
    std::optional<rt::Clock::duration> head = channel.options().request_timeout;
    if (head_timeout && (!head || *head_timeout < *head)) head = head_timeout;
    const rt::Clock::time_point head_deadline = rt::deadline_after(head);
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

  // `message` has passed the size check.
  void park_write(MessageBuffer message, Completion<bool> done, rt::Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (!writes_.accepts()) return done.complete({}, false);
    writes_.queue(std::move(message), park(std::move(done), deadline));
  }

  // As park_write, with nobody to tell when the message has gone out; a
  // last message half-closes the request side after it.
  bool send(MessageBuffer message, bool last) {
    std::lock_guard lock(mu_);
    if (!writes_.accepts()) return false;
    writes_.queue(std::move(message), Parked<bool>(), last);
    return true;
  }

  std::size_t queued_writes() {
    std::lock_guard lock(mu_);
    return writes_.queued();
  }

  void writes_done() {
    std::lock_guard lock(mu_);
    writes_.close_after_queue();
  }

  // The next item: a buffered message, then the call's end.
  void park_read(Completion<ReadResult> done, rt::Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (auto message = reads_.take()) {
      rt::ReactionPause large(message->size() > kInlineReadBytes);
      return done.complete({}, std::move(message));
    }
    if (auto end = end_locked()) return done.complete({}, std::move(*end));
    if (reads_.has_waiter()) {
      return done.complete({}, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                            "another read is already pending"));
    }
    reads_.wait(park(std::move(done), deadline));
  }

  void park_finish(Completion<grpc::Status> done, rt::Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (done_) return done.complete({}, final_status_);
    finish_waiters_.push_back(park(std::move(done), deadline));
    reads_.drain();
  }

  // The owner is done with the call: the request side half-closes after
  // the queued messages, whatever still arrives is discarded, and a call
  // that has not ended within `grace` is cancelled. The reactor keeps the
  // state until OnDone.
  void linger(rt::Clock::duration grace) {
    std::lock_guard lock(mu_);
    writes_.close_after_queue();
    if (done_) return;
    reads_.drain();
    linger_deadline_ = ArmedDeadline(rt::deadline_after(grace), [weak = weak_from_this()] {
      if (auto state = weak.lock()) state->cancel();
    });
  }

  void cancel() {
    std::lock_guard lock(mu_);
    reads_.drop_buffered();
    stop_locked();
  }

  bool head_arrived() const {
    std::lock_guard lock(mu_);
    return head_ == Head::kArrived;
  }

  bool ended_here() const {
    std::lock_guard lock(mu_);
    return refused_here_ || local_status_.has_value() || cancelled_;
  }

  // The caller's failure (a message it could not decode): what was received
  // after that message is dropped.
  void fail(grpc::Status status) {
    std::lock_guard lock(mu_);
    reads_.drop_buffered();
    end_with_locked(std::move(status));
  }

  // --- gRPC reactions (gRPC threads) ---

  void OnReadInitialMetadataDone(bool ok) override {
    rt::ReactionScope reaction;
    std::lock_guard lock(mu_);
    head_deadline_.disarm();
    if (!ok) {
      head_ = Head::kAbsent;  // start waiters learn the status in OnDone
      return;
    }
    head_ = Head::kArrived;
    for (auto& w : start_waiters_) w.complete(grpc::Status::OK);
    start_waiters_.clear();
  }

  void OnReadDone(bool ok) override {
    rt::ReactionScope reaction;
    std::lock_guard lock(mu_);
    reads_.on_read_done(ok);
  }

  void OnWriteDone(bool ok) override {
    rt::ReactionScope reaction;
    std::lock_guard lock(mu_);
    writes_.on_write_done(ok);
  }

  void OnDone(const grpc::Status& status) override {
    rt::ReactionScope reaction;
    std::shared_ptr<StreamState> self;
    {
      std::lock_guard lock(mu_);
      self.swap(self_);
      head_deadline_.disarm();
      linger_deadline_.disarm();
      done_ = true;
      final_status_ = local_status_ ? *local_status_ : status;
      for (auto& w : start_waiters_) w.complete(final_status_);
      start_waiters_.clear();
      reads_.wake(end_result_locked());
      for (auto& w : finish_waiters_) w.complete(final_status_);
      finish_waiters_.clear();
    }
    // `self` goes last, outside the lock: it may be the final reference.
  }

 private:
  enum class Head { kPending, kArrived, kAbsent };

  // The response side. Its next step after each read is the next read, as
  // long as fewer than kReadAhead messages wait unread: gRPC receives the
  // next message while the caller handles this one, and a slow reader does
  // not buffer a whole stream.
  class Reads {
   public:
    enum class State { kReading, kDraining, kClosed };

    Reads(StreamState& call, std::uint64_t limit) : call_(call), limit_(limit) {}

    // Before StartCall: the flow's hold and its first read (also how the end
    // of the response side is noticed when nobody reads).
    void open() {
      call_.AddHold();
      state_ = State::kReading;
      next_read();
    }

    void on_read_done(bool ok) {
      outstanding_ = false;
      if (!ok) {
        // The response side has ended: nothing more can be sent either.
        close();
        call_.writes_.close();
        return;
      }
      MessageBuffer message(std::move(incoming_));
      // The read ahead of the caller, done after the call was stopped
      // (cancelled, failed, timed out): the caller is done with the stream,
      // and its next read must see the status, not this message.
      if (state_ == State::kClosed) return;
      if (state_ == State::kDraining) return next_read();
      if (auto s = check_response_size(message.size(), limit_); !s.ok()) {
        // The stream's own content ends it: after what came before.
        return call_.end_with_locked(std::move(s));
      }
      if (waiter_) {
        Parked<ReadResult> waiter = std::move(waiter_);
        rt::ReactionPause large(message.size() > kInlineReadBytes);
        waiter.complete(std::optional<MessageBuffer>(std::move(message)));
      } else {
        buffered_.push_back(std::move(message));
      }
      next_read();
    }

    // The oldest buffered message, if any (taking it makes room to read on).
    std::optional<MessageBuffer> take() {
      if (buffered_.empty()) return std::nullopt;
      MessageBuffer message = std::move(buffered_.front());
      buffered_.pop_front();
      next_read();
      return message;
    }

    bool has_waiter() const { return static_cast<bool>(waiter_); }

    void wait(Parked<ReadResult> waiter) {
      waiter_ = std::move(waiter);
      next_read();
    }

    // Hands `result` to the pending reader, if any (it waits only while
    // nothing is buffered, so nothing is skipped).
    void wake(ReadResult result) {
      if (!waiter_) return;
      Parked<ReadResult> waiter = std::move(waiter_);
      waiter.complete(std::move(result));
    }

    bool end_if(std::uint64_t id, WaitEnd how) {
      if (!waiter_ || waiter_.id() != id) return false;
      Parked<ReadResult> waiter = std::move(waiter_);
      end_wait(waiter, how, ReadResult(cancelled_status()));
      return true;
    }

    // finish(): what is still coming is read and discarded.
    void drain() {
      buffered_.clear();
      if (state_ == State::kReading) state_ = State::kDraining;
      next_read();
    }

    void drop_buffered() { buffered_.clear(); }

    // No new read after this; the buffered messages stay.
    void close() {
      if (state_ == State::kClosed) return;
      state_ = State::kClosed;
      call_.RemoveHold();
    }

   private:
    // Messages received ahead of read() at most (plus the one being received).
    static constexpr std::size_t kReadAhead = 2;

    void next_read() {
      if (state_ == State::kClosed || outstanding_ || buffered_.size() >= kReadAhead) return;
      outstanding_ = true;
      call_.StartRead(&incoming_);
    }

    StreamState& call_;
    const std::uint64_t limit_;
    State state_ = State::kClosed;  // until open()
    grpc::ByteBuffer incoming_;     // target of the outstanding read
    bool outstanding_ = false;
    std::deque<MessageBuffer> buffered_;  // received, not yet read
    Parked<ReadResult> waiter_;
  };

  // The request side: one write in flight, the rest queued in order. Its
  // next step after each write is the next queued one, then the half-close
  // once writes_done() was asked for.
  class Writes {
   public:
    enum class State { kOpen, kClosing, kHalfClosed, kClosed };

    explicit Writes(StreamState& call) : call_(call) {}

    // Before StartCall, for a bidirectional call: requests come later.
    void open() {
      call_.AddHold();
      state_ = State::kOpen;
    }

    // Before StartCall, for a server-streaming call: the one request and the
    // half-close in a single operation.
    void send_last(MessageBuffer message) {
      make_sendable(&message.get());
      outgoing_.Swap(&message.get());
      outstanding_ = true;
      state_ = State::kHalfClosed;
      call_.StartWriteLast(&outgoing_, grpc::WriteOptions());
    }

    bool accepts() const { return state_ == State::kOpen; }
    std::size_t queued() const { return queued_.size(); }

    // A `last` message half-closes the request side after it: closing before
    // the write starts lets a message that goes out at once carry the
    // half-close in the same operation.
    void queue(MessageBuffer message, Parked<bool> done, bool last = false) {
      make_sendable(&message.get());
      queued_.push_back(Pending{std::move(message), std::move(done)});
      if (last) state_ = State::kClosing;
      next_write();
    }

    void close_after_queue() {
      if (state_ != State::kOpen) return;
      state_ = State::kClosing;
      next_write();
    }

    void on_write_done(bool ok) {
      outstanding_ = false;
      outgoing_.Clear();
      Parked<bool> waiter = std::move(in_flight_);
      waiter.complete(ok);
      if (!ok) return close();
      next_write();
    }

    bool end_if(std::uint64_t id, WaitEnd how) {
      if (in_flight_ && in_flight_.id() == id) {
        Parked<bool> waiter = std::move(in_flight_);
        end_wait(waiter, how, false);
        return true;
      }
      for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (it->done.id() == id) {
          end_wait(it->done, how, false);
          queued_.erase(it);
          return true;
        }
      }
      return false;
    }

    // Nothing more is sent: queued writes fail, the write in flight (if any)
    // still reports its own result.
    void close() {
      for (auto& w : queued_) w.done.complete(false);
      queued_.clear();
      if (state_ == State::kOpen || state_ == State::kClosing) call_.RemoveHold();
      if (state_ != State::kHalfClosed) state_ = State::kClosed;
    }

   private:
    struct Pending {
      MessageBuffer message;
      Parked<bool> done;
    };

    void next_write() {
      if (outstanding_ || !(state_ == State::kOpen || state_ == State::kClosing)) return;
      if (!queued_.empty()) {
        Pending& next = queued_.front();
        outgoing_.Swap(&next.message.get());
        in_flight_ = std::move(next.done);
        queued_.pop_front();
        outstanding_ = true;
        if (state_ == State::kClosing && queued_.empty()) {
          // The last message carries the half-close: one operation less.
          state_ = State::kHalfClosed;
          call_.StartWriteLast(&outgoing_, grpc::WriteOptions());
          call_.RemoveHold();  // the write in flight keeps the call
          return;
        }
        call_.StartWrite(&outgoing_);
        return;
      }
      if (state_ == State::kClosing) {
        state_ = State::kHalfClosed;
        call_.StartWritesDone();
        call_.RemoveHold();  // the half-close in flight keeps the call
      }
    }

    StreamState& call_;
    State state_ = State::kClosed;  // until open() or send_last()
    std::deque<Pending> queued_;
    grpc::ByteBuffer outgoing_;  // message of the write in flight
    Parked<bool> in_flight_;
    bool outstanding_ = false;
  };

  void start(const Channel& channel, const MethodDescriptor& method,
             const std::shared_ptr<grpc::Channel>& grpc_channel,
             std::optional<CheckedRequest> only_request, rt::Clock::time_point head_deadline) {
    std::lock_guard lock(mu_);
    head_deadline_ = ArmedDeadline(head_deadline, [weak = weak_from_this()] {
      if (auto state = weak.lock()) state->head_timed_out();
    });
    add_channel_id(channel, &ctx_);
    grpc::GenericStub stub(grpc_channel);
    stub.PrepareBidiStreamingCall(&ctx_, std::string(method.full_path), grpc::StubOptions(), this);
    self_ = shared_from_this();
    if (only_request) {
      writes_.send_last(std::move(**only_request));
    } else {
      writes_.open();
    }
    reads_.open();
    StartCall();
  }

  void head_timed_out() {
    std::lock_guard lock(mu_);
    if (head_ != Head::kPending || done_) return;
    end_with_locked(deadline_exceeded());
  }

  // Gives a waiter its id, hooks it to its coroutine's cancellation and
  // arms its deadline (none: rt::Clock::time_point::max()).
  template <class T>
  Parked<T> park(Completion<T> done,
                 rt::Clock::time_point deadline = rt::Clock::time_point::max()) {
    const std::uint64_t id = ++next_id_;
    done.on_cancel([weak = weak_from_this(), id](asio::cancellation_type type) {
      if (!stops_call(type)) return;
      if (auto state = weak.lock()) state->end_waiter(id, WaitEnd::kCancelled);
    });
    Parked<T> parked(id, std::move(done));
    parked.bound_by(ArmedDeadline(deadline, [weak = weak_from_this(), id] {
      if (auto state = weak.lock()) state->end_waiter(id, WaitEnd::kTimedOut);
    }));
    return parked;
  }

  // The coroutine behind waiter `id` was cancelled, or the waiter's deadline
  // passed: if that waiter is still pending, it resumes at once (co_await
  // throws operation_aborted or timed_out) and the call is cancelled (as
  // cancel() does). A hook left over from a finished wait finds nothing to do.
  void end_waiter(std::uint64_t id, WaitEnd how) {
    std::lock_guard lock(mu_);
    if (!end_if(id, how)) return;
    reads_.drop_buffered();
    stop_locked();
  }

  bool end_if(std::uint64_t id, WaitEnd how) {
    auto take = [id, how](auto& waiters) {
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id() == id) {
          end_wait(*it, how, cancelled_status());
          waiters.erase(it);
          return true;
        }
      }
      return false;
    };
    return reads_.end_if(id, how) || writes_.end_if(id, how) || take(start_waiters_) ||
           take(finish_waiters_);
  }

  // Cancels the call and closes both flows; buffered messages stay (the
  // callers that must drop them do so first).
  void stop_locked() {
    if (done_) return;
    if (!cancelled_) {
      cancelled_ = true;
      ctx_.TryCancel();
    }
    reads_.close();
    writes_.close();
  }

  // A failure this layer detected: it becomes the call's status (unless the
  // call already has one), the call stops, and a pending read learns it.
  void end_with_locked(grpc::Status status) {
    if (!local_status_ && !done_) local_status_ = std::move(status);
    stop_locked();
    if (local_status_) reads_.wake(*local_status_);
  }

  // What a read gets once nothing is buffered: this layer's failure, the
  // call's end, or nothing yet.
  std::optional<ReadResult> end_locked() const {
    if (local_status_) return ReadResult(*local_status_);
    if (done_) return end_result_locked();
    return std::nullopt;
  }

  ReadResult end_result_locked() const {
    if (final_status_.ok()) return std::optional<MessageBuffer>();
    return final_status_;
  }

  mutable std::mutex mu_;
  grpc::ClientContext ctx_;
  std::shared_ptr<StreamState> self_;  // the reactor's own reference, until OnDone
  std::uint64_t next_id_ = 0;

  Head head_ = Head::kPending;
  std::vector<Parked<grpc::Status>> start_waiters_;
  ArmedDeadline head_deadline_;    // bounds the wait for the head
  ArmedDeadline linger_deadline_;  // bounds a call its owner let go of

  Reads reads_;
  Writes writes_;

  bool cancelled_ = false;     // this side cancelled the call before it ended
  bool refused_here_ = false;  // failed(): never sent
  std::optional<grpc::Status> local_status_;
  bool done_ = false;
  grpc::Status final_status_;
  std::vector<Parked<grpc::Status>> finish_waiters_;
};

ServerStream open_server_stream(const Channel& channel, const MethodDescriptor& method,
                                CheckedRequest request) {
  return ServerStream(BidiCall(StreamState::open(channel, method, std::move(request))));
}

// The wait `start` begins, with its deadline's passing as a timed-out result.
template <class T, class Start>
asio::awaitable<rt::Timed<T>> suspend_until(Start start) {
  try {
    co_return rt::Timed<T>(co_await suspend<T>(std::move(start)));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
  }
  co_return rt::Timed<T>::timed_out_result();
}

asio::awaitable<rt::Timed<bool>> write_checked_until(BidiCall& call, CheckedRequest message,
                                                     rt::Clock::time_point deadline) {
  if (!message) {
    call.fail(std::move(message).error());
    co_return false;
  }
  auto state = call.state_;
  auto start = [&](Completion<bool> done) {
    state->park_write(std::move(*message), std::move(done), deadline);
  };
  co_return co_await suspend_until<bool>(std::move(start));
}

asio::awaitable<bool> write_checked(BidiCall& call, CheckedRequest message) {
  if (!message) {
    call.fail(std::move(message).error());
    co_return false;
  }
  auto state = call.state_;
  co_return co_await suspend<bool>([&](Completion<bool> done) {
    state->park_write(std::move(*message), std::move(done), rt::Clock::time_point::max());
  });
}

bool send_checked(BidiCall& call, CheckedRequest message, bool last) {
  if (!message) {
    call.fail(std::move(message).error());
    return false;
  }
  return call.state_ && call.state_->send(std::move(*message), last);
}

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

BidiCall BidiCall::open(const Channel& channel, const MethodDescriptor& method,
                        std::optional<rt::Clock::duration> head_timeout) {
  return BidiCall(detail::StreamState::open(channel, method, std::nullopt, head_timeout));
}

BidiCall BidiCall::failed(grpc::Status status) {
  return BidiCall(detail::StreamState::failed(std::move(status)));
}

asio::awaitable<grpc::Status> BidiCall::start() {
  auto state = state_;
  co_return co_await detail::suspend<grpc::Status>(
      [&](detail::Completion<grpc::Status> done) { state->park_start(std::move(done)); });
}

asio::awaitable<bool> BidiCall::write(MessageBuffer message) {
  return detail::write_checked(*this, detail::check_request(std::move(message)));
}

asio::awaitable<rt::Timed<bool>> BidiCall::write_until(MessageBuffer message,
                                                       rt::Clock::time_point deadline) {
  return detail::write_checked_until(*this, detail::check_request(std::move(message)), deadline);
}

bool BidiCall::send(MessageBuffer message) {
  return detail::send_checked(*this, detail::check_request(std::move(message)), false);
}

bool BidiCall::send_last(MessageBuffer message) {
  return detail::send_checked(*this, detail::check_request(std::move(message)), true);
}

// An empty handle (after linger) reads as an ended call.
std::size_t BidiCall::queued_writes() const { return state_ ? state_->queued_writes() : 0; }

void BidiCall::writes_done() {
  if (state_) state_->writes_done();
}

asio::awaitable<ReadResult> BidiCall::read() {
  auto state = state_;
  co_return co_await detail::suspend<ReadResult>([&](detail::Completion<ReadResult> done) {
    state->park_read(std::move(done), rt::Clock::time_point::max());
  });
}

asio::awaitable<rt::Timed<ReadResult>> BidiCall::read_until(rt::Clock::time_point deadline) {
  auto state = state_;
  auto start = [&](detail::Completion<ReadResult> done) {
    state->park_read(std::move(done), deadline);
  };
  co_return co_await detail::suspend_until<ReadResult>(std::move(start));
}

asio::awaitable<grpc::Status> BidiCall::finish() {
  auto state = state_;
  co_return co_await detail::suspend<grpc::Status>([&](detail::Completion<grpc::Status> done) {
    state->park_finish(std::move(done), rt::Clock::time_point::max());
  });
}

asio::awaitable<rt::Timed<grpc::Status>> BidiCall::finish_until(rt::Clock::time_point deadline) {
  auto state = state_;
  auto start = [&](detail::Completion<grpc::Status> done) {
    state->park_finish(std::move(done), deadline);
  };
  co_return co_await detail::suspend_until<grpc::Status>(std::move(start));
}

void BidiCall::linger(rt::Clock::duration grace) {
  std::shared_ptr<detail::StreamState> state = std::move(state_);
  if (state) state->linger(grace);
}

void BidiCall::cancel() {
  if (state_) state_->cancel();
}

void BidiCall::fail(grpc::Status status) { state_->fail(std::move(status)); }

bool BidiCall::head_arrived() const { return state_ && state_->head_arrived(); }

// An empty handle (after linger) was let go of here.
bool BidiCall::ended_here() const { return !state_ || state_->ended_here(); }

ServerStream ServerStream::open(const Channel& channel, const MethodDescriptor& method,
                                MessageBuffer request) {
  return detail::open_server_stream(channel, method, detail::check_request(std::move(request)));
}

}  // namespace korvane::rpc
