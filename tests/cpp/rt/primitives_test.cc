// The small waiting primitives of src/rt, side by side: async_mutex, async_rwlock,
// semaphore and event.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "probe.h"
#include "rt/async_mutex.h"
#include "rt/async_rwlock.h"
#include "rt/event.h"
#include "rt/semaphore.h"
#include "testing/support/run.h"

namespace korvane::rt {
namespace {

using korvane::testing::run_inside_runtime;
using testing::Probe;
using testing::settle;
using testing::start;
namespace asio = boost::asio;

TEST(AsyncMutex, HandsOffInFifoOrderAndRefusesToBarge) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncMutex m;
    std::vector<int> order;
    auto held = co_await m.lock();
    std::vector<std::shared_ptr<Probe<bool>>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(co_await start(
          [](AsyncMutex& m, std::vector<int>& order, int id) -> asio::awaitable<bool> {
            auto g = co_await m.lock();
            order.push_back(id);
            co_await settle(3);  // hold it across a suspension
            co_return true;
          }(m, order, i)));
    }
    co_await settle();
    EXPECT_FALSE(m.try_lock());
    held.unlock();
    // Handed straight to the oldest waiter: a newcomer cannot slip in.
    EXPECT_FALSE(m.try_lock());
    co_await settle(200);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock());
  }());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncMutex m;
    auto held = co_await m.lock();
    auto a = co_await start(m.lock());
    auto b = co_await start(m.lock());
    co_await settle();
    a->cancel();
    co_await settle();
    EXPECT_TRUE(a->aborted());
    held.unlock();
    co_await settle();
    CO_ASSERT_TRUE(b->done);
    EXPECT_TRUE(b->value && *b->value);
    EXPECT_TRUE(m.is_locked());
    b->value.reset();  // drops b's guard
    EXPECT_FALSE(m.is_locked());
  }());
}

TEST(AsyncMutex, OwnershipHandedToAWaiterCancelledAtTheSameMomentIsNotLost) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncMutex m;
    auto held = co_await m.lock();
    int next_owner_ran = 0;
    auto a = co_await start([](AsyncMutex& m) -> asio::awaitable<bool> {
      auto g = co_await m.lock();
      co_await settle(1);  // cancelled meanwhile: throws here, the guard unlocks
      co_return true;
    }(m));
    auto b = co_await start([](AsyncMutex& m, int& ran) -> asio::awaitable<bool> {
      auto g = co_await m.lock();
      ++ran;
      co_return true;
    }(m, next_owner_ran));
    co_await settle();
    held.unlock();  // hands the mutex to `a`; its completion is now queued
    a->cancel();    // ... and the cancellation arrives before it resumes
    co_await settle();
    EXPECT_TRUE(a->aborted());
    EXPECT_EQ(next_owner_ran, 1);
    EXPECT_FALSE(m.is_locked());
  }());
}

TEST(AsyncMutex, TicketsKeepTheOrderTheyWereTakenInWhateverOrderTheyWait) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncMutex m;
    std::vector<int> order;
    auto body = [](AsyncMutex::Ticket t, std::vector<int>& order, int id) -> asio::awaitable<bool> {
      auto g = co_await t.wait();
      order.push_back(id);
      co_await settle(2);
      co_return true;
    };
    // The first ticket finds the mutex free and holds it before it waits.
    auto t0 = m.take_ticket();
    auto t1 = m.take_ticket();
    auto t2 = m.take_ticket();
    EXPECT_FALSE(m.try_lock());
    auto late = co_await start(m.lock());  // a plain lock() queues behind the tickets
    auto c = co_await start(body(std::move(t2), order, 2));
    co_await settle();
    auto b = co_await start(body(std::move(t1), order, 1));
    co_await settle();
    EXPECT_TRUE(order.empty());
    auto a = co_await start(body(std::move(t0), order, 0));
    co_await settle(100);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    CO_ASSERT_TRUE(late->done && late->value);
    late->value.reset();
    EXPECT_FALSE(m.is_locked());
  }());
}

