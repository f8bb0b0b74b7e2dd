// SingleFlight: one run per key in flight, its result to every caller, and
// what a dropped leader or a cancelled follower leaves behind.

#include "rt/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "rt/event.h"
#include "rt/task.h"
#include "testing/support/run.h"

namespace korvane::rt {
namespace {

using korvane::testing::run_inside_runtime;
using testing::Probe;
using testing::settle;
using testing::start;
namespace asio = boost::asio;

using Flights = SingleFlight<std::string, int>;

std::function<std::string()> abandoned_text(int* calls = nullptr) {
  return [calls] {
    if (calls != nullptr) ++*calls;
    return std::string("abandoned");
  };
}

// A caller of `key` whose work (should it lead) counts itself, waits for
// `go` and yields `value`.
asio::awaitable<std::string> call(Flights& flights, int key, Event& go, int& runs,
                                  std::string value) {
  // Named before the co_await (asio_bridge.h, trap 5).
  auto work = [&go, &runs, value]() -> asio::awaitable<std::string> {
    ++runs;
    co_await go.wait();
    co_return value;
  };
  co_return co_await flights.run(key, std::move(work), abandoned_text());
}

TEST(SingleFlight, CallersOfOneKeyShareOneRunAndKeysAreIndependent) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    Flights flights;
    Event go_a, go_b;
    int runs_a = 0, runs_b = 0;
    std::vector<std::shared_ptr<Probe<std::string>>> a;
    for (int i = 0; i < 5; ++i)
      a.push_back(co_await start(call(flights, 1, go_a, runs_a, "a" + std::to_string(i))));
    auto b = co_await start(call(flights, 2, go_b, runs_b, "b"));
    co_await settle();
    EXPECT_EQ(runs_a, 1);
    EXPECT_EQ(runs_b, 1);
    EXPECT_TRUE(flights.in_flight(1));

    go_b.set();  // key 2 finishes while key 1 is still running
    co_await settle();
    CO_ASSERT_TRUE(b->done && b->value);
    EXPECT_EQ(*b->value, "b");
    for (const auto& p : a) EXPECT_FALSE(p->done);

    go_a.set();
    co_await settle();
    for (const auto& p : a) {
      CO_ASSERT_TRUE(p->done && p->value);
      EXPECT_EQ(*p->value, "a0") << "every caller gets the leader's result";
    }
    EXPECT_FALSE(flights.in_flight(1));

    // The key is free again: the next caller leads a new run.
    auto again = co_await start(call(flights, 1, go_a, runs_a, "next"));
    co_await settle();
    EXPECT_EQ(runs_a, 2);
    CO_ASSERT_TRUE(again->value);
    EXPECT_EQ(*again->value, "next");
  }());
}

// Cancelled or failed, a leader that ends without a result hands its
// followers the abandoned result and frees the key.
TEST(SingleFlight, ALeaderThatEndsWithoutAResultReleasesItsFollowers) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "leader cancelled" : "leader's work threw");
    run_inside_runtime([](bool cancel) -> asio::awaitable<void> {
      Flights flights;
      Event go;
      int abandoned = 0;
      auto work = [&go, cancel]() -> asio::awaitable<std::string> {
        co_await go.wait();
        if (!cancel) throw std::runtime_error("work failed");
        co_return "never";
      };
      auto leader = co_await start(flights.run(1, work, abandoned_text(&abandoned)));
      auto follower = co_await start(flights.run(1, work, abandoned_text(&abandoned)));
      co_await settle();
      if (cancel) {
        leader->cancel();
      } else {
        go.set();
      }
      co_await settle();
      CO_ASSERT_TRUE(leader->done);
      EXPECT_TRUE(leader->error) << "the leader's own failure reaches the leader";
      EXPECT_EQ(leader->aborted(), cancel);
      CO_ASSERT_TRUE(follower->done && follower->value);
      EXPECT_EQ(*follower->value, "abandoned");
      EXPECT_EQ(abandoned, 1) << "only the leader's abandoned result is used";
      EXPECT_FALSE(flights.in_flight(1));

      Flights::Flight next = flights.join(1, abandoned_text());
      EXPECT_TRUE(next.leads());
      next.publish("done");
    }(cancel));
  }
}

TEST(SingleFlight, ACancelledFollowerLeavesTheRunAlone) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    Flights flights;
    Flights::Flight leader = flights.join(7, abandoned_text());
    CO_ASSERT_TRUE(leader.leads());
    Flights::Flight one = flights.join(7, abandoned_text());
    Flights::Flight two = flights.join(7, abandoned_text());
    EXPECT_FALSE(one.leads());
    auto first = co_await start(one.result());
    auto second = co_await start(two.result());
    co_await settle();
    first->cancel();
    co_await settle();
    EXPECT_TRUE(first->aborted());
    EXPECT_FALSE(second->done);
    EXPECT_TRUE(flights.in_flight(7));

    leader.publish("value");
    co_await settle();
    CO_ASSERT_TRUE(second->value);
    EXPECT_EQ(*second->value, "value");
    // A follower that joined before the publication but waits only after it
    // still gets the value.
    const std::string late = co_await one.result();
    EXPECT_EQ(late, "value");
  }());
}

// Callers on the runtime's threads, joining at once: exactly one leads, and
// every follower gets its result.
TEST(SingleFlight, CallersOnManyThreadsShareOneRun) {
  constexpr int kCallers = 64;
  SingleFlight<int> flights;
  Event go;
  std::atomic<int> joined{0}, leaders{0};
  auto caller = [](SingleFlight<int>& flights, Event& go, std::atomic<int>& joined,
                   std::atomic<int>& leaders) -> asio::awaitable<int> {
    auto flight = flights.join({}, [] { return -1; });
    if (flight.leads()) leaders.fetch_add(1);  // counted before joined: read after it
    joined.fetch_add(1);
    if (!flight.leads()) co_return co_await flight.result();
    co_await go.wait();
    flight.publish(42);
    co_return 42;
  };
  std::vector<Task<int>> tasks;
  for (int i = 0; i < kCallers; ++i) tasks.push_back(spawn(caller(flights, go, joined, leaders)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (joined.load() < kCallers && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int joined_before_go = joined.load();
  const int leaders_before_go = leaders.load();
  go.set();  // first, so that the tasks end whatever the checks say
  for (auto& task : tasks) EXPECT_EQ(run_inside_runtime(task.join()), 42);
  EXPECT_EQ(joined_before_go, kCallers);
  EXPECT_EQ(leaders_before_go, 1);
  EXPECT_FALSE(flights.in_flight());
}

// The flights of a run outlive the SingleFlight they came from.
TEST(SingleFlight, ARunOutlivesItsSingleFlight) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    auto flights = std::make_unique<SingleFlight<int>>();
    auto leader = flights->join({}, [] { return -1; });
    auto follower = flights->join({}, [] { return -1; });
    auto waiting = co_await start(follower.result());
    flights.reset();
    leader.publish(42);
    co_await settle();
    CO_ASSERT_TRUE(waiting->value);
    EXPECT_EQ(*waiting->value, 42);
  }());
}

}  // namespace
}  // namespace korvane::rt
