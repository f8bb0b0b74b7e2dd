#pragma once

// The retry-with-reconnect loop of the master and metrics-master clients: the
// rule of retry_rule.h run over one client's reconnect and one attempt.
//
// At most MAX_RETRIES + 1 attempts, with nothing between them but a
// reconnect before attempts 2 and 3 (no pause):
//   - a reconnect that fails spends its attempt without a call: WARN
//     texts.reconnect_failed {op, attempt, error}, and the error kept is
//     Internal texts.reconnect_error + the reconnection error's display text;
//     it is what the loop returns when the reconnect before the last attempt
//     fails;
//   - an attempt that succeeds ends the loop. A failed one goes to `failed`
//     (when given), then is returned unchanged when is_retriable says no or
//     no attempt is left; otherwise WARN texts.retrying {op, attempt, max,
//     error} and the loop goes on.
// `attempt` counts from 1. The events go to `span` (none when null).
//
// An abandoned operation stops right after the reconnect or attempt it was
// abandoned in (rt::stop_if_abandoned): the call layer completes a cancelled
// RPC with CANCELLED, which must be neither counted, logged, retried nor
// followed by a reconnect.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "error.h"

namespace korvane {

namespace log {
class Span;
}

// What one client's loop logs: its target and its three texts.
struct RetryTexts {
  std::string_view target;
  std::string_view retrying;
  std::string_view reconnect_failed;
  std::string_view reconnect_error;
};

// The client's own steps.
struct RetrySteps {
  // Finds the primary again and swaps a new connection in; on failure the
  // current connection stays (let go of if it has failed: calls on it are
  // refused as before, connection.h).
  std::function<boost::asio::awaitable<Result<void>>()> reconnect;
  // One RPC on the connection current when it starts.
  std::function<boost::asio::awaitable<Result<void>>()> attempt;
  // Sees every failed attempt that was not abandoned (the error counters).
  std::function<void(const SdkError&)> failed;
};

boost::asio::awaitable<Result<void>> retry_with_reconnect(std::string_view op,
                                                          const log::Span* span, RetryTexts texts,
                                                          RetrySteps steps);

}  // namespace korvane
