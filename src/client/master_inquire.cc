#include "client/master_inquire.h"

#include <fmt/format.h>

#include <random>

#include "config/korvane_config.h"
#include "korvane/version.pb.h"
#include "log/log.h"
#include "log/quote.h"
#include "rpc/channel.h"
#include "rpc/pb.h"
#include "rpc/stubs.h"
#include "rt/deadline.h"
#include "rt/event.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::master_inquire";

// The service type the version probe asks about.
constexpr int kProbeServiceType = 7;

constexpr std::string_view kPollCancelledText = "primary master poll cancelled before completion";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string list_display(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    log::append_quoted(out, items[i]);
  }
  return out + "]";
}

// The caller's span, or none.
const log::Span& within(const log::Span* span) {
  static const log::Span none;
  return span != nullptr ? *span : none;
}

// A uniform factor in [0, 0.1) from a per-thread generator.
double jitter_factor() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 0.1);
  return dist(rng);
}

Duration stretched(Duration backoff, double factor) {
  const long double extra = static_cast<long double>(backoff.count()) * factor;
  const long double room = static_cast<long double>(Duration::max().count() - backoff.count());
  if (extra >= room) return Duration::max();
  return backoff + Duration(static_cast<Duration::rep>(extra));
}

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<MasterInquireClient> create_master_inquire_client(const KorvaneConfig& config) {
  std::vector<std::string> addresses = config.master_addresses();
  if (addresses.size() >= 2) {
    KLOG_DEBUG(kTarget, "using PollingMasterInquireClient",
               log::display("addresses", list_display(addresses)));
    return std::make_shared<PollingMasterInquireClient>(std::move(addresses),
                                                        PollingSettings::from_config(config));
  }
  std::string addr = addresses.empty() ? config.master_addr : addresses.front();
  KLOG_DEBUG(kTarget, "using SingleMasterInquireClient", log::text("addr", addr));
  return std::make_shared<SingleMasterInquireClient>(std::move(addr));
}

asio::awaitable<Result<std::string>> SingleMasterInquireClient::get_primary_address(
    const log::Span*) {
  co_return address_;
}

asio::awaitable<void> SingleMasterInquireClient::reset_primary() { co_return; }

PollingSettings PollingSettings::from_config(const KorvaneConfig& config) {
  PollingSettings s;
  s.discovery_budget = config.discovery_budget;
  s.initial_backoff = config.discovery_backoff;
  s.max_backoff = config.discovery_max_backoff;
  s.ping_timeout = config.ping_timeout;
  return s;
}

// ---------------------------------------------------------------------------
// Single flight

// One per poll. The leader publishes exactly one result (an address or an
// error text) and then sets `published`; followers wait for it.
struct PollingMasterInquireClient::PollState {
  std::mutex mu;
  std::optional<Result<std::string>> result;
  rt::Event published;

  void publish(Result<std::string> r) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result.emplace(std::move(r));
    }
    published.set();
  }
  std::optional<Result<std::string>> read() {
    std::lock_guard lk(mu);
    return result;
  }
};

// Held by the leader for the poll's duration. If the leader's lookup is
// dropped before the poll ended, its followers learn so instead of waiting
// forever, and the gate opens for a new poll.
class PollingMasterInquireClient::LeaderGuard {
 public:
  LeaderGuard(PollingMasterInquireClient& owner, std::shared_ptr<PollState> poll,
              const log::Span& span)
      : owner_(owner), poll_(std::move(poll)), span_(span) {}
  LeaderGuard(const LeaderGuard&) = delete;
  LeaderGuard& operator=(const LeaderGuard&) = delete;
  ~LeaderGuard() {
    if (!completed_) {
      KLOG_WARN_IN(span_, kTarget,
                   "singleflight leader cancelled or panicked before completion; notifying "
                   "followers and releasing "
                   "gate");
      poll_->publish(SdkError::internal(std::string(kPollCancelledText)));
    }
    owner_.release_gate(poll_);
  }

  void complete(const Result<std::string>& result) {
    poll_->publish(result);
    completed_ = true;
  }

 private:
  PollingMasterInquireClient& owner_;
  std::shared_ptr<PollState> poll_;
  // A copy: the caller's frame may be unwinding when the guard goes.
  log::Span span_;
  bool completed_ = false;
};

void PollingMasterInquireClient::release_gate(const std::shared_ptr<PollState>& poll) {
  std::lock_guard lk(gate_mu_);
  if (gate_ == poll) gate_.reset();
}

PollingMasterInquireClient::PollingMasterInquireClient(std::vector<std::string> addresses,
                                                       PollingSettings settings)
    : addresses_(std::move(addresses)), settings_(settings) {}

PollingMasterInquireClient::~PollingMasterInquireClient() = default;

asio::awaitable<void> PollingMasterInquireClient::reset_primary() {
  rt::AsyncRwLock::WriteGuard guard = co_await cached_lock_.write();
  cached_primary_.reset();
}

