#pragma once

// Primary-master discovery. With one configured master its address is the
// answer, without any traffic. With two or more, the polling client asks each
// master through the version service whether it is primary, remembers the
// primary it found and re-checks it on every lookup; concurrent lookups share
// one poll, and rounds repeat with growing, jittered pauses until the
// discovery budget is spent.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/retry_rule.h"
#include "config/duration.h"
#include "error.h"
#include "rt/async_rwlock.h"
#include "rt/single_flight.h"

namespace korvane {

struct KorvaneConfig;

namespace log {
class Span;
}

class MasterInquireClient {
 public:
  virtual ~MasterInquireClient() = default;

  // The primary's address ("host:port"), or an SdkError. `span`: the span of
  // the caller (a master call that reconnects), in which the lookup logs.
  virtual boost::asio::awaitable<Result<std::string>> get_primary_address(
      const log::Span* span = nullptr) = 0;
  // The configured addresses, in configuration order.
  virtual std::vector<std::string> get_master_addresses() const = 0;
  // Forgets the remembered primary, so that the next lookup searches again.
  virtual boost::asio::awaitable<void> reset_primary() = 0;
};

// Two or more addresses (master_addrs, else the single master_addr) give a
// polling client, otherwise a single one.
std::shared_ptr<MasterInquireClient> create_master_inquire_client(const KorvaneConfig& config);

class SingleMasterInquireClient final : public MasterInquireClient {
 public:
  explicit SingleMasterInquireClient(std::string address) : address_(std::move(address)) {}

  boost::asio::awaitable<Result<std::string>> get_primary_address(
      const log::Span* span = nullptr) override;
  std::vector<std::string> get_master_addresses() const override { return {address_}; }
  boost::asio::awaitable<void> reset_primary() override;

 private:
  std::string address_;
};

struct PollingSettings {
  Duration discovery_budget = std::chrono::seconds(120);
  Duration initial_backoff = std::chrono::milliseconds(50);
  Duration max_backoff = std::chrono::seconds(3);
  Duration ping_timeout = std::chrono::seconds(30);

  static PollingSettings from_config(const KorvaneConfig& config);
};

class PollingMasterInquireClient final
    : public MasterInquireClient,
      public std::enable_shared_from_this<PollingMasterInquireClient> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // `timing`: the clock, sleep and jitter of the rounds (tests inject them).
  static std::shared_ptr<PollingMasterInquireClient> make(std::vector<std::string> addresses,
                                                          PollingSettings settings,
                                                          PollTiming timing = PollTiming::real());
  PollingMasterInquireClient(Private, std::vector<std::string> addresses, PollingSettings settings,
                             PollTiming timing);

  // A lookup holds the client until it has ended.
  boost::asio::awaitable<Result<std::string>> get_primary_address(
      const log::Span* span = nullptr) override;
  std::vector<std::string> get_master_addresses() const override { return addresses_; }
  boost::asio::awaitable<void> reset_primary() override;

  // Asks one master whether it is primary, over a channel of its own; the
  // status reads as read_status (retry_rule.h) says.
  boost::asio::awaitable<PingOutcome> ping_master(const std::string& address,
                                                  const log::Span* span = nullptr) const;

 private:
  boost::asio::awaitable<Result<std::string>> lookup(const log::Span* span);
  boost::asio::awaitable<Result<std::string>> poll(const log::Span& span);

  const std::vector<std::string> addresses_;
  const PollingSettings settings_;
  const PollTiming timing_;

  // The last primary found; written only by a successful poll, cleared only
  // by reset_primary. Lookups ping it while holding the read lock.
  rt::AsyncRwLock cached_lock_;
  std::optional<std::string> cached_primary_;

  // Concurrent lookups that find no valid cached primary share one poll.
  rt::SingleFlight<Result<std::string>> polls_;
};

}  // namespace korvane
