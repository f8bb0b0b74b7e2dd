#pragma once

// Calls on a Channel: unary, server streaming and bidirectional, as Asio
// coroutines over gRPC's generic callback API. The layer moves raw messages
// (MessageBuffer: a grpc::ByteBuffer that moves); the typed helpers at the
// end encode requests and decode responses with rpc/codec.h.
//
// Every call, before anything is sent:
//   1. checks the channel's readiness (after Channel::shutdown:
//      UNKNOWN "Service was not ready: " + reason);
//   2. adds the handle's `channel-id` metadata (an invalid id: INTERNAL
//      "invalid channel-id");
//   3. refuses a request message of 2^32 bytes or more (RESOURCE_EXHAUSTED
//      "Cannot return body with more than 4GB of data but got <N> bytes").
// Every response message longer than the channel's max_response_bytes fails
// its call with OUT_OF_RANGE "Error, decoded message length too large: found
// <N> bytes, the limit is: <limit> bytes". On a stream that failure is the
// stream's last item: the call is cancelled at once, but the messages that
// arrived before the oversized one are still read first. Messages travel
// uncompressed. A lost or refused connection surfaces as gRPC's UNAVAILABLE.
//
// Cancellation: terminal or partial cancellation of the awaiting coroutine
// ends the awaited operation at once (co_await throws
// boost::system::system_error with operation_aborted, as Asio operations do,
// so rt::with_timeout reports a time-out) and cancels the whole call
// (ClientContext::TryCancel): the server sees the cancel, and other
// operations pending on the same call end with its final status, CANCELLED.
// Total cancellation alone is ignored. Nothing leaks: gRPC's reactor owns
// the call's state until its OnDone, and dropping a stream handle cancels a
// call that is still running (so await finish() before dropping a stream
// whose server must see a clean end).

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "result.h"
#include "rpc/channel.h"
#include "rpc/codec.h"
#include "rpc/message_buffer.h"
#include "rpc/methods.h"
#include "rt/deadline.h"
#include "rt/timer.h"

namespace google::protobuf {
class Message;
}

namespace korvane::rpc {

class BidiCall;
class ServerStream;

// A value, or the non-OK status that replaced it.
template <class T>
using StatusOr = Result<T, grpc::Status>;

// One read of a response stream: a message, the end of the stream (nullopt,
// the call ended with OK), or the status that ended it.
using ReadResult = StatusOr<std::optional<MessageBuffer>>;

// The status of a call whose time-out ran out, worded as gRPC's own.
inline grpc::Status deadline_exceeded() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

// Request messages must stay below 2^32 bytes (the framing's 4-byte length).
// OK, or RESOURCE_EXHAUSTED with the exact text.
grpc::Status check_request_size(std::uint64_t size);

// OK, or OUT_OF_RANGE with the exact text when size exceeds limit.
grpc::Status check_response_size(std::uint64_t size, std::uint64_t limit);

namespace detail {
class StreamState;

// A request message measured once, when it was made: below 2^32 bytes, or
// the status that stops its call (the size check's or the encoder's). A call
// reports that status only after its own checks (readiness, then the
// channel-id), so the order of checks above holds without a second look.
using CheckedRequest = StatusOr<MessageBuffer>;
CheckedRequest check_request(MessageBuffer message);
CheckedRequest encode_checked(const google::protobuf::Message& request);

// The calls below on a checked request; the public calls check raw buffers
// and the typed helpers encode, then both come here.
boost::asio::awaitable<StatusOr<MessageBuffer>> unary_checked(Channel channel,
                                                              const MethodDescriptor& method,
                                                              CheckedRequest request);
ServerStream open_server_stream(const Channel& channel, const MethodDescriptor& method,
                                CheckedRequest request);
// A request that failed its check is not sent: it fails the call with its
// status, and the write yields false.
boost::asio::awaitable<bool> write_checked(BidiCall& call, CheckedRequest message);
boost::asio::awaitable<rt::Timed<bool>> write_checked_until(BidiCall& call, CheckedRequest message,
                                                            rt::Clock::time_point deadline);
bool send_checked(BidiCall& call, CheckedRequest message, bool last = false);
}  // namespace detail

// ---------------------------------------------------------------------------
// Unary

// Sends `request` and yields the one response message. The deadline is the
// channel's request_timeout. A call that ends with OK but without a message
// yields INTERNAL "Missing response message.". A zero-length message is a
// message (a default-constructed buffer is sent as one). `method` must have
// static storage (the methods:: table).
boost::asio::awaitable<StatusOr<MessageBuffer>> unary_call(Channel channel,
                                                           const MethodDescriptor& method,
                                                           MessageBuffer request);

// ---------------------------------------------------------------------------
// Streams

// A bidirectional call. open() starts it at once (it never fails there: a
// failure before the stream exists shows in start(), read() and finish()).
// No whole-call deadline: the channel's request time-out, or the opener's
// shorter head time-out, bounds only the wait for the response head
// (DEADLINE_EXCEEDED, then seen by start(), read() and finish()). At most one read() (or finish())
// and one write() may be pending at a time; the two sides may be used from different coroutines.
// Dropping the handle cancels the call if it is still running. As with Asio's
// I/O objects, the handle must outlive the operations it returns.
class BidiCall {
 public:
  static BidiCall open(const Channel& channel, const MethodDescriptor& method,
                       std::optional<rt::Clock::duration> head_timeout = std::nullopt);
  // A call that failed before its stream existed (for a caller that finds
  // out before opening that the call cannot go ahead).
  static BidiCall failed(grpc::Status status);

