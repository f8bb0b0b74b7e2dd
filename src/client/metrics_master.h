#pragma once

// MetricsMasterClient: the client of the master's metrics service over one
// authenticated connection of its own (apart from the pooled metadata
// connections), kept usable across master failover.
//
// Its one operation, metrics_heartbeat, runs under the same retry rule and
// loop as the metadata calls (client/retry_loop.h): at most three attempts,
// no pause between them, and before attempts 2 and 3 the primary is looked up
// again (reset first) and a new connection replaces the current one. Texts:
//   WARN "retriable error on metrics RPC; will reconnect and retry"
//        {op, attempt, max, error}, for a retriable failure with attempts left;
//   WARN "metrics master reconnect failed; will retry reconnect on next
//        attempt" {op, attempt, error}; the attempt is spent without a call
//        and the error kept is Internal "metrics master reconnect failed: " +
//        the reconnection error's display text. It is what the call returns
//        when the reconnection before the last attempt fails;
//   DEBUG "connected to Korvane MetricsMaster" {addr, auth_type};
//   DEBUG "reconnected to Korvane MetricsMaster after failover" {addr}.
// A retriable error on the last attempt is returned unchanged; any other
// error is returned at once, without a reconnection.
//
// Connection lifetime: each attempt takes its own reference to the connection
// current when it starts, so a reconnection never waits for a call and never
// ends the channel (or SASL session) under it; the old connection goes with
// its last holder. Dropping (cancelling) a metrics_heartbeat abandons the
// attempt or reconnection where it stands; a half-made connection is dropped.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "client/connection.h"
#include "config/korvane_config.h"
#include "error.h"
#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::metric {
class MetricsHeartbeatPOptions;
class MetricsHeartbeatPRequest;
}  // namespace com::drelna::vey::korvane::grpc::metric

namespace korvane {

class MasterInquireClient;

// What the heartbeat task needs of the metrics master: one call. The seam
// lets the task be tested against a scripted implementation.
class MetricsHeartbeatRpc {
 public:
  virtual ~MetricsHeartbeatRpc() = default;
  // Sends one MetricsHeartbeat whose request carries `options`. Nothing of
  // the reply is read: a reply is a success.
  virtual boost::asio::awaitable<Result<void>> metrics_heartbeat(
      pb::metric::MetricsHeartbeatPOptions options) = 0;
};

class MetricsMasterClient final : public MetricsHeartbeatRpc,
                                  public std::enable_shared_from_this<MetricsMasterClient> {
 public:
  // In order: the primary's address from `inquire` (its error unchanged);
  // "http://" + address must parse (else Config "invalid metrics master
  // endpoint: " + the parser's text); a channel with the configuration's
  // connect and request time-outs (a failure is Transport); authentication
  // with the configuration's user, type and SASL time-out (its error
  // unchanged). The configuration is copied for later reconnections.
  static boost::asio::awaitable<Result<std::shared_ptr<MetricsMasterClient>>> connect(
      KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire);

  // Wraps `options` as the request's only field and runs the retry loop
  // with op "metrics_heartbeat". Keeps the client alive while it runs.
  boost::asio::awaitable<Result<void>> metrics_heartbeat(
      pb::metric::MetricsHeartbeatPOptions options) override;

  // The connection the next attempt will use.
  ConnectionRef connection() const { return slot_.load(); }

  // Built by connect(); public for make_shared.
  MetricsMasterClient(KorvaneConfig config, ConnectionRef first,
                      std::shared_ptr<MasterInquireClient> inquire);

 private:
  boost::asio::awaitable<Result<void>> call_with_retry(
      std::string_view op, const pb::metric::MetricsHeartbeatPRequest& request);
  // Forgets the primary, finds it again and swaps a new connection in. On
  // failure the current connection stays, let go of if it has failed
  // (let_go_if_failed, connection.h).
  boost::asio::awaitable<Result<void>> reconnect();

  KorvaneConfig config_;
  ConnectionSlot slot_;
  std::shared_ptr<MasterInquireClient> inquire_;
};

}  // namespace korvane