asio::awaitable<Result<std::string>> PollingMasterInquireClient::get_primary_address(
    const log::Span* span) {
  const log::Span& in = within(span);
  {
    rt::AsyncRwLock::ReadGuard guard = co_await cached_lock_.read();
    if (cached_primary_) {
      const std::string cached = *cached_primary_;
      PingOutcome outcome = co_await ping_master(cached, span);
      if (outcome.kind == PingOutcome::Kind::Primary) {
        KLOG_DEBUG_IN(in, kTarget, "cached primary still valid", log::text("addr", cached));
        co_return cached;
      }
      KLOG_DEBUG_IN(in, kTarget, "cached primary stale, re-polling", log::text("addr", cached));
    }
  }

  std::shared_ptr<PollState> poll;
  bool leader = false;
  {
    std::lock_guard lk(gate_mu_);
    if (gate_) {
      poll = gate_;
    } else {
      poll = std::make_shared<PollState>();
      gate_ = poll;
      leader = true;
    }
  }
  if (!leader) {
    KLOG_DEBUG_IN(in, kTarget, "singleflight follower: waiting for in-flight poll");
    co_return co_await follow(std::move(poll), span);
  }

  KLOG_DEBUG_IN(in, kTarget, "singleflight leader: starting primary poll");
  LeaderGuard guard(*this, poll, in);
  Result<std::string> result = co_await this->poll(in);
  guard.complete(result);
  co_return result;
}

asio::awaitable<Result<std::string>> PollingMasterInquireClient::follow(
    std::shared_ptr<PollState> poll, const log::Span* span) {
  co_await poll->published.wait();
  std::optional<Result<std::string>> result = poll->read();
  if (!result) {
    KLOG_WARN_IN(within(span), kTarget, "singleflight leader dropped channel, follower retrying");
    co_return co_await get_primary_address(span);
  }
  if (result->ok()) {
    KLOG_DEBUG_IN(within(span), kTarget, "singleflight follower received primary",
                  log::text("addr", result->value()));
  }
  co_return std::move(*result);
}

asio::awaitable<Result<std::string>> PollingMasterInquireClient::poll(const log::Span& span) {
  const rt::Clock::time_point start = rt::Clock::now();
  std::uint32_t attempt = 0;
  Duration backoff = settings_.initial_backoff;
  std::vector<std::string> errors;

  for (;;) {
    if (attempt > 0) {
      if (rt::Clock::now() - start >= settings_.discovery_budget) {
        co_return SdkError::internal(
            fmt::format("failed to find primary master after {} attempts across {} addresses. Last "
                        "round errors: [{}]",
                        attempt, addresses_.size(), join(errors, "; ")));
      }
      ++attempt;
      backoff = std::min(rt::saturating_add(backoff, backoff), settings_.max_backoff);
    } else {
      attempt = 1;
    }

    errors.clear();
    for (const std::string& addr : addresses_) {
      PingOutcome outcome = co_await ping_master(addr, &span);
      if (outcome.kind == PingOutcome::Kind::Primary) {
        KLOG_INFO_IN(span, kTarget, "discovered primary master", log::text("addr", addr),
                     log::display("attempts", attempt));
        rt::AsyncRwLock::WriteGuard guard = co_await cached_lock_.write();
        cached_primary_ = addr;
        co_return addr;
      }
      if (outcome.kind == PingOutcome::Kind::Standby) {
        errors.push_back(addr + ": standby");
        continue;
      }
      errors.push_back(std::move(outcome.text));
      if (outcome.kind == PingOutcome::Kind::Error) break;
    }

    const Duration pause = stretched(backoff, jitter_factor());
    KLOG_DEBUG_IN(span, kTarget, "no primary found this round, sleeping",
                  log::display("attempt", attempt),
                  log::display("sleep_ms", duration_to_ms(pause)));
    co_await rt::sleep(pause);
  }
}

asio::awaitable<PingOutcome> PollingMasterInquireClient::ping_master(const std::string& address,
                                                                     const log::Span* span) const {
  const log::Span& in = within(span);
  rpc::ChannelOptions options;
  options.address = address;
  options.connect_timeout = settings_.ping_timeout;
  options.request_timeout = settings_.ping_timeout;
  auto made = co_await rpc::connect_channel(options);
  if (!made) {
    const rpc::TransportError& err = made.error();
    if (err.kind() == rpc::TransportError::Kind::kInvalidUri) {
      co_return PingOutcome{PingOutcome::Kind::Error,
                            fmt::format("invalid endpoint for {}: {}", address, err.text())};
    }
    co_return PingOutcome{PingOutcome::Kind::Unavailable,
                          fmt::format("{}: connection failed: {}", address, err.text())};
  }

  // The probe goes out on the plain channel: discovery is not authenticated.
  pb::version::GetServiceVersionPRequest request;
  request.set_service_type(kProbeServiceType);
  request.set_flag(false);
  auto reply = co_await rpc::get_service_version(*made, request);
  if (reply) {
    KLOG_DEBUG_IN(in, kTarget, "primary master detected", log::text("addr", address),
                  log::display("version", reply->version()));
    co_return PingOutcome{PingOutcome::Kind::Primary, {}};
  }

  const grpc::Status& status = reply.error();
  const int code = static_cast<int>(status.error_code());
  const std::string_view description = grpc_code_description(code);
  if (code == GrpcStatus::kNotFound) {
    KLOG_DEBUG_IN(in, kTarget, "standby master (NotFound)", log::text("addr", address));
    co_return PingOutcome{PingOutcome::Kind::Standby, {}};
  }
  std::string text = fmt::format("{}: [{}] {}", address, description, status.error_message());
  if (code == GrpcStatus::kCancelled || code == GrpcStatus::kDeadlineExceeded ||
      code == GrpcStatus::kUnavailable) {
    KLOG_DEBUG_IN(in, kTarget, "master unavailable or timed out", log::text("addr", address),
                  log::display("code", description));
    co_return PingOutcome{PingOutcome::Kind::Unavailable, std::move(text)};
  }
  KLOG_WARN_IN(in, kTarget, "unexpected error pinging master", log::text("addr", address),
               log::display("code", description), log::text("msg", status.error_message()));
  co_return PingOutcome{PingOutcome::Kind::Error, std::move(text)};
}

}  // namespace korvane