  BidiCall(BidiCall&&) noexcept;
  BidiCall& operator=(BidiCall&&) noexcept;
  ~BidiCall();

  // The first event: OK once the response head (initial metadata) has
  // arrived, or, if the call ended before its stream existed, that status
  // (OK only if the server ended the call successfully with no stream at
  // all). Callers use it to tell "the call failed before its stream existed"
  // from a stream that fails later. May be awaited any number of times.
  boost::asio::awaitable<grpc::Status> start();

  // Queues one request message and waits until gRPC has taken it. May be
  // called before start() (the message goes out as soon as the call can send
  // it). false: the request side is closed (half-closed, failed, cancelled or
  // the call ended); read() or finish() then tell why. A message of 2^32
  // bytes or more is not sent and fails the call with RESOURCE_EXHAUSTED.
  boost::asio::awaitable<bool> write(MessageBuffer message);

  // Queues one request message without waiting: true once the call holds it
  // (it goes out after the messages queued before it), false when the request
  // side is closed, as for write(). Nothing is posted back once gRPC has
  // taken it, so a caller that only needs its requests to go out in order
  // costs no thread hop per message. Never suspends; the size check fails
  // the call as write() does.
  bool send(MessageBuffer message);
  // As send(), and the request side half-closes after this message (it goes
  // out with the half-close: one operation less than send() + writes_done()).
  bool send_last(MessageBuffer message);

  // Request messages queued by write() or send() that gRPC has not begun to
  // send yet (the one being sent is not counted).
  std::size_t queued_writes() const;

  // Half-closes the request side after the queued writes. Idempotent.
  void writes_done();

  // The next response message, the end of the stream, or the status that
  // ended the call. The layer reads at most two messages ahead; messages
  // already received are read before the status that followed them (also
  // when this layer ended the call over an oversized message).
  boost::asio::awaitable<ReadResult> read();

  // Waits for the final status, discarding response messages not yet read.
  // Half-close first if the server waits for the end of the requests.
  boost::asio::awaitable<grpc::Status> finish();

  // write(), read() and finish() bounded by `deadline`: when it passes
  // first, the wait ends as a cancelled one does (the call is cancelled) and
  // yields "timed out". A deadline costs no timer of its own and no thread
  // hop when the operation ends first.
  boost::asio::awaitable<rt::Timed<bool>> write_until(MessageBuffer message,
                                                      rt::Clock::time_point deadline);
  boost::asio::awaitable<rt::Timed<ReadResult>> read_until(rt::Clock::time_point deadline);
  boost::asio::awaitable<rt::Timed<grpc::Status>> finish_until(rt::Clock::time_point deadline);