TEST(AsyncMutex, DroppedTicketsLeaveTheLineOrPassTheMutexOn) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncMutex m;
    {
      auto granted = m.take_ticket();  // never waited on: dropping it unlocks
      EXPECT_TRUE(m.is_locked());
    }
    EXPECT_FALSE(m.is_locked());
    auto held = co_await m.lock();
    std::optional<AsyncMutex::Ticket> queued(m.take_ticket());
    std::optional<AsyncMutex::Ticket> reached(m.take_ticket());
    auto after = co_await start(m.lock());
    queued.reset();  // leaves the line before its turn
    held.unlock();   // the mutex reaches `reached`, which nobody waits on
    co_await settle();
    EXPECT_FALSE(after->done);
    reached.reset();  // so it passes on to the next in line
    co_await settle();
    CO_ASSERT_TRUE(after->done && after->value);
    // A ticket whose wait was cancelled leaves the line as well, and
    // dropping it then leaves the holder's mutex alone.
    std::optional<AsyncMutex::Ticket> t(m.take_ticket());
    auto w = co_await start(t->wait());
    co_await settle();
    w->cancel();
    co_await settle();
    EXPECT_TRUE(w->aborted());
    t.reset();
    EXPECT_TRUE(m.is_locked());
    after->value.reset();
    EXPECT_FALSE(m.is_locked());
  }());
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncRwLock l;
    auto r1 = co_await l.read();
    auto r2 = l.try_read();
    EXPECT_TRUE(r2);
    EXPECT_FALSE(l.try_write());
    auto w = co_await start(l.write());
    co_await settle();
    EXPECT_FALSE(w->done);
    EXPECT_FALSE(l.try_read());  // FIFO: the writer came first
    auto r3 = co_await start(l.read());
    r1.unlock();
    r2.unlock();
    co_await settle();
    CO_ASSERT_TRUE(w->done && w->value);
    EXPECT_FALSE(r3->done);
    w->value.reset();
    co_await settle();
    EXPECT_TRUE(r3->done && r3->value);
  }());
}

TEST(AsyncRwLock, CancelledWriterAtTheHeadLetsQueuedReadersIn) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncRwLock l;
    auto r1 = co_await l.read();
    auto w = co_await start(l.write());
    auto r2 = co_await start(l.read());
    auto r3 = co_await start(l.read());
    co_await settle();
    EXPECT_FALSE(r2->done);
    w->cancel();
    co_await settle();
    EXPECT_TRUE(w->aborted());
    EXPECT_TRUE(r2->done && r2->value);
    EXPECT_TRUE(r3->done && r3->value);
    r1.unlock();
    r2->value.reset();
    r3->value.reset();
    EXPECT_TRUE(l.try_write());
  }());
}

// A guard declared first and assigned later (a member, say) must release
// what it was given: a write hold, not a read one.
TEST(AsyncRwLock, AGuardAssignedLaterReleasesTheHoldItWasGiven) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    AsyncRwLock l;
    AsyncRwLock::WriteGuard w;
    w = co_await l.write();
    EXPECT_FALSE(l.try_read());
    w.unlock();
    EXPECT_TRUE(l.try_write());
  }());
}

TEST(Semaphore, APermitAssignedOverAnotherReturnsTheOldOneAndEmptiesTheSource) {
  Semaphore s(3);
  auto two = s.try_acquire(2);
  auto one = s.try_acquire(1);
  one = std::move(two);
  EXPECT_EQ(s.available(), 1u);
  EXPECT_EQ(one.count(), 2u);
  EXPECT_FALSE(two);
  EXPECT_EQ(two.count(), 0u);  // NOLINT(bugprone-use-after-move)
  one.release();
  EXPECT_EQ(s.available(), 3u);
}

TEST(Semaphore, LargeRequestAtTheHeadBlocksSmallerOnesUntilCancelled) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    Semaphore s(3);
    auto p = co_await s.acquire(2);
    auto big = co_await start(s.acquire(3));
    auto small = co_await start(s.acquire(1));
    co_await settle();
    EXPECT_FALSE(small->done);  // one permit is free, but the big request is older
    EXPECT_FALSE(s.try_acquire(1));
    big->cancel();
    co_await settle();
    EXPECT_TRUE(big->aborted());
    CO_ASSERT_TRUE(small->done && small->value);
    EXPECT_EQ(small->value->count(), 1u);
    EXPECT_EQ(s.available(), 0u);
    p.release();
    small->value.reset();
    EXPECT_EQ(s.available(), 3u);
  }());
}

TEST(Semaphore, PermitsHandedToAWaiterCancelledAtTheSameMomentGoToTheNext) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    Semaphore s(1);
    auto p = co_await s.acquire();
    auto a = co_await start([](Semaphore& s) -> asio::awaitable<bool> {
      auto permit = co_await s.acquire();
      co_await settle(1);
      co_return true;
    }(s));
    auto b = co_await start(s.acquire());
    co_await settle();
    p.release();
    a->cancel();
    co_await settle();
    EXPECT_TRUE(a->aborted());
    CO_ASSERT_TRUE(b->done && b->value);
    EXPECT_EQ(s.available(), 0u);
    b->value.reset();
    EXPECT_EQ(s.available(), 1u);
  }());
}

asio::awaitable<bool> wait_for(Event& e) {
  co_await e.wait();
  co_return true;
}

TEST(Event, WakesEveryWaiterAndLaterWaitsPassStraightThrough) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    Event e;
    auto a = co_await start(wait_for(e));
    auto b = co_await start(wait_for(e));
    auto c = co_await start(wait_for(e));
    co_await settle();
    c->cancel();
    co_await settle();
    EXPECT_TRUE(c->aborted());
    EXPECT_FALSE(a->done);
    e.set();
    co_await settle();
    EXPECT_TRUE(a->done && !a->error);
    EXPECT_TRUE(b->done && !b->error);
    co_await e.wait();
  }());
}

}  // namespace
}  // namespace korvane::rt
