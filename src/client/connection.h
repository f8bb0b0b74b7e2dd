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
#include <memory>
#include <string>

#include "auth/authenticator.h"
#include "rpc/channel.h"

namespace korvane {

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

// The current connection of a client: replaced in one atomic exchange, never
// empty once the client exists.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionRef first) : current_(std::move(first)) {}
  ConnectionRef load() const { return current_.load(); }
  // Returns the previous connection (released by the caller, not under any lock).
  ConnectionRef exchange(ConnectionRef next) { return current_.exchange(std::move(next)); }

 private:
  std::atomic<ConnectionRef> current_;
};

}  // namespace korvane
