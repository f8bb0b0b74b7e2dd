#include "client/metrics_master.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

#include "auth/authenticator.h"
#include "client/master.h"
#include "client/master_inquire.h"
#include "korvane/metric.pb.h"
#include "log/log.h"
#include "rpc/stubs.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pmet = pb::metric;

constexpr std::string_view kTarget = "korvane_sdk::client::metrics_master";

// The primary's address, then a channel with the configured time-outs,
// authenticated as every master channel is.
asio::awaitable<Result<std::pair<std::string, ConnectionRef>>> connect_primary(
    MasterInquireClient& inquire, const KorvaneConfig& config) {
  Result<std::string> address = co_await inquire.get_primary_address();
  if (!address) co_return std::move(address).error();
  rpc::ChannelOptions options;
  options.address = *address;
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  auto made = co_await rpc::connect_channel(std::move(options));
  if (!made) {
    if (made.error().kind() == rpc::TransportError::Kind::kInvalidUri) {
      co_return SdkError::config("invalid metrics master endpoint: " +
                                 std::string(made.error().text()));
    }
    co_return SdkError::from_transport(made.error());
  }
  Result<AuthenticatedChannel> auth =
      co_await authenticate_channel(std::move(made).value(), AuthSettings::from_config(config));
  if (!auth) co_return std::move(auth).error();
  ConnectionRef connection = make_connection(*address, std::move(auth).value());
  co_return std::make_pair(std::move(address).value(), std::move(connection));
}

// A dropped (cancelled) heartbeat ends where it stands: the call layer
// completes a cancelled RPC with CANCELLED, which must be neither retried nor
// reported as the heartbeat's own failure, and no reconnection may follow.
asio::awaitable<void> throw_if_abandoned() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

MetricsMasterClient::MetricsMasterClient(KorvaneConfig config, ConnectionRef first,
                                         std::shared_ptr<MasterInquireClient> inquire)
    : config_(std::move(config)), slot_(std::move(first)), inquire_(std::move(inquire)) {}

asio::awaitable<Result<std::shared_ptr<MetricsMasterClient>>> MetricsMasterClient::connect(
    KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire) {
  auto connected = co_await connect_primary(*inquire, config);
  if (!connected) co_return std::move(connected).error();
  auto [address, connection] = std::move(connected).value();
  KLOG_DEBUG(kTarget, "connected to Korvane MetricsMaster", log::text("addr", address),
             log::display("auth_type", display_text(config.auth_type)));
  co_return std::make_shared<MetricsMasterClient>(std::move(config), std::move(connection),
                                                  std::move(inquire));
}

asio::awaitable<Result<void>> MetricsMasterClient::reconnect() {
  co_await inquire_->reset_primary();
  auto connected = co_await connect_primary(*inquire_, config_);
  if (!connected) co_return std::move(connected).error();
  auto [address, connection] = std::move(connected).value();
  // Calls still running on the old connection hold their own reference.
  ConnectionRef previous = slot_.exchange(std::move(connection));
  previous.reset();
  KLOG_DEBUG(kTarget, "reconnected to Korvane MetricsMaster after failover",
             log::text("addr", address));
  co_return Result<void>();
}

asio::awaitable<Result<void>> MetricsMasterClient::call_with_retry(
    std::string_view op, const pmet::MetricsHeartbeatPRequest& request) {
  std::optional<SdkError> last_error;
  for (std::uint32_t n = 0; n <= MAX_RETRIES; ++n) {
    if (n > 0) {
      Result<void> reconnected = co_await reconnect();
      co_await throw_if_abandoned();
      if (!reconnected) {
        const std::string text = reconnected.error().to_string();
        KLOG_WARN(kTarget, "metrics master reconnect failed; will retry reconnect on next attempt",
                  log::text("op", op), log::display("attempt", n + 1), log::display("error", text));
        last_error = SdkError::internal("metrics master reconnect failed: " + text);
        continue;
      }
    }
    const ConnectionRef connection = slot_.load();
    auto reply = co_await rpc::metrics_heartbeat(connection->channel, request);
    co_await throw_if_abandoned();
    if (reply) co_return Result<void>();
    SdkError error = SdkError::from_status(reply.error());
    if (!is_retriable(error) || n >= MAX_RETRIES) co_return error;
    KLOG_WARN(kTarget, "retriable error on metrics RPC; will reconnect and retry",
              log::text("op", op), log::display("attempt", n + 1), log::display("max", MAX_RETRIES),
              log::display("error", error.to_string()));
    last_error = std::move(error);
  }
  // Only reached when the reconnection before the last attempt failed.
  co_return std::move(*last_error);
}

asio::awaitable<Result<void>> MetricsMasterClient::metrics_heartbeat(
    pmet::MetricsHeartbeatPOptions options) {
  // The coroutine owns the request and a reference to the client for as long
  // as it runs, whoever drops the client meanwhile.
  std::shared_ptr<MetricsMasterClient> self = shared_from_this();
  pmet::MetricsHeartbeatPRequest request;
  *request.mutable_options() = std::move(options);
  co_return co_await self->call_with_retry("metrics_heartbeat", request);
}

}  // namespace korvane
