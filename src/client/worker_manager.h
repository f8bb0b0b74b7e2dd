#pragma once

// WorkerManagerClient: lists the cluster's workers through the master's
// worker-manager service. One attempt per call, no retry. After a call fails
// with an error that allows a retry (the master went away, the session
// expired), the next call first reconnects through primary discovery, so
// the worker list follows a failover of the master; the connection that
// failed is let go of at once if its channel failed (let_go_if_failed,
// connection.h).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "client/connection.h"
#include "config/korvane_config.h"
#include "error.h"
#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::block {
class WorkerInfo;
}

namespace korvane {

class MasterInquireClient;

namespace log {
class Span;
}

class WorkerManagerClient : public std::enable_shared_from_this<WorkerManagerClient> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Discovers the primary, connects and authenticates (as a master
  // connection: connect_primary_master).
  static boost::asio::awaitable<Result<std::shared_ptr<WorkerManagerClient>>> connect(
      KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire);

  // The master's worker records, in the master's order, unfiltered. The
  // operation holds the client until it has ended. Read only: the caller
  // may repeat it freely.
  boost::asio::awaitable<Result<std::vector<pb::block::WorkerInfo>>> get_worker_info_list();

  // The address of the master the client is connected to now.
  std::string address() const;

  // Only connect() builds a client (the key is private).
  WorkerManagerClient(Private, KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire,
                      ConnectionRef first);

 private:
  boost::asio::awaitable<Result<std::vector<pb::block::WorkerInfo>>> list_impl();
  // Discovery, connect and the "connected" event. `span`: the span of the
  // call that reconnects, if any.
  static boost::asio::awaitable<Result<ConnectionRef>> open(const KorvaneConfig& config,
                                                            MasterInquireClient& inquire,
                                                            const log::Span* span);

  KorvaneConfig config_;
  std::shared_ptr<MasterInquireClient> inquire_;
  ConnectionSlot slot_;
  // Set by a call that failed with a retriable error; the next call reconnects.
  std::atomic<bool> stale_{false};
};

}  // namespace korvane
