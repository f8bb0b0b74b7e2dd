/*
 * Keeps an authenticated channel to the primary master and sends heartbeats over it. connect() and
 * reconnect() share connect_primary(), which looks up, connects and logs in; the first builds a
 * client around the result, the second swaps it into slot_. metrics_heartbeat() owns the request
 * and passes it to call_with_retry(), which gives the shared retry loop one step to reconnect and
 * one to send. Each attempt loads slot_ afresh, so a swap takes effect from the next attempt on.
 */
#include "client/metrics_master.h"

#include "auth/authenticator.h"
#include "client/master.h"
#include "client/master_inquire.h"
#include "client/retry_loop.h"
#include "korvane/metric.pb.h"
#include "log/log.h"
#include "rpc/stubs.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pmet = pb::metric;

constexpr std::string_view kTarget = "korvane_sdk::client::metrics_master";

// reconnect_error ends in a colon and a space because the loop appends the error's text straight
// to it.
constexpr RetryTexts kRetryTexts{
    .target = kTarget,
    .retrying = "retriable error on metrics RPC; will reconnect and retry",
    .reconnect_failed = "metrics master reconnect failed; will retry reconnect on next attempt",
    .reconnect_error = "metrics master reconnect failed: ",
};

// The primary's address, then a channel with the configured time-outs,
// authenticated as every master channel is.
asio::awaitable<Result<std::pair<std::string, ConnectionRef>>> connect_primary(
    MasterInquireClient& inquire, const KorvaneConfig& config) {
  Result<std::string> address = co_await inquire.get_primary_address();
  if (!address) co_return std::move(address).error();
  rpc::ChannelOptions options;
  // Copied, not moved: the address is needed again for make_connection() and the returned pair.
  options.address = *address;
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  auto made = co_await rpc::connect_channel(std::move(options));
  if (!made) {
    // Callers of connect() see this as Config. During a retry the kind is lost, since the loop
    // wraps any reconnect error as Internal.
    if (made.error().kind() == rpc::TransportError::Kind::kInvalidUri) {
      co_return SdkError::config("invalid metrics master endpoint: " +
                                 std::string(made.error().text()));
    }
    co_return SdkError::from_transport(made.error());
  }
  // Login comes before make_connection(), so no channel that failed it can reach the slot.
  Result<AuthenticatedChannel> auth =
      co_await authenticate_channel(std::move(made).value(), AuthSettings::from_config(config));
  if (!auth) co_return std::move(auth).error();
  ConnectionRef connection = make_connection(*address, std::move(auth).value());
  co_return std::make_pair(std::move(address).value(), std::move(connection));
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
  // config is moved only here because connect_primary() borrowed it by reference and the log line
  // above still read auth_type.
  co_return std::make_shared<MetricsMasterClient>(std::move(config), std::move(connection),
                                                  std::move(inquire));
}

asio::awaitable<Result<void>> MetricsMasterClient::reconnect() {
  // Must precede the lookup, which could otherwise return the remembered master that has just
  // failed.
  co_await inquire_->reset_primary();
  auto connected = co_await connect_primary(*inquire_, config_);
  if (!connected) {
    // The next heartbeat's first attempt runs without a reconnect, so it uses whatever the slot
    // holds after this.
    co_await let_go_if_failed(slot_);
    co_return std::move(connected).error();
  }
  auto [address, connection] = std::move(connected).value();
  // Calls still running on the old connection hold their own reference.
  ConnectionRef previous = slot_.exchange(std::move(connection));
  // Gives up this reference at once instead of at the end of the coroutine.
  previous.reset();
  KLOG_DEBUG(kTarget, "reconnected to Korvane MetricsMaster after failover",
             log::text("addr", address));
  co_return Result<void>();
}

asio::awaitable<Result<void>> MetricsMasterClient::call_with_retry(
    std::string_view op, const pmet::MetricsHeartbeatPRequest& request) {
  RetrySteps steps;
  steps.reconnect = [this] { return reconnect(); };
  // A lambda coroutine reaches its captures through the closure, not its own frame. The closure
  // moves into the loop's steps parameter, which outlives each awaited attempt.
  steps.attempt = [this, &request]() -> asio::awaitable<Result<void>> {
    const ConnectionRef connection = slot_.load();
    auto reply = co_await rpc::metrics_heartbeat(connection->channel, request);
    if (reply) co_return Result<void>();
    co_return SdkError::from_status(reply.error());
  };
  // The null span logs the events outside any span, and steps.failed stays empty, so failed
  // attempts are reported to no counter.
  co_return co_await retry_with_reconnect(op, nullptr, kRetryTexts, std::move(steps));
}

// The body starts only when awaited, so the client must still be alive then, and owned by a
// shared_ptr, or shared_from_this() throws.
asio::awaitable<Result<void>> MetricsMasterClient::metrics_heartbeat(
    pmet::MetricsHeartbeatPOptions options) {
  // The coroutine owns the request and a reference to the client for as long
  // as it runs, whoever drops the client meanwhile.
  std::shared_ptr<MetricsMasterClient> self = shared_from_this();
  pmet::MetricsHeartbeatPRequest request;
  *request.mutable_options() = std::move(options);
  // Awaited here rather than handed back, because call_with_retry() holds request by reference.
  co_return co_await self->call_with_retry("metrics_heartbeat", request);
}

}  // namespace korvane