  // Lets go of a call whose owner needs nothing more from it, without
  // cancelling it: the request side half-closes after the queued messages,
  // what still arrives is discarded, and the call is cancelled only if it
  // has not ended within `grace`. No coroutine or task waits for it. The
  // handle is empty afterwards (only moving into it or dropping it is valid).
  void linger(rt::Clock::duration grace);

  // Cancels the call now; pending and later operations complete with the
  // call's final status (CANCELLED unless it had already ended). Messages
  // received but not yet read are dropped.
  void cancel();

  // Fails the call with `status` (the call is cancelled; every later
  // read(), start() and finish() reports this status). Used when a message
  // cannot be decoded, so messages received after it are dropped.
  void fail(grpc::Status status);

  // For judging a peer by what it said. Whether the peer's response head has
  // arrived (a status sent without one, as a refusal usually is, comes as
  // trailers alone).
  bool head_arrived() const;
  // Whether the call ended on this side: a status this layer made (a
  // deadline it armed, a failure it found, a call refused before it was
  // sent: failed()), or whatever gRPC reported after this side cancelled
  // the call (cancel(), a bounded wait that passed, a dropped handle). Any
  // other status reached the call from the transport: the peer's, or the one
  // gRPC makes of a connection that went away (UNAVAILABLE, in the same
  // shape as the peer's own).
  bool ended_here() const;

 private:
  friend ServerStream detail::open_server_stream(const Channel&, const MethodDescriptor&,
                                                 detail::CheckedRequest);
  friend boost::asio::awaitable<bool> detail::write_checked(BidiCall&, detail::CheckedRequest);
  friend boost::asio::awaitable<rt::Timed<bool>> detail::write_checked_until(BidiCall&,
                                                                             detail::CheckedRequest,
                                                                             rt::Clock::time_point);
  friend bool detail::send_checked(BidiCall&, detail::CheckedRequest, bool);
  explicit BidiCall(std::shared_ptr<detail::StreamState> state);
  std::shared_ptr<detail::StreamState> state_;
};

// A server-streaming call: one request, sent and half-closed at open(), then
// a stream of responses. The channel's request time-out bounds the wait for
// the response head (DEADLINE_EXCEEDED), not the stream: a long listing may
// take longer (a caller bounds each wait for the next message with
// next_until where a stalled server must not hold it forever).
class ServerStream {
 public:
  static ServerStream open(const Channel& channel, const MethodDescriptor& method,
                           MessageBuffer request);
  static ServerStream failed(grpc::Status status) {
    return ServerStream(BidiCall::failed(std::move(status)));
  }

  // As BidiCall::start(): the response head, or the status of a call that
  // failed before its stream existed.
  boost::asio::awaitable<grpc::Status> start() { return call_.start(); }
  // The next response message, the end of the stream (nullopt), or a status.
  boost::asio::awaitable<ReadResult> next() { return call_.read(); }
  // next() bounded by `deadline`, as BidiCall::read_until.
  boost::asio::awaitable<rt::Timed<ReadResult>> next_until(rt::Clock::time_point deadline) {
    return call_.read_until(deadline);
  }
  void cancel() { call_.cancel(); }
  void fail(grpc::Status status) { call_.fail(std::move(status)); }

