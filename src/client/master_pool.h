#pragma once

// MasterClientPool: the master clients of one file-system context, one
// chosen per operation, round robin or by the power of two choices (the
// less busy of two distinct random clients).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "config/enums.h"
#include "error.h"

namespace korvane {

class MasterClient;
class MasterInquireClient;
struct KorvaneConfig;

class MasterClientPool {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Connects max(1, master_pool_size) clients concurrently. The first
  // connect to fail fails the whole pool at once, with its error; the
  // connects still running are abandoned (their half-made connections
  // dropped), as they are when the caller abandons this connect.
  static boost::asio::awaitable<Result<std::shared_ptr<MasterClientPool>>> connect(
      const KorvaneConfig& config, std::shared_ptr<MasterInquireClient> inquire);

  // Only connect() builds a pool (the key is private); `clients` is never empty.
  MasterClientPool(Private, std::vector<std::shared_ptr<MasterClient>> clients,
                   MasterPoolSchedule schedule);

  // One client for one operation; never fails, never waits.
  std::shared_ptr<MasterClient> pick();

  std::size_t size() const { return clients_.size(); }
  const std::vector<std::shared_ptr<MasterClient>>& clients() const { return clients_; }

 private:
  std::vector<std::shared_ptr<MasterClient>> clients_;
  std::atomic<std::size_t> round_robin_{0};
  bool p2c_;
};

}  // namespace korvane
