/*
 * Drives one operation through the caller's steps until it succeeds, fails for good or runs out of
 * tries. Each pass after the first awaits a reconnect before the attempt, and tests for
 * abandonment before reading either result. The connection belongs to the steps; the loop carries
 * just the last error from pass to pass.
 */
#include "client/retry_loop.h"

#include <optional>
#include <string>

#include "client/retry_rule.h"
#include "log/log.h"
#include "rt/abandoned.h"

namespace korvane {

boost::asio::awaitable<Result<void>> retry_with_reconnect(std::string_view op,
                                                          const log::Span* span, RetryTexts texts,
                                                          RetrySteps steps) {
  const log::Span& in = log::Span::or_none(span);
  std::optional<SdkError> last_error;
  // With MAX_RETRIES at 2, n runs 0, 1, 2: an UNAVAILABLE at n = 0 is logged as attempt 1, then n
  // = 1 reconnects and calls again.
  for (std::uint32_t n = 0; n <= MAX_RETRIES; ++n) {
    if (n > 0) {
      Result<void> reconnected = co_await steps.reconnect();
      co_await rt::stop_if_abandoned();
      if (!reconnected) {
        const std::string text = reconnected.error().to_string();
        KLOG_WARN_IN(in, texts.target, texts.reconnect_failed, log::text("op", op),
                     log::display("attempt", n + 1), log::display("error", text));
        last_error = SdkError::internal(std::string(texts.reconnect_error) + text);
        // Still advances n, so failed reconnects and failed calls share one budget.
        continue;
      }
    }

    Result<void> outcome = co_await steps.attempt();
    co_await rt::stop_if_abandoned();
    if (outcome) co_return outcome;

    SdkError error = std::move(outcome).error();
    if (steps.failed) steps.failed(error);
    if (!is_retriable(error) || n >= MAX_RETRIES) co_return error;
    KLOG_WARN_IN(in, texts.target, texts.retrying, log::text("op", op),
                 log::display("attempt", n + 1), log::display("max", MAX_RETRIES),
                 log::display("error", error.to_string()));
    last_error = std::move(error);
  }
  // Only reached when the reconnect before the last attempt failed.
  co_return std::move(*last_error);
}

}  // namespace korvane
