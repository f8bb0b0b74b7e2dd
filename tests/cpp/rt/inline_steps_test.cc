#include "rt/inline_steps.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "rt/asio_bridge.h"
#include "rt/block_on.h"
#include "rt/event.h"
#include "rt/thread_mark.h"
#include "rt/timer.h"
#include "testing/support/wait_limit.h"

namespace korvane::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvane::testing::get_within;
using korvane::testing::HangWatch;
using korvane::testing::join_within;
using korvane::testing::wait_within;

// Where and when a suspended coroutine resumed, completed by a thread that
// stands in for a gRPC reaction (with or without a ReactionScope).
struct Resumed {
  std::thread::id where;
  bool before_complete_returned = false;
  bool inside_runtime = false;    // the mark a blocking Python call is refused on
  std::thread::id after_leaving;  // where the next step ran after leave_reaction()
};

// Runs an operation that suspends once under block_on; a thread standing in
// for a gRPC reaction completes its wait.
Resumed resumed_by_other_thread(bool in_reaction, bool interruptible = false) {
  HangWatch watch;
  std::promise<Resumption<int>> handed;
  std::atomic<bool> complete_returned = false;
  std::thread completer([&] {
    Resumption<int> done = get_within(handed.get_future());
    std::optional<ReactionScope> reaction;
    if (in_reaction) reaction.emplace();
    done.complete({}, 1);
    complete_returned = true;
  });
  auto op = [&]() -> asio::awaitable<Resumed> {
    auto start = [&](Resumption<int> done) { handed.set_value(std::move(done)); };
    (void)co_await suspend<int>(start);
    Resumed r{std::this_thread::get_id(), !complete_returned.load(), inside_runtime(), {}};
    co_await leave_reaction();
    r.after_leaving = std::this_thread::get_id();
    co_return r;
  };
  const Resumed r = interruptible ? block_on(op(), 1h, [] { return false; }) : block_on(op());
  join_within(completer);
  return r;
}

TEST(InlineSteps, BlockOnRunsTheStepOnTheReactionThreadAfterTheReaction) {
  for (const bool interruptible : {false, true}) {
    const Resumed r = resumed_by_other_thread(/*in_reaction=*/true, interruptible);
    EXPECT_NE(r.where, std::this_thread::get_id()) << "interruptible " << interruptible;
    EXPECT_FALSE(r.before_complete_returned) << "the step ran inside complete(), under its locks";
    EXPECT_TRUE(r.inside_runtime);
    EXPECT_EQ(r.after_leaving, std::this_thread::get_id()) << "interruptible " << interruptible;
  }
}

TEST(InlineSteps, StepsCompletedOutsideAReactionGoToTheOwner) {
  const Resumed r = resumed_by_other_thread(/*in_reaction=*/false);
  EXPECT_EQ(r.where, std::this_thread::get_id());
  EXPECT_EQ(r.after_leaving, std::this_thread::get_id());
}

// A block_on inside a reaction (nested, on a gRPC thread) runs what its own
// loop completes: left for the end of the reaction it waits in, it would
// never run.
TEST(InlineSteps, BlockOnInsideAReactionRunsItsOwnSteps) {
  std::promise<int> got;
  std::thread reaction_thread([&] {
    ReactionScope reaction;
    got.set_value(block_on([]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      Event go, gone;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await go.wait();
            gone.set();
          },
          asio::detached);
      co_await asio::post(ex, asio::use_awaitable);  // the sibling now waits
      go.set();
      co_await gone.wait();
      co_return 3;
    }()));
  });
  EXPECT_EQ(get_within(got.get_future()), 3);
  join_within(reaction_thread);
}

