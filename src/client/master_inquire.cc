/*
 * Finds the address of the primary master, either by handing back the one configured address or by
 * probing several masters in turn. A polling lookup first pings the remembered primary under the
 * read lock, and only when there is none or it no longer answers as primary does it join the
 * shared poll. One lookup leads that poll and the others wait for its result, success or error.
 * The leader stores the address it finds under the write lock, so it must have released its read
 * lock by then. Each ping is condensed into a PingOutcome, which decides whether the round ends,
 * moves on to the next address or breaks off.
 */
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
#include "rt/keep_alive.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::master_inquire";

// The service type the version probe asks about.
constexpr int kProbeServiceType = 7;

// The error text followers receive when the lookup leading their poll is dropped before it has
// published a result.
constexpr std::string_view kPollCancelledText = "primary master poll cancelled before completion";

// Puts the separator between parts only: "a: standby" and "b: standby" joined with "; " give "a:
// standby; b: standby", and no parts give an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Quotes each item for the log line; an empty list gives "[]".
std::string list_display(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    log::append_quoted(out, items[i]);
  }
  return out + "]";
}

// A uniform factor in [0, 0.1) from a per-thread generator.
double jitter_factor() {
  // One generator per thread, seeded on first use, so that polls on different threads need no lock
  // around its state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 0.1);
  return dist(rng);
}

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<MasterInquireClient> create_master_inquire_client(const KorvaneConfig& config) {
  std::vector<std::string> addresses = config.master_addresses();
  if (addresses.size() >= 2) {
    KLOG_DEBUG(kTarget, "using PollingMasterInquireClient",
               log::display("addresses", list_display(addresses)));
    return PollingMasterInquireClient::make(std::move(addresses),
                                            PollingSettings::from_config(config));
  }
  // Reached with at most one address: an empty list falls back to master_addr.
  std::string addr = addresses.empty() ? config.master_addr : addresses.front();
  KLOG_DEBUG(kTarget, "using SingleMasterInquireClient", log::text("addr", addr));
  return std::make_shared<SingleMasterInquireClient>(std::move(addr));
}

// Never fails and never checks that the master is up or primary; a wrong address shows only when
// the caller connects to it.
asio::awaitable<Result<std::string>> SingleMasterInquireClient::get_primary_address(
    const log::Span*) {
  co_return address_;
}

// Nothing is remembered here, so there is nothing to forget.
asio::awaitable<void> SingleMasterInquireClient::reset_primary() { co_return; }

PollTiming PollTiming::real() {
  return {rt::Clock::now, [](Duration pause) { return rt::sleep(pause); }, jitter_factor};
}

// Copies the values out, so the client does not depend on the config object afterwards.
PollingSettings PollingSettings::from_config(const KorvaneConfig& config) {
  PollingSettings s;
  s.discovery_budget = config.discovery_budget;
  s.initial_backoff = config.discovery_backoff;
  s.max_backoff = config.discovery_max_backoff;
  s.ping_timeout = config.ping_timeout;
  return s;
}

// ---------------------------------------------------------------------------
// Polling

std::shared_ptr<PollingMasterInquireClient> PollingMasterInquireClient::make(
    std::vector<std::string> addresses, PollingSettings settings, PollTiming timing) {
  return std::make_shared<PollingMasterInquireClient>(Private(), std::move(addresses), settings,
                                                      std::move(timing));
}

PollingMasterInquireClient::PollingMasterInquireClient(Private, std::vector<std::string> addresses,
                                                       PollingSettings settings, PollTiming timing)
    : addresses_(std::move(addresses)), settings_(settings), timing_(std::move(timing)) {}

// The write lock waits for lookups that are pinging the remembered primary under the read lock, so
// a reset can take as long as such a ping.
asio::awaitable<void> PollingMasterInquireClient::reset_primary() {
  rt::AsyncRwLock::WriteGuard guard = co_await cached_lock_.write();
  cached_primary_.reset();
}

