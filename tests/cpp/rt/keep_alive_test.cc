// keep_alive: the owner lives exactly as long as the operation it wraps,
// however the operation ends.

#include "rt/keep_alive.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "probe.h"
#include "rt/event.h"
#include "testing/support/run.h"

namespace korvane::rt {
namespace {

using korvane::testing::run_inside_runtime;
using testing::settle;
using testing::start;
namespace asio = boost::asio;

TEST(KeepAlive, HoldsTheOwnerUntilTheOperationEnds) {
  enum class End { kValue, kThrow, kCancel };
  const std::pair<End, const char*> rows[] = {{End::kValue, "with a value"},
                                              {End::kThrow, "with an exception"},
                                              {End::kCancel, "cancelled"}};
  for (const auto& [end, name] : rows) {
    SCOPED_TRACE(name);
    run_inside_runtime([](End end) -> asio::awaitable<void> {
      Event go;
      auto owner = std::make_shared<int>(7);
      // Sees whether the owner is alive without keeping it alive.
      std::weak_ptr<int> watch = owner;
      auto op = [](Event& go, End end) -> asio::awaitable<int> {
        co_await go.wait();
        if (end == End::kThrow) throw std::runtime_error("failed");
        co_return 1;
      };
      // Moving the owner in leaves the test no strong reference, so watch expires exactly when the
      // wrapper lets go.
      auto probe = co_await start(keep_alive(std::move(owner), op(go, end)));
      co_await settle();
      EXPECT_FALSE(watch.expired()) << "held while the operation runs";
      if (end == End::kCancel) {
        // go stays unset here, so cancellation alone ends the wait inside op.
        probe->cancel();
      } else {
        go.set();
      }
      co_await settle();
      CO_ASSERT_TRUE(probe->done);
      // An exception and a cancellation both leave the probe without a value.
      EXPECT_EQ(probe->value.has_value(), end == End::kValue);
      // The probe itself is still held here, so the owner was released by the end of the
      // operation, not by destroying the probe.
      EXPECT_TRUE(watch.expired()) << "released once it ended";
    }(end));
  }
}

}  // namespace
}  // namespace korvane::rt
