/*
 * Checks how the sender and receiver handles of a bounded queue behave when it closes, fills up or
 * loses a waiter to cancellation. Tests that must wait run as a coroutine inside the runtime:
 * start() launches a push or pop as a probe, settle() gives it turns to run, and the probe's done,
 * value and error then tell whether it still waits or how it ended. The remaining tests use
 * try_push and handle state alone, so they need no runtime.
 */
#include "rt/bounded_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "probe.h"
#include "testing/support/run.h"

namespace korvane::rt {
namespace {

using korvane::testing::run_inside_runtime;
using testing::settle;
using testing::start;
namespace asio = boost::asio;
using Queue = BoundedQueue<int>;

// Pops until nullopt, which comes only once the queue is closed and empty, so on a queue nobody
// closes this never returns.
asio::awaitable<std::vector<int>> drain(Queue::Receiver& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.pop()) got.push_back(*v);
  co_return got;
}

TEST(BoundedQueue, ClosedQueueStillDrainsItsItems) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(4);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await tx.push(i));
    tx.close();
    int late = 9;
    EXPECT_EQ(tx.try_push(std::move(late)), PushResult::closed);
    // On a closed queue push() reports false rather than waiting, even though only 3 of the 4
    // slots are taken.
    EXPECT_FALSE(co_await tx.push(10));
    const auto drained = co_await drain(rx);
    EXPECT_EQ(drained, (std::vector<int>{1, 2, 3}));
    const auto after = co_await rx.pop();
    EXPECT_EQ(after, std::nullopt);
  }());
}

TEST(BoundedQueue, HandlesWithoutAQueueCloseAsNoOps) {
  Queue::Receiver empty;
  empty.close();
  EXPECT_TRUE(empty.is_closed());
  auto [tx, rx] = Queue::create(1);
  Queue::Sender moved = std::move(tx);
  tx.close();  // NOLINT(bugprone-use-after-move): a moved-from handle holds no queue
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(moved.is_closed());
}

TEST(BoundedQueue, DroppingTheLastSenderClosesAndWakesAWaitingReceiver) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(2);
    auto tx2 = tx;
    EXPECT_EQ(tx.try_push(1), PushResult::ok);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());  // tx2 still open
    // Takes the only item, so the pop started next finds the queue empty and has to wait.
    const auto first = co_await rx.pop();
    EXPECT_EQ(first, 1);
    auto waiting = co_await start(rx.pop());
    co_await settle();
    EXPECT_FALSE(waiting->done);
    { auto gone = std::move(tx2); }
    co_await settle();
    CO_ASSERT_TRUE(waiting->done && !waiting->error);
    EXPECT_EQ(*waiting->value, std::nullopt);
  }());
}

TEST(BoundedQueue, DroppingTheReceiverFailsWaitingAndLaterPushes) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    EXPECT_EQ(tx.try_push(1), PushResult::ok);
    // The single slot is taken by 1, so this push has to wait until the receiver goes away.
    auto blocked = co_await start(tx.push(2));
    co_await settle();
    EXPECT_FALSE(blocked->done);
    { auto gone = std::move(rx); }
    co_await settle();
    CO_ASSERT_TRUE(blocked->done && !blocked->error);
    EXPECT_FALSE(*blocked->value);
    EXPECT_EQ(tx.try_push(3), PushResult::closed);
  }());
}

TEST(BoundedQueue, OnlyTheLastReceiverDroppedClosesTheQueue) {
  auto [tx, rx] = Queue::create(2);
  EXPECT_EQ(tx.try_push(1), PushResult::ok);
  { Queue::Receiver copy = rx; }
  EXPECT_FALSE(tx.is_closed());
  // With capacity 2 and one item inside, this fits; ok therefore also shows the queue is still
  // open.
  EXPECT_EQ(tx.try_push(2), PushResult::ok);
}

TEST(BoundedQueue, TryPushLeavesTheItemWithTheCallerWhenFull) {
  auto [tx, rx] = BoundedQueue<std::unique_ptr<int>>::create(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_push(std::move(first)), PushResult::ok);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(tx.try_push(std::move(second)), PushResult::full);
  // An assertion, because the next line dereferences the pointer.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
}

TEST(BoundedQueue, CancelledPushIsDroppedAndLaterPushersKeepTheirTurn) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    EXPECT_TRUE(co_await tx.push(1));
    auto a = co_await start(tx.push(2));
    auto b = co_await start(tx.push(3));
    co_await settle();
    int extra = 4;
    EXPECT_EQ(tx.try_push(std::move(extra)), PushResult::full);  // no overtaking of waiters
    a->cancel();
    co_await settle();
    EXPECT_TRUE(a->aborted());
    // Taking 1 frees the slot for b, whose 3 comes out next; the cancelled 2 never entered the
    // queue.
    const auto first = co_await rx.pop();
    EXPECT_EQ(first, 1);
    co_await settle();
    EXPECT_TRUE(b->done && b->value && *b->value);
    const auto second = co_await rx.pop();
    EXPECT_EQ(second, 3);
  }());
}

TEST(BoundedQueue, CancelledPopLeavesTheItemForTheNextReceiver) {
  run_inside_runtime([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    auto rx2 = rx;
    auto a = co_await start(rx.pop());
    auto b = co_await start(rx2.pop());
    co_await settle();
    a->cancel();
    co_await settle();
    EXPECT_TRUE(a->aborted());
    // With a gone, the item goes to b, the only receiver still waiting.
    EXPECT_EQ(tx.try_push(7), PushResult::ok);
    co_await settle();
    CO_ASSERT_TRUE(b->done && b->value);
    EXPECT_EQ(*b->value, 7);
  }());
}

}  // namespace
}  // namespace korvane::rt