asio::awaitable<Result<std::string>> PollingMasterInquireClient::get_primary_address(
    const log::Span* span) {
  // lookup is a lazy coroutine that uses this object's members across suspensions, so it is paired
  // with a shared reference. shared_from_this needs the object to be owned by a shared_ptr, which
  // make() provides.
  return rt::keep_alive(shared_from_this(), lookup(span));
}

asio::awaitable<Result<std::string>> PollingMasterInquireClient::lookup(const log::Span* span) {
  const log::Span& in = log::Span::or_none(span);
  {
    // The guard's block ends before the poll is joined. Were the read lock still held there, the
    // poll's own write lock on success would wait for it forever.
    rt::AsyncRwLock::ReadGuard guard = co_await cached_lock_.read();
    if (cached_primary_) {
      const std::string cached = *cached_primary_;
      PingOutcome outcome = co_await ping_master(cached, span);
      if (outcome.kind == PingOutcome::Kind::Primary) {
        KLOG_DEBUG_IN(in, kTarget, "cached primary still valid", log::text("addr", cached));
        co_return cached;
      }
      // The stale address stays in place until a poll overwrites it or reset_primary clears it; if
      // the poll fails, the next lookup pings it again first.
      KLOG_DEBUG_IN(in, kTarget, "cached primary stale, re-polling", log::text("addr", cached));
    }
  }

  // Should this lookup lead the poll and be dropped before it ends (its
  // caller cancelled it), its followers get this instead of waiting on.
  auto abandoned = [leader_span = in]() -> Result<std::string> {
    KLOG_WARN_IN(leader_span, kTarget,
                 "singleflight leader cancelled or panicked before completion; notifying "
                 "followers and releasing gate");
    return SdkError::internal(std::string(kPollCancelledText));
  };
  rt::SingleFlight<Result<std::string>>::Flight flight = polls_.join({}, abandoned);
  if (!flight.leads()) {
    KLOG_DEBUG_IN(in, kTarget, "singleflight follower: waiting for in-flight poll");
    Result<std::string> result = co_await flight.result();
    if (result.ok()) {
      KLOG_DEBUG_IN(in, kTarget, "singleflight follower received primary",
                    log::text("addr", result.value()));
    }
    // An error is passed on as well: a follower does not start a poll of its own after the
    // leader's has failed.
    co_return result;
  }
  KLOG_DEBUG_IN(in, kTarget, "singleflight leader: starting primary poll");
  Result<std::string> result = co_await poll(in);
  // Published whether the poll succeeded or failed, so that followers are released with the same
  // result the leader returns.
  flight.publish(result);
  co_return result;
}

asio::awaitable<Result<std::string>> PollingMasterInquireClient::poll(const log::Span& span) {
  const rt::Clock::time_point start = timing_.now();
  std::uint32_t attempt = 0;
  Duration backoff = settings_.initial_backoff;
  std::vector<std::string> errors;

  for (;;) {
    if (attempt > 0) {
      // The budget is checked only between rounds, after the pause. The first round therefore runs
      // in full even with a budget of zero, and a round that has begun is not cut short when the
      // budget runs out. The count in the message is that of the rounds finished, as attempt is
      // raised only after this check.
      if (timing_.now() - start >= settings_.discovery_budget) {
        co_return SdkError::internal(
            fmt::format("failed to find primary master after {} attempts across {} addresses. Last "
                        "round errors: [{}]",
                        attempt, addresses_.size(), join(errors, "; ")));
      }
      ++attempt;
      // Grown from the second round on, so the pause after round 1 uses initial_backoff and the
      // pause after round 2 the first grown value.
      backoff = next_backoff(backoff, settings_.max_backoff);
    } else {
      attempt = 1;
    }

    // Keeps only the current round's errors, which is why the final message speaks of the last
    // round.
    errors.clear();
    for (const std::string& addr : addresses_) {
      PingOutcome outcome = co_await ping_master(addr, &span);
      if (outcome.kind == PingOutcome::Kind::Primary) {
        KLOG_INFO_IN(span, kTarget, "discovered primary master", log::text("addr", addr),
                     log::display("attempts", attempt));
        // Held until the return; lookups still pinging an older address under the read lock are
        // waited for first.
        rt::AsyncRwLock::WriteGuard guard = co_await cached_lock_.write();
        cached_primary_ = addr;
        co_return addr;
      }
      if (outcome.kind == PingOutcome::Kind::Standby) {
        errors.push_back(addr + ": standby");
        continue;
      }
      errors.push_back(std::move(outcome.text));
      // Standby and Unavailable go on to the next address, but an Error ends the round here. The
      // pause follows, and the next round starts from the first address again.
      if (outcome.kind == PingOutcome::Kind::Error) break;
    }

    const Duration pause = jittered(backoff, timing_.jitter());
    KLOG_DEBUG_IN(span, kTarget, "no primary found this round, sleeping",
                  log::display("attempt", attempt),
                  log::display("sleep_ms", duration_to_ms(pause)));
    co_await timing_.sleep(pause);
  }
}