 private:
  friend ServerStream detail::open_server_stream(const Channel&, const MethodDescriptor&,
                                                 detail::CheckedRequest);
  explicit ServerStream(BidiCall call) : call_(std::move(call)) {}
  BidiCall call_;
};

// ---------------------------------------------------------------------------
// Typed helpers

// Encodes a request message: RESOURCE_EXHAUSTED when it would be 2^32 bytes or
// more, else the codec's result.
grpc::Status encode_request(const google::protobuf::Message& request, grpc::ByteBuffer* out);

namespace detail {
template <class Response>
boost::asio::awaitable<StatusOr<Response>> decode_unary(
    boost::asio::awaitable<StatusOr<MessageBuffer>> call) {
  StatusOr<MessageBuffer> raw = co_await std::move(call);
  if (!raw) co_return std::move(raw).error();
  Response response;
  if (grpc::Status s = decode_message(*raw, &response); !s.ok()) co_return s;
  co_return response;
}
}  // namespace detail

// A unary call with typed messages. The request is encoded at once, so the
// returned awaitable does not refer to it. A response that does not decode
// yields the codec's INTERNAL status.
template <class Response, class Request>
boost::asio::awaitable<StatusOr<Response>> unary(const Channel& channel,
                                                 const MethodDescriptor& method,
                                                 const Request& request) {
  return detail::decode_unary<Response>(
      detail::unary_checked(channel, method, detail::encode_checked(request)));
}

namespace detail {
// Decodes one read of a stream with `decode` (a status, and the message
// filled in); a message that does not decode fails the whole call.
template <class T, class Call, class Decode>
StatusOr<std::optional<T>> read_decoded(Call& call, ReadResult raw, Decode decode) {
  if (!raw) return std::move(raw).error();
  if (!raw->has_value()) return std::optional<T>();
  std::optional<T> item(std::in_place);
  if (grpc::Status s = decode(**raw, &*item); !s.ok()) {
    call.fail(s);
    return s;
  }
  return item;
}

template <class Response, class Call>
StatusOr<std::optional<Response>> read_typed(Call& call, ReadResult raw) {
  return read_decoded<Response>(
      call, std::move(raw),
      [](const grpc::ByteBuffer& in, Response* out) { return decode_message(in, out); });
}
}  // namespace detail

// A server-streaming call with typed messages.
template <class Response>
class TypedServerStream {
 public:
  explicit TypedServerStream(ServerStream raw) : raw_(std::move(raw)) {}

  boost::asio::awaitable<grpc::Status> start() { return raw_.start(); }
  // The next decoded message, nullopt at the end, or the status; an item that
  // does not decode ends the stream with the codec's INTERNAL status.
  boost::asio::awaitable<StatusOr<std::optional<Response>>> next() {
    ReadResult raw = co_await raw_.next();
    co_return detail::read_typed<Response>(raw_, std::move(raw));
  }
  // next() bounded by `deadline`, as BidiCall::read_until.
  boost::asio::awaitable<rt::Timed<StatusOr<std::optional<Response>>>> next_until(
      rt::Clock::time_point deadline) {
    rt::Timed<ReadResult> raw = co_await raw_.next_until(deadline);
    if (raw.timed_out()) co_return rt::Timed<StatusOr<std::optional<Response>>>::timed_out_result();
    co_return detail::read_typed<Response>(raw_, std::move(*raw));
  }
  void cancel() { raw_.cancel(); }

 private:
  ServerStream raw_;
};

// Opens a server-streaming call with a typed request (encoded at once).
template <class Response, class Request>
TypedServerStream<Response> server_streaming(const Channel& channel, const MethodDescriptor& method,
                                             const Request& request) {
  return TypedServerStream<Response>(
      detail::open_server_stream(channel, method, detail::encode_checked(request)));
}

// A bidirectional call with typed messages.
template <class Request, class Response>
class TypedBidiCall {
 public:
  static TypedBidiCall open(const Channel& channel, const MethodDescriptor& method,
                            std::optional<rt::Clock::duration> head_timeout = std::nullopt) {
    return TypedBidiCall(BidiCall::open(channel, method, head_timeout));
  }

  boost::asio::awaitable<grpc::Status> start() { return raw_.start(); }
  // Encodes at once and writes; a message that cannot be encoded fails the
  // call (the write then yields false).
  boost::asio::awaitable<bool> write(const Request& request) {
    return detail::write_checked(raw_, detail::encode_checked(request));
  }
  void writes_done() { raw_.writes_done(); }
  boost::asio::awaitable<StatusOr<std::optional<Response>>> read() {
    ReadResult raw = co_await raw_.read();
    co_return detail::read_typed<Response>(raw_, std::move(raw));
  }
  boost::asio::awaitable<grpc::Status> finish() { return raw_.finish(); }
  void cancel() { raw_.cancel(); }
  bool head_arrived() const { return raw_.head_arrived(); }
  bool ended_here() const { return raw_.ended_here(); }

 private:
  explicit TypedBidiCall(BidiCall raw) : raw_(std::move(raw)) {}
  BidiCall raw_;
};

}  // namespace korvane::rpc
