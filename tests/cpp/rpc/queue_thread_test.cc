#include "rpc/detail/queue_thread.h"

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "testing/support/wait_limit.h"

namespace korvane::rpc::detail {
namespace {

using korvane::testing::join_within;
using namespace std::chrono_literals;

struct Event {
  std::promise<bool> seen;  // whether the handler ran on the queue's thread
  grpc::Alarm alarm;
  const QueueThread* queue = nullptr;
};

void handle(void* tag, bool ok) {
  auto* event = static_cast<Event*>(tag);
  event->seen.set_value(ok && event->queue->is_current());
}

// Started queues are never destroyed.
QueueThread& make_queue() {
  return *std::make_unique<QueueThread>("kv-test-queue", handle).release();
}

// Hands one event to gRPC on the queue; it is delivered at once.
std::future<bool> post(QueueThread& queue, Event& event) {
  event.queue = &queue;
  std::future<bool> seen = event.seen.get_future();
  event.alarm.Set(queue.expect(), std::chrono::system_clock::now(), &event);
  return seen;
}

// The thread sleeps outside the queue whenever nothing is pending: every
// event after such a pause must wake it again, and run on it.
TEST(QueueThread, EveryEventRunsOnTheQueueThreadAlsoAfterIdlePauses) {
  QueueThread& queue = make_queue();
  EXPECT_FALSE(queue.is_current());
  for (int round = 0; round < 50; ++round) {
    Event event;
    std::future<bool> seen = post(queue, event);
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(seen.get());
  }
}

TEST(QueueThread, EventsHandedOverFromManyThreadsAtOnceAllRun) {
  QueueThread& queue = make_queue();
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::unique_ptr<Event>> events(kThreads * kEach);
  std::vector<std::future<bool>> seen(events.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
        events[i] = std::make_unique<Event>();
        seen[i] = post(queue, *events[i]);
      }
    });
  }
  for (auto& thread : threads) join_within(thread);
  for (auto& s : seen) {
    ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(s.get());
  }
}

}  // namespace
}  // namespace korvane::rpc::detail
