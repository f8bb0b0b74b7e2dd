#include "rpc/detail/deadline_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::rpc::detail {
namespace {

using namespace std::chrono_literals;

// Fires a deadline `in` from now and waits (bounded) for it.
bool fires(rt::Clock::duration in) {
  auto fired = std::make_shared<std::promise<void>>();
  std::future<void> seen = fired->get_future();
  ArmedDeadline deadline(rt::deadline_after(in), [fired] { fired->set_value(); });
  return seen.wait_for(20s) == std::future_status::ready;
}

// A deadline armed and disarmed at once wakes the thread with nothing to
// wait for; a later deadline must still wake it. The pause only gives the
// thread the chance to see the empty set first (the outcome must not depend
// on it).
TEST(DeadlineWatch, DeadlinesFireAfterOthersCameAndWent) {
  for (int round = 0; round < 20; ++round) {
    {
      ArmedDeadline gone(rt::deadline_after(5ms),
                         [] { ADD_FAILURE() << "a disarmed deadline fired"; });
    }
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fires(10ms)) << "round " << round;
  }
}

TEST(DeadlineWatch, EarlierDeadlinesFireFirstAndNeverIsNotArmed) {
  auto order = std::make_shared<std::vector<int>>();
  auto both = std::make_shared<std::promise<void>>();
  std::future<void> done = both->get_future();
  std::mutex mu;
  ArmedDeadline late(rt::deadline_after(60ms), [&, order, both] {
    std::lock_guard lock(mu);
    order->push_back(2);
    both->set_value();
  });
  ArmedDeadline early(rt::deadline_after(20ms), [&, order] {
    std::lock_guard lock(mu);
    order->push_back(1);
  });
  ArmedDeadline never(rt::Clock::time_point::max(), [] { ADD_FAILURE() << "never fired"; });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace korvane::rpc::detail
