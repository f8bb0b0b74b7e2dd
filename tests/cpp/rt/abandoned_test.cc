#include "rt/abandoned.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

namespace korvane::rt {
namespace {

namespace asio = boost::asio;

// The callers' shape: a wait that ends normally even when cancelled (as a
// cancelled RPC completes with CANCELLED), then the check, then the work
// that an abandoned operation must not do.
asio::awaitable<void> wait_check_work(asio::steady_timer& timer, bool& worked) {
  co_await asio::this_coro::throw_if_cancelled(false);  // only the check may stop it
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await stop_if_abandoned();
  worked = true;
}

TEST(StopIfAbandoned, StopsOnlyACancelledCoroutine) {
  struct Case {
    const char* name;
    bool cancel;
  };
  const Case cases[] = {{"left alone", false}, {"cancelled while waiting", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    // A cancelled wait never reaches its expiry; one left alone expires at once.
    asio::steady_timer timer(ctx, c.cancel ? std::chrono::hours(1) : std::chrono::hours(0));
    asio::cancellation_signal signal;
    bool worked = false;
    bool ended = false;
    std::exception_ptr error;
    asio::co_spawn(ctx, wait_check_work(timer, worked),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     ended = true;
                     error = e;
                   }));
    ctx.poll();  // up to the wait
    if (c.cancel) signal.emit(asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_TRUE(ended);
    EXPECT_EQ(worked, !c.cancel);
    if (!c.cancel) {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
      ADD_FAILURE() << "not a system_error";
    }
  }
}

}  // namespace
}  // namespace korvane::rt
