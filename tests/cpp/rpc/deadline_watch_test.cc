#include "rpc/detail/deadline_watch.h"

#include <gtest/gtest.h>

#include <atomic>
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
    auto fired = std::make_shared<std::atomic<bool>>(false);
    const auto at = rt::deadline_after(5ms);
    {
      ArmedDeadline gone(at, [fired] { fired->store(true); });
    }
    // On a busy machine the scope can outlast its 5 ms; the deadline has
    // then passed before the disarm, and firing is right.
    const bool disarmed_before_it_passed = rt::Clock::now() < at;
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fires(10ms)) << "round " << round;
    // Deadlines fire in order: had it still been armed, it fired by now.
    if (disarmed_before_it_passed) {
      EXPECT_FALSE(fired->load()) << "a disarmed deadline fired";
    }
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
