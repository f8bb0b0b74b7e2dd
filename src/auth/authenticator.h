#pragma once

// Channel authentication. Every channel to a master or a worker passes once
// through authenticate_channel right after it connected: it gets its own
// channel identifier (sent as `channel-id` metadata with every later call)
// and, unless authentication is off, a SASL PLAIN exchange over the
// `authenticate` stream, which stays open as the channel's SaslSession for as
// long as the connection that owns it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_settings.h"
#include "error.h"
#include "rpc/channel.h"
#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::sasl {
class SaslMessage;
}

namespace korvane::log {
class Span;
}

namespace korvane {

// The open `authenticate` call of an authenticated channel. Nobody reads or
// writes it after the exchange; it exists to keep the server's session
// alive. Destroying it closes the request queue, which ends the call's
// request stream, and abandons the response stream. Never blocks.
class SaslSession {
 public:
  struct State;
  explicit SaslSession(std::shared_ptr<State> state);
  SaslSession(const SaslSession&) = delete;
  SaslSession& operator=(const SaslSession&) = delete;
  ~SaslSession();

 private:
  std::shared_ptr<State> state_;
};

struct AuthenticatedChannel {
  // The connected channel; every call through it carries `channel-id`.
  rpc::Channel channel;
  std::string channel_id;
  // Present after SASL PLAIN, null under NoSasl. Shared so that copies of a
  // connection share one session, which ends with the last of them.
  std::shared_ptr<SaslSession> session;
};

// The capacity of the queue that feeds the `authenticate` request stream.
inline constexpr std::size_t kSaslRequestQueueCapacity = 8;

// NoSasl runs authenticate_nosasl, any other type sasl_plain_authenticate.
// `span`, when given, is the caller's span (e.g. the master call that
// reconnects); the exchange's events are logged inside it.
boost::asio::awaitable<Result<AuthenticatedChannel>> authenticate_channel(
    rpc::Channel channel, const AuthSettings& settings, const log::Span* span = nullptr);

// A fresh identifier on the channel; sends nothing and cannot fail.
AuthenticatedChannel authenticate_nosasl(rpc::Channel channel, const log::Span* span = nullptr);

// The SASL PLAIN exchange: the first message, then one reply with the PLAIN
// credentials again for each server message that is not SUCCESS. Two waits,
// each bounded by settings.timeout and both by settings.deadline: for the
// call's response head, and for SUCCESS over the whole exchange. A wait whose
// deadline has already passed fails at once. Fails with the exchange's own
// texts, which name settings.timeout whichever bound ran out ("SASL
// authentication timed out (30000ms)", ...): Internal, with an
// errc::timed_out source when the peer said nothing in time.
boost::asio::awaitable<Result<AuthenticatedChannel>> sasl_plain_authenticate(
    rpc::Channel channel, const AuthSettings& settings, const log::Span* span = nullptr);

// RFC 4616 PLAIN: authorization id (empty when absent), NUL, user, NUL, password.
std::string plain_credentials(const AuthSettings& settings);

// The first message of an exchange: type 0, the PLAIN bytes, the channel
// identifier as client_id, the scheme and the channel reference.
pb::sasl::SaslMessage initial_sasl_message(std::string plain, int authentication_scheme,
                                           std::string channel_id, std::string channel_ref);

}  // namespace korvane
