#pragma once

// When the client tries again, in one place: a master call's retry rule and
// primary discovery's reading of a ping, with discovery's paced rounds.
//
// Both ask what a gRPC status says about the master that sent it. A master
// call tries again (after reconnecting through discovery) when the master
// was away or busy; a discovery ping moves on to the next master when this
// one did not answer, and ends the round when it answered something
// unexpected. Read the two columns of read_status side by side before
// changing either.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "config/duration.h"
#include "error.h"
#include "rt/deadline.h"

namespace korvane {

// ---------------------------------------------------------------------------
// Master calls

// At most MAX_RETRIES + 1 = 3 attempts per call. A reconnect comes before
// attempts 2 and 3; nothing waits between attempts.
inline constexpr std::uint32_t MAX_RETRIES = 2;

// ---------------------------------------------------------------------------
// Discovery pings

// The answer of one master to the discovery ping.
struct PingOutcome {
  enum class Kind { Standby, Unavailable, Error, Primary };
  Kind kind;
  std::string text;  // Unavailable and Error: the round-error text
};

// ---------------------------------------------------------------------------
// One gRPC status code, as each of the two reads it.

struct StatusReading {
  // A master call whose attempt failed with SdkError::Grpc of this code
  // makes another attempt. (UNAUTHENTICATED never arrives as Grpc from a
  // call: from_status makes it AuthenticationFailed, which is retried.)
  bool retry_call;
  // What a discovery ping that ended with this code says about the master:
  // Primary answers; Standby is a master that is not primary; Unavailable
  // did not answer (the round goes on); Error ends the round.
  PingOutcome::Kind ping;
};

// Codes outside 0..16 read as UNKNOWN does.
constexpr StatusReading read_status(int code) {
  using P = PingOutcome::Kind;
  if (code < GrpcStatus::kOk || code > GrpcStatus::kUnauthenticated) code = GrpcStatus::kUnknown;
  // clang-format off
  switch (static_cast<GrpcStatus::Code>(code)) {
    //                                           retry_call  ping
    case GrpcStatus::kOk:                 return {false,     P::Primary};
    case GrpcStatus::kCancelled:          return {false,     P::Unavailable};
    case GrpcStatus::kUnknown:            return {false,     P::Error};
    case GrpcStatus::kInvalidArgument:    return {false,     P::Error};
    case GrpcStatus::kDeadlineExceeded:   return {true,      P::Unavailable};
    case GrpcStatus::kNotFound:           return {false,     P::Standby};
    case GrpcStatus::kAlreadyExists:      return {false,     P::Error};
    case GrpcStatus::kPermissionDenied:   return {false,     P::Error};
    case GrpcStatus::kResourceExhausted:  return {false,     P::Error};
    case GrpcStatus::kFailedPrecondition: return {false,     P::Error};
    case GrpcStatus::kAborted:            return {true,      P::Error};
    case GrpcStatus::kOutOfRange:         return {false,     P::Error};
    case GrpcStatus::kUnimplemented:      return {false,     P::Error};
    case GrpcStatus::kInternal:           return {false,     P::Error};
    case GrpcStatus::kUnavailable:        return {true,      P::Unavailable};
    case GrpcStatus::kDataLoss:           return {false,     P::Error};
    case GrpcStatus::kUnauthenticated:    return {false,     P::Error};
  }
  // clang-format on
  return {false, P::Error};
}

// Whether a failed master call attempt may be followed by another:
// AuthenticationFailed, Transport, and Grpc whose code read_status retries
// (DEADLINE_EXCEEDED, ABORTED, UNAVAILABLE; as a bit set, 0x4410).
// Everything else is final.
inline bool is_retriable(const SdkError& error) {
  switch (error.kind()) {
    case SdkError::Kind::AuthenticationFailed:
    case SdkError::Kind::Transport:
      return true;
    case SdkError::Kind::Grpc:
      return read_status(error.grpc_code().value_or(GrpcStatus::kUnknown)).retry_call;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Discovery rounds: the pause after a round without a primary.

// The next round's back-off: twice the last (saturating), at most `max`.
constexpr Duration next_backoff(Duration backoff, Duration max) {
  const Duration doubled = rt::saturating_add(backoff, backoff);
  return doubled < max ? doubled : max;
}

// The pause itself: the back-off stretched by `factor` (jitter in [0, 0.1),
// so that clients that lost the same master do not poll in step),
// saturating at Duration::max().
inline Duration jittered(Duration backoff, double factor) {
  const long double extra = static_cast<long double>(backoff.count()) * factor;
  const long double room = static_cast<long double>(Duration::max().count() - backoff.count());
  if (extra >= room) return Duration::max();
  return backoff + Duration(static_cast<Duration::rep>(extra));
}

// The time discovery reads and waits on, and its jitter. Tests replace them
// to run rounds without waiting; real() is the steady clock, rt::sleep and
// a per-thread uniform draw in [0, 0.1).
struct PollTiming {
  std::function<rt::Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(Duration)> sleep;
  std::function<double()> jitter;

  static PollTiming real();
};

}  // namespace korvane
