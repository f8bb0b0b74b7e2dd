#pragma once

// Channels: one plaintext HTTP/2 connection to one server, made eagerly.
//
//   auto made = co_await rpc::connect_channel({.address = "127.0.0.1:9200"});
//   if (!made) return SdkError::from_transport(made.error());
//   rpc::Channel plain = *made;                         // e.g. for `authenticate`
//   rpc::Channel tagged = plain.with_channel_id(uuid);  // every call carries it
//
// A Channel is a cheap handle: copies share the connection, and the
// connection closes when the last handle (and the last call made through one)
// is gone. Calls are made with the functions of rpc/call.h.

#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "rpc/transport_error.h"

namespace grpc {
class Channel;
}

namespace korvane::rpc {

// Largest response message a master channel accepts (4 MiB).
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 4194304;

// Largest response message a worker block channel accepts: a chunk of the
// configured size plus room for its framing fields, never less than 4 MiB, so
// that any chunk size the configuration accepts can be read.
constexpr std::uint64_t block_channel_max_response_bytes(std::uint64_t chunk_size) {
  constexpr std::uint64_t kHeadroom = 64 * 1024;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const std::uint64_t wanted = chunk_size > kMax - kHeadroom ? kMax : chunk_size + kHeadroom;
  return wanted > kDefaultMaxResponseBytes ? wanted : kDefaultMaxResponseBytes;
}

// Largest metadata block (a response's headers or trailers) a channel
// accepts, and the header-list size it announces to the server. A status
// message travels in the `grpc-message` trailer with every byte outside
// printable ASCII percent-encoded (three bytes each), and a master's error
// text repeats the path it refuses, for a rename both paths. gRPC's default
// of 8 KiB fails such a reply with RESOURCE_EXHAUSTED once a path passes a
// few thousand characters; this limit fits a text naming two paths of 32,768
// characters of four UTF-8 bytes each, fully encoded (768 KiB), with room for
// the rest of the block. (The client sets no length of its own on a path; a
// reply beyond this limit still fails, only with gRPC's text.)
inline constexpr int kMaxResponseMetadataBytes = 1 << 20;

struct ChannelOptions {
  // "host:port" without a scheme; "http://" + address must form a valid URI.
  // A missing port means 80, as for any http URI.
  std::string address;
  // Bound on establishing the connection. Saturating: a huge value waits as
  // long as gRPC keeps trying. gRPC's one connection attempt lives this long
  // and a second more (not its own 20 s), so a peer that takes the TCP
  // connection but answers nothing sees one attempt, and the connect fails
  // by this bound, never by gRPC's; a connect given up, or a channel let go
  // of while it connects again, is held until that attempt ends, and a
  // failed channel let go of leaves the attempt it has under way to end
  // within that life (rpc/detail/settle.h).
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // Deadline given to every unary call, and the bound on a stream's wait for
  // its response head; nullopt (or a huge value) means none. Streams never
  // get a whole-call deadline.
  std::optional<std::chrono::nanoseconds> request_timeout = std::chrono::seconds(300);
  // A response message longer than this fails its call (or stream item) with
  // OUT_OF_RANGE. gRPC's own receive limit is switched off so that this layer
  // reports the exact text.
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
};

namespace detail {
class ChannelCore;
}

class Channel {
 public:
  // The address and options the channel was made with.
  const ChannelOptions& options() const;
  const std::string& address() const { return options().address; }

  // A handle on the same connection whose calls all carry the ASCII request
  // metadata `channel-id` = id. An id with a byte 0-8, 10-31 or 127 is kept
  // as given; every call through the handle then fails before sending, with
  // INTERNAL "invalid channel-id". The same goes for a tab or a byte above
  // 127: gRPC C++ cannot send those in a text metadata value.
  Channel with_channel_id(std::string id) const;
  // A handle on the same connection without `channel-id` (the SASL
  // `authenticate` call runs on such a plain handle).
  Channel without_channel_id() const;
  // The id this handle's calls carry, or nullptr.
  const std::string* channel_id() const { return channel_id_.get(); }

  // Readiness, checked by every call before anything is sent: OK, or after
  // shutdown() UNKNOWN "Service was not ready: " + the shutdown reason, or
  // after let_go_if_failed() the failed channel's own status.
  grpc::Status ready() const;

  // Refuses every later call on every handle of this connection (see
  // ready()) and lets the connection close once the calls in flight end.
  // `reason` is the display text of what made the channel unusable. The
  // first shutdown's reason is kept.
  void shutdown(std::string reason = "transport error") const;
  bool is_shut_down() const;

  // Lets go of the connection if it has failed: gRPC reports
  // TRANSIENT_FAILURE, refuses calls itself and reconnects by itself, one
  // attempt after the other, for as long as anyone holds the channel (an
  // idle client would knock on a dead peer for good). Every later call on
  // every handle is then refused at once with what gRPC answers a call on
  // the failed channel (UNAVAILABLE with its last error, read by one call
  // that the channel refuses itself), as before, and nothing connects
  // again: a peer that comes back is met only through a new channel. The
  // gRPC channel goes once the calls still holding it end
  // (detail/settle.h: an attempt it has under way is left to end by itself).
  // A channel that is not failed, or that answers meanwhile, is kept: false,
  // as when it was already let go of or shut down. Answered at once by a
  // failed channel; at most the probe's 2 s otherwise.
  boost::asio::awaitable<bool> let_go_if_failed() const;

  // For the call layer: the shared connection state.
  const std::shared_ptr<detail::ChannelCore>& core() const { return core_; }

 private:
  friend boost::asio::awaitable<Result<Channel, TransportError>> connect_channel(ChannelOptions);
  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore> core_;
  std::shared_ptr<const std::string> channel_id_;
};

// Whether `id` is a valid `channel-id` metadata value: every byte except 0-8,
// 10-31 and 127. (Calls also refuse a tab or a byte above 127, which gRPC C++
// cannot send; see Channel::with_channel_id.)
bool is_valid_channel_id(std::string_view id);

// Opens a channel and waits until its connection is established, at most
// options.connect_timeout. A malformed address yields kInvalidUri without any
// network activity; a refused, unreachable or timed-out connection yields
// kTransport (a refused port fails at once, without waiting for the time-out)
// whose detail is "cannot connect to <address>: " and the reason: gRPC's
// last error for a connection that failed before the bound (read through one
// fail-fast call that the failed channel refuses itself), with the verdict
// detail/connect_verdict.h reads from it and how long the attempt took (a
// silence: the kernel's own time-out, or a host unreachable only after
// seconds, such as one that answered no ARP request; a refusal: the peer's
// or the network's word given at once; none: a failure on this side, or
// gRPC's own words), "no connection within the connect time-out of
// <duration>" (silent) for a connect that reached its bound without a ready
// channel, whatever gRPC made of it, or, before any network activity, "gRPC
// cannot start: <error>" (too few descriptors free for gRPC's first channel)
// or "cannot start a thread: <error>" (the call layer's threads), neither
// with a verdict.
// Cancellation of the awaiting coroutine drops the half-made channel and
// throws boost::system::system_error (operation_aborted).
boost::asio::awaitable<Result<Channel, TransportError>> connect_channel(ChannelOptions options);

}  // namespace korvane::rpc