asio::awaitable<PingOutcome> PollingMasterInquireClient::ping_master(const std::string& address,
                                                                     const log::Span* span) const {
  const log::Span& in = log::Span::or_none(span);
  rpc::ChannelOptions options;
  options.address = address;
  // Connecting and the request each get the whole ping_timeout, so one ping may take up to about
  // twice that long.
  options.connect_timeout = settings_.ping_timeout;
  options.request_timeout = settings_.ping_timeout;
  auto made = co_await rpc::connect_channel(options);
  if (!made) {
    const rpc::TransportError& err = made.error();
    // A malformed address is an Error, which breaks off the poll's round, whereas a master that
    // cannot be reached is Unavailable and lets the round go on.
    if (err.kind() == rpc::TransportError::Kind::kInvalidUri) {
      co_return PingOutcome{PingOutcome::Kind::Error,
                            fmt::format("invalid endpoint for {}: {}", address, err.text())};
    }
    // The transport error's own message: the address and gRPC's reason when
    // the connect says why, so a failed discovery tells what went wrong with
    // each master instead of a bare "transport error".
    co_return PingOutcome{
        PingOutcome::Kind::Unavailable,
        fmt::format("{}: connection failed: {}", address, SdkError::from_transport(err).message())};
  }

  // The probe goes out on the plain channel: discovery is not authenticated.
  pb::version::GetServiceVersionPRequest request;
  request.set_service_type(kProbeServiceType);
  request.set_flag(false);
  auto reply = co_await rpc::get_service_version(*made, request);

  // A failed call always carries a non-OK code; should one not, it reads as UNKNOWN.
  const int code = reply ? GrpcStatus::kOk
                   : reply.error().error_code() == grpc::StatusCode::OK
                       ? GrpcStatus::kUnknown
                       : static_cast<int>(reply.error().error_code());
  const std::string_view description = grpc_code_description(code);
  // Reads reply.error(), so it may be called only where the call has failed; the Primary branch,
  // which reads the reply's version, does not use it.
  const auto text = [&] {
    return fmt::format("{}: [{}] {}", address, description, reply.error().error_message());
  };
  switch (read_status(code).ping) {
    case PingOutcome::Kind::Primary:
      KLOG_DEBUG_IN(in, kTarget, "primary master detected", log::text("addr", address),
                    log::display("version", reply->version()));
      co_return PingOutcome{PingOutcome::Kind::Primary, {}};
    case PingOutcome::Kind::Standby:
      KLOG_DEBUG_IN(in, kTarget, "standby master (NotFound)", log::text("addr", address));
      co_return PingOutcome{PingOutcome::Kind::Standby, {}};
    case PingOutcome::Kind::Unavailable:
      KLOG_DEBUG_IN(in, kTarget, "master unavailable or timed out", log::text("addr", address),
                    log::display("code", description));
      co_return PingOutcome{PingOutcome::Kind::Unavailable, text()};
    case PingOutcome::Kind::Error:
      break;
  }
  // Shared end for the Error case, logged as a warning because the status is neither a primary's,
  // a standby's nor that of an unavailable master.
  KLOG_WARN_IN(in, kTarget, "unexpected error pinging master", log::text("addr", address),
               log::display("code", description), log::text("msg", reply.error().error_message()));
  co_return PingOutcome{PingOutcome::Kind::Error, text()};
}

}  // namespace korvane