// An interruption that comes while a reaction thread ends the operation: the
// cancellation then has nothing left to cancel, and must not stay queued in
// the context that goes back to the pool, where it would reach a later call
// (and the signal it points into is gone with the interrupted call).
TEST(InlineSteps, AnInterruptionRacingTheEndOnAReactionThreadLeavesNothingBehind) {
  HangWatch watch;
  for (int round = 0; round < 20; ++round) {
    std::optional<Resumption<int>> pending;
    auto op = [&]() -> asio::awaitable<int> {
      auto start = [&](Resumption<int> done) { pending.emplace(std::move(done)); };
      co_return co_await suspend<int>(start);
    };
    // The reaction ends the operation between block_on's look at its end and
    // the interruption, as a gRPC callback may at any moment.
    auto interrupted = [&] {
      if (!pending) return false;
      std::thread([&] {
        ReactionScope reaction;
        pending->complete({}, 1);
      }).join();
      return true;
    };
    try {
      (void)block_on(op(), 1ms, interrupted);
    } catch (const BlockOnInterrupted&) {
    }
    // The next call on this thread gets the same context back.
    auto next = []() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 2;
    };
    try {
      EXPECT_EQ(block_on(next(), 1h, [] { return false; }), 2) << "round " << round;
    } catch (const boost::system::system_error& e) {
      ADD_FAILURE() << "round " << round << ": a call nobody interrupted ended with " << e.what();
    }
  }
}

// A step's work guard can be its context's last work, and Asio stops the
// context a moment after counting that work down. Until the reaction thread
// has let go of the step entirely, the block_on caller must not end the
// sharing and give the context back: a late stop would end the next
// borrower's run with its operation still pending.
TEST(InlineSteps, SharingEndsOnlyOnceAStepIsLetGoOf) {
  asio::io_context context(1);
  SharedContextRegistration sharing(context);
  std::atomic<bool> stop_returned = false;
  std::thread stopper;
  bool returned_while_step_alive = false;

  struct Step final : detail::InlineStep {
    std::function<void()> on_destroy;
    void run() override {}
    ~Step() override { on_destroy(); }
  };
  auto step = std::make_unique<Step>();
  step->on_destroy = [&] {
    stopper = std::thread([&] {
      sharing.stop();
      stop_returned = true;
    });
    // Bounded: on a sound implementation stop() cannot return before this
    // step is gone, so the wait always runs out.
    const auto until = std::chrono::steady_clock::now() + 100ms;
    while (!stop_returned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    returned_while_step_alive = stop_returned;
  };
  {
    ReactionScope reaction;
    const int claim = detail::claim_inline(context.get_executor());
    ASSERT_GE(claim, 0);
    detail::defer_inline(claim, std::move(step));
  }
  join_within(stopper);
  EXPECT_FALSE(returned_while_step_alive);
  EXPECT_TRUE(stop_returned);
}

// Whether the thread `tid` of this process is asleep (state S in its stat).
bool thread_sleeps(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// A stop() that waits for a step on a reaction thread has already let its
// slot go; another block_on may register in that slot meanwhile. The step's
// release must still wake the waiting stop(), or that block_on caller never
// returns although its operation ended.
TEST(InlineSteps, AStopWaitingForAStepWakesWhenItsSlotIsTakenMeanwhile) {
  asio::io_context first(1);
  asio::io_context second(1);
  auto* sharing = new SharedContextRegistration(first);
  using Step = detail::InlineStepOf<std::function<void()>>;
  std::promise<bool> claimed;
  std::promise<void> let_go;
  std::promise<void> stopped;
  std::thread reaction_thread([&] {
    ReactionScope reaction;
    const int claim = detail::claim_inline(first.get_executor());
    if (claim >= 0) {
      detail::defer_inline(claim,
                           std::make_unique<Step>([&] { wait_within(let_go.get_future()); }));
    }
    claimed.set_value(claim >= 0);
  });
  if (!get_within(claimed.get_future())) {
    join_within(reaction_thread);
    FAIL() << "a registered context's step was not claimed inside a reaction";
  }
  // The first context stops sharing while the step is under way; once it
  // has, a reaction that claims for it is refused.
  std::atomic<pid_t> stopper_tid = 0;
  std::thread stopper([&] {
    stopper_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    sharing->stop();
    stopped.set_value();
  });
  auto refused = [&] {
    ReactionScope probe;
    const int claim = detail::claim_inline(first.get_executor());
    if (claim < 0) return true;
    detail::defer_inline(claim, std::make_unique<Step>([] {}));
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!refused() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Asleep in stop(), past the spinning that would see the release anyway.
  while (!thread_sleeps(stopper_tid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  const SharedContextRegistration next(second);
  let_go.set_value();
  join_within(reaction_thread);
  const bool woke = stopped.get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(woke) << "stop() still waits after the last step was let go of";
  if (woke) {
    stopper.join();
    delete sharing;
  } else {
    stopper.detach();  // stuck for good: leave it and its registration
  }
}

}  // namespace
}  // namespace korvane::rt
