/*
 * Exercises spawned tasks and time-outs from inside coroutines that run_inside_runtime drives to
 * their end while the test's thread waits. Tasks are started with spawn and observed through their
 * handles by join, join_for or abort, with events deciding when a waiting task may go on. Events
 * and mutexes shared with tasks are locals of the test, declared before the run so that they
 * outlive the coroutines that refer to them.
 */
#include "rt/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "probe.h"
#include "rt/event.h"
#include "rt/thread_mark.h"
#include "rt/timer.h"
#include "testing/support/run.h"

namespace korvane::rt {
namespace {

using korvane::testing::run_inside_runtime;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The coroutine keeps only a reference to the event, so the event must live until the wait has
// ended.
asio::awaitable<int> wait_then(Event& e, int v) {
  co_await e.wait();
  co_return v;
}

TEST(Task, AbortStopsATaskAtItsWaitAndJoinReportsIt) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    auto sleeper = spawn(sleep(std::chrono::hours(1)));
    // Gives the sleeper time to reach its hour-long wait, so that the abort meets a suspended
    // task.
    co_await sleep(1ms);
    sleeper.abort();
    EXPECT_THROW(co_await sleeper.join(), TaskAborted);
    EXPECT_TRUE(sleeper.is_finished());

    // A task that finished before the abort keeps its value.
    auto quick = spawn([]() -> asio::awaitable<int> { co_return 3; }());
    EXPECT_EQ(co_await quick.join(), 3);
    quick.abort();
  }());
}

TEST(Task, JoinWithTimeoutLeavesTheTaskRunning) {
  Event release;
  run_inside_runtime([&]() -> asio::awaitable<void> {
    auto task = spawn(wait_then(release, 11));
    // The time-out ends only this join; the same handle is joined again below and still yields 11.
    auto first = co_await task.join_for(10ms);
    EXPECT_TRUE(first.timed_out());
    EXPECT_FALSE(task.is_finished());
    release.set();
    auto second =
        co_await task.join_for(std::chrono::milliseconds::max());  // "never" must not overflow
    // The ASSERT macros of gtest use a plain return, which a coroutine does not allow, so this
    // variant guards the dereference that follows.
    CO_ASSERT_FALSE(second.timed_out());
    EXPECT_EQ(*second, 11);
  }());
}

TEST(Task, ExceptionsReachTheJoinerAndDroppedHandlesDetach) {
  Event release;
  Event finished;
  run_inside_runtime([&]() -> asio::awaitable<void> {
    auto failing = spawn([]() -> asio::awaitable<void> {
      co_await sleep(1ms);
      throw std::invalid_argument("bad block id");
    }());
    EXPECT_THROW(co_await failing.join(), std::invalid_argument);

    // Dropping the handle must not stop the task.
    spawn([](Event& release, Event& finished) -> asio::awaitable<void> {
      co_await release.wait();
      finished.set();
    }(release, finished));
    release.set();
    // The detached task alone sets this event, so a task that died with its handle would show up
    // here as a time-out.
    auto r = co_await with_timeout(finished.wait(), std::chrono::seconds(30));
    EXPECT_FALSE(r.timed_out());
  }());
}

// A spawner on a runtime worker (a step of an operation the runtime runs)
// may hold a lock that the task's first step takes: the task must start
// only once spawn() has returned, never inside it on the spawner's thread.
TEST(Task, NothingOfATaskRunsInsideItsSpawn) {
  // The flag is per thread and no co_await lies between setting and clearing it, so a task reads
  // true only if it runs on the spawner's thread within the spawn call.
  static thread_local bool spawning = false;
  std::mutex mu;
  run_inside_runtime([&]() -> asio::awaitable<void> {
    // The outer task exists so that the inner spawn is made from a runtime worker rather than from
    // the test's thread.
    auto outer = spawn([](std::mutex& mu) -> asio::awaitable<bool> {
      EXPECT_TRUE(inside_runtime());
      // Declared outside the locked block because the join must come after the unlock: the inner
      // task needs the same mutex, and a join under the lock would wait for ever.
      Task<bool> inner;
      {
        std::lock_guard lock(mu);
        spawning = true;
        inner = spawn([](std::mutex& mu) -> asio::awaitable<bool> {
          const bool ran_inside_spawn = spawning;
          std::lock_guard lock(mu);  // inline under the spawner's hold: a deadlock
          co_return ran_inside_spawn;
        }(mu));
        spawning = false;
      }
      // Negated, so true means that the inner task started apart from its spawn.
      co_return !co_await inner.join();
    }(mu));
    auto started_apart = co_await outer.join_for(std::chrono::seconds(30));
    CO_ASSERT_FALSE(started_apart.timed_out());
    EXPECT_TRUE(*started_apart);
  }());
}

TEST(BlockOn, ChildTasksRunOnTheSharedRuntime) {
  const auto caller = std::this_thread::get_id();
  const int sum = run_inside_runtime([&]() -> asio::awaitable<int> {
    std::vector<Task<int>> children;
    for (int i = 1; i <= 4; ++i) {
      // The values are passed as parameters, not captured: the lambda object is gone after this
      // statement, while the coroutine keeps its own copies of its parameters.
      children.push_back(spawn([](int i, std::thread::id caller) -> asio::awaitable<int> {
        EXPECT_NE(std::this_thread::get_id(), caller);
        EXPECT_TRUE(inside_runtime());
        co_await sleep(1ms);
        co_return i * 10;
      }(i, caller)));
    }
    int total = 0;
    // All four tasks are already spawned, so joining in order affects only the waiting: 10 + 20 +
    // 30 + 40 = 100.
    for (auto& c : children) total += co_await c.join();
    co_return total;
  }());
  EXPECT_EQ(sum, 100);
}

TEST(WithTimeout, CancelsTheOperationOnTimeOutAndPassesResultsThrough) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    Event never;
    auto timed = co_await with_timeout(never.wait(), 10ms);
    EXPECT_TRUE(timed.timed_out());
    never.set();  // the cancelled waiter is gone: nothing to wake

    // Both limits meet here: if the huge sleep overflowed into a past deadline, it would finish at
    // once and not time out.
    auto slept = co_await with_timeout(sleep(std::chrono::milliseconds::max()), 10ms);
    EXPECT_TRUE(slept.timed_out());

    auto quick = co_await with_timeout([]() -> asio::awaitable<int> { co_return 5; }(),
                                       std::chrono::seconds(30));
    CO_ASSERT_FALSE(quick.timed_out());
    EXPECT_EQ(quick.value(), 5);

    // Converting this limit to a finer unit would overflow, so it has to act as no limit; a
    // wrapped deadline would cut the operation off.
    auto unbounded = co_await with_timeout([]() -> asio::awaitable<int> { co_return 6; }(),
                                           std::chrono::hours::max());
    EXPECT_EQ(*unbounded, 6);

    EXPECT_THROW(co_await with_timeout(
                     []() -> asio::awaitable<int> { throw std::out_of_range("x"); }(), 30s),
                 std::out_of_range);
  }());
}

}  // namespace
}  // namespace korvane::rt
