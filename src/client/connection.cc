/*
 * Builds the channel settings for an address, connects, authenticates and packs the result into
 * the shared record that clients hold. Each step passes its result on by move, and the first error
 * ends the chain. After a failure, a slot's record can be swapped for one without the SASL
 * session, so that the session no longer keeps the channel open.
 */
#include "client/connection.h"

#include <fmt/format.h>

#include "config/korvane_config.h"

namespace korvane {

rpc::ChannelOptions channel_options(std::string address, const KorvaneConfig& config) {
  rpc::ChannelOptions options;
  options.address = std::move(address);
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  return options;
}

boost::asio::awaitable<Result<rpc::Channel>> connect_unauthenticated(rpc::ChannelOptions options,
                                                                     std::string peer) {
  auto made = co_await rpc::connect_channel(std::move(options));
  if (!made) {
    // With peer "worker", a malformed URI reads "invalid worker endpoint: ..." as a configuration
    // error; other failures stay transport errors.
    if (made.error().kind() == rpc::TransportError::Kind::kInvalidUri) {
      co_return SdkError::config(fmt::format("invalid {} endpoint: {}", peer, made.error().text()));
    }
    co_return SdkError::from_transport(made.error());
  }
  co_return std::move(made).value();
}

boost::asio::awaitable<Result<ConnectionRef>> connect_authenticated(rpc::ChannelOptions options,
                                                                    AuthSettings auth,
                                                                    std::string peer,
                                                                    const log::Span* span) {
  // Copied before options is moved into the connect call, since the finished record still needs
  // it.
  std::string address = options.address;
  Result<rpc::Channel> made = co_await connect_unauthenticated(std::move(options), std::move(peer));
  if (!made) co_return std::move(made).error();
  Result<AuthenticatedChannel> authenticated =
      co_await authenticate_channel(std::move(made).value(), auth, span);
  if (!authenticated) co_return std::move(authenticated).error();
  co_return make_connection(std::move(address), std::move(authenticated).value());
}

boost::asio::awaitable<void> let_go_if_failed(ConnectionSlot& slot) {
  // Keeps the record alive across the co_await and is the value replace compares the slot with.
  ConnectionRef current = slot.load();
  if (!co_await current->channel.let_go_if_failed()) co_return;
  // The session's stream holds the gRPC channel for as long as it lives.
  auto without_session = std::make_shared<const Connection>(
      Connection{current->address, current->channel, current->channel_id, nullptr});
  // A reconnect that succeeded meanwhile has put its own in place.
  slot.replace(std::move(current), std::move(without_session));
}

}  // namespace korvane
