/*
 * Checks that start_here runs a function on the calling thread when the strand is free and leaves
 * it to a worker when the strand is busy. Each test notes the caller's thread id, lets the
 * handlers record where they ran, and reads those records back through promises and futures. The
 * handlers capture locals by reference, so the tests wait on those futures before the locals go
 * out of scope.
 */
#include "rt/start_here.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "rt/thread_mark.h"
#include "rt/timer.h"

namespace korvane::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The bounded wait turns a handler that never runs into an exception, which fails the test instead
// of hanging it.
template <class T>
T get_within(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

TEST(StartHere, FirstTurnRunsHereHoldingTheStrandAndTheRestOnWorkers) {
  Runtime rt(RuntimeSettings{2, 1});
  const auto caller = std::this_thread::get_id();
  TaskStrand strand = make_task_strand(rt);

  bool first_here = false, first_marked = false, first_holds_strand = false;
  // Written at the end of the turn on the caller's thread and read by the queued handler on
  // another one, hence atomic.
  std::atomic<bool> first_done{false};
  std::promise<bool> queued_after_first;
  std::promise<std::thread::id> queued_thread;
  std::thread::id coro_before, coro_after;
  std::promise<void> coro_done;

  start_here(strand, [&] {
    first_here = std::this_thread::get_id() == caller;
    first_marked = inside_runtime();
    first_holds_strand = strand.running_in_this_thread();
    // Anything queued on the strand meanwhile waits for this turn to end.
    asio::post(strand, [&] {
      queued_after_first.set_value(first_done.load());
      queued_thread.set_value(std::this_thread::get_id());
    });
    // A coroutine's prefix runs here up to its first wait; it resumes on a worker.
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          coro_before = std::this_thread::get_id();
          auto ex = co_await asio::this_coro::executor;
          EXPECT_EQ(&asio::query(ex, asio::execution::context), &rt.context());
          co_await sleep(1ms);
          coro_after = std::this_thread::get_id();
        },
        [&](std::exception_ptr) { coro_done.set_value(); });
    // Being the last statement of the turn, this makes a posted handler that ran too early load
    // false.
    first_done = true;
  });

  EXPECT_TRUE(first_here);
  EXPECT_TRUE(first_marked);
  EXPECT_TRUE(first_holds_strand);
  EXPECT_FALSE(inside_runtime()) << "the mark must end with the turn";
  EXPECT_EQ(coro_before, caller);

  auto queued = queued_after_first.get_future();
  auto queued_on = queued_thread.get_future();
  auto coro = coro_done.get_future();
  EXPECT_TRUE(get_within(queued));
  EXPECT_NE(get_within(queued_on), caller);
  // Waiting for the completion handler comes first because coro_after is a plain variable written
  // on another thread.
  get_within(coro);
  EXPECT_NE(coro_after, caller);
}

TEST(StartHere, BusyStrandQueuesAndNothingStaysArmed) {
  Runtime rt(RuntimeSettings{2, 1});
  const auto caller = std::this_thread::get_id();
  TaskStrand strand = make_task_strand(rt);

  // A worker holds the strand until released.
  std::promise<void> holding, release;
  auto released = release.get_future();
  asio::post(strand, [&] {
    holding.set_value();
    // The wait is bounded so that the worker gets free even if the test fails before it releases
    // the strand.
    released.wait_for(10s);
  });
  auto held = holding.get_future();
  // Without this wait the strand might still be free when start_here is called, and running inline
  // would then be correct.
  get_within(held);

  std::promise<std::thread::id> ran_on;
  start_here(strand, [&] { ran_on.set_value(std::this_thread::get_id()); });
  auto ran = ran_on.get_future();
  // A zero wait only polls: an inline run would already have set the promise and given ready.
  EXPECT_EQ(ran.wait_for(0s), std::future_status::timeout) << "ran beside the strand's holder";
  release.set_value();
  EXPECT_NE(get_within(ran), caller);

  // A later plain dispatch to a fresh strand must not run here.
  std::promise<std::thread::id> plain;
  // Nobody holds this new strand, so if the earlier call had left this thread counted as part of
  // the runtime, the dispatch could run inline and record the caller's id.
  asio::dispatch(make_task_strand(rt), [&] { plain.set_value(std::this_thread::get_id()); });
  auto plain_on = plain.get_future();
  EXPECT_NE(get_within(plain_on), caller);
}

}  // namespace
}  // namespace korvane::rt
