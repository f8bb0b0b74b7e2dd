#pragma once

// Connection: one authenticated connection to a master or a worker, the
// record that every client of the cluster's services holds.
//
// A connection is shared (std::shared_ptr<const Connection>): each call takes
// its own reference to the connection it starts on and keeps it until its RPC
// has completed, so replacing a client's connection never ends the SASL
// session (or the channel) under calls still running on the old one. The old
// connection goes with its last holder.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "auth/authenticator.h"
#include "error.h"
#include "rpc/channel.h"

namespace korvane {

struct KorvaneConfig;

namespace log {
class Span;
}

struct Connection {
  // "host:port" the channel was made for.
  std::string address;
  // Carries the connection's channel-id on every call.
  rpc::Channel channel;
  std::string channel_id;
  // Null under NoSasl; ends with the last holder of the connection.
  std::shared_ptr<SaslSession> session;
};

using ConnectionRef = std::shared_ptr<const Connection>;

// The address plus the authenticated channel, as one shared record.
inline ConnectionRef make_connection(std::string address, AuthenticatedChannel auth) {
  return std::make_shared<const Connection>(Connection{std::move(address), std::move(auth.channel),
                                                       std::move(auth.channel_id),
                                                       std::move(auth.session)});
}

// The channel settings of every authenticated connection to a master or a
// worker: "http://" + address, the configured connect and request
// time-outs, and nothing else (gRPC's defaults; the master's 4 MiB response
// limit). A worker client raises max_response_bytes on the result.
rpc::ChannelOptions channel_options(std::string address, const KorvaneConfig& config);

// Steps 1 and 2 of connect_authenticated alone: the connected channel, with
// neither a channel id nor a SASL exchange.
boost::asio::awaitable<Result<rpc::Channel>> connect_unauthenticated(rpc::ChannelOptions options,
                                                                     std::string peer);

// Connects a channel with `options` (eagerly) and authenticates it with
// `auth`: the one connect step of the master, worker-manager and worker
// clients. Fails, in this order of the steps:
//   1. "http://" + options.address is not a valid URI: SdkError::Config
//      "invalid <peer> endpoint: " + the parser's text; nothing is connected.
//      `peer` names the far end: "master", "worker".
//   2. the connection fails (refused, unreachable, the connect time-out):
//      the SdkError::Transport of SdkError::from_transport.
//   3. authenticate_channel fails: its SdkError, unchanged; the channel goes.
// Logs nothing itself; the authentication logs in `span` (the caller's, if
// any; it must outlive the operation). Everything else is taken by value, so
// the returned operation may start later. Cancellation drops whatever was
// made so far.
boost::asio::awaitable<Result<ConnectionRef>> connect_authenticated(
    rpc::ChannelOptions options, AuthSettings auth, std::string peer,
    const log::Span* span = nullptr);

// The current connection of a client: replaced in one atomic exchange, never
// empty once the client exists.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionRef first) : current_(std::move(first)) {}
  ConnectionRef load() const { return current_.load(); }
  // Returns the previous connection (released by the caller, not under any lock).
  ConnectionRef exchange(ConnectionRef next) { return current_.exchange(std::move(next)); }
  // Puts `next` in place of `expected` only while the slot still holds it.
  bool replace(ConnectionRef expected, ConnectionRef next) {
    return current_.compare_exchange_strong(expected, std::move(next));
  }

 private:
  std::atomic<ConnectionRef> current_;
};

// What a client does with the connection it keeps after a failure (a
// reconnect that failed, a call that failed and may be retried): one whose
// channel has failed is let go of (rpc::Channel::let_go_if_failed), so that
// gRPC does not knock on a dead peer for as long as the client lives, and
// its SASL session with it (the session's stream ended with the connection,
// but would hold gRPC's channel as long as the session lives). A record of
// the same address, channel and channel id takes its place, on which calls
// are refused as they were; a connection that has not failed stays as it
// is. Never fails.
boost::asio::awaitable<void> let_go_if_failed(ConnectionSlot& slot);

}  // namespace korvane
