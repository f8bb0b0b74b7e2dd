#include "rt/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "probe.h"
#include "rt/asio_bridge.h"
#include "rt/block_on.h"
#include "rt/run_blocking.h"
#include "rt/task.h"
#include "rt/thread_mark.h"
#include "rt/timer.h"
#include "testing/support/run.h"

namespace korvane::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvane::testing::HangWatch;
using korvane::testing::join_within;
using korvane::testing::run_inside_runtime;
using korvane::testing::wait_within;

// A gate that blocking jobs wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    wait_within(cv_, lk, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Runtime, ThreadStartFailureFailsTheBuildWithTheSystemError) {
  int started = 0;
  ThreadStarter flaky = [&started](std::function<void()> body) {
    if (started == 2) throw std::system_error(EAGAIN, std::generic_category());
    ++started;
    return std::thread(std::move(body));
  };
  try {
    Runtime rt(RuntimeSettings{4, 4}, flaky);
    FAIL() << "the build should fail";
  } catch (const RuntimeBuildError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("the asynchronous runtime could not be built: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(std::system_error(EAGAIN, std::generic_category()).what()),
              std::string::npos)
        << msg;
  }
  // The two threads that did start were stopped and joined (no crash, no hang).
  EXPECT_EQ(started, 2);
}

// With no blocking thread at all and none that can start, a job would wait
// for good holding what it captured: the post fails and gives the job back.
TEST(Runtime, AJobNoThreadCanEverRunFailsItsPostAndIsNotKept) {
  bool refuse = false;
  ThreadStarter starter = [&refuse](std::function<void()> body) {
    if (refuse) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
  Runtime rt(RuntimeSettings{1, 2}, starter);
  refuse = true;
  auto captured = std::make_shared<int>(0);
  EXPECT_THROW(rt.post_blocking([captured] { ++*captured; }), std::system_error);
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(rt.blocking_threads(), 0u);
  // A thread that can start later runs the next job.
  refuse = false;
  std::promise<void> ran;
  rt.post_blocking([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(RuntimeSlot, BuildsOnceAndRemembersAFailure) {
  int builds = 0;
  RuntimeSlot failing(
      RuntimeSettings{1, 1}, [&builds](const RuntimeSettings&) -> std::unique_ptr<Runtime> {
        ++builds;
        throw RuntimeBuildError("the asynchronous runtime could not be built: out of threads");
      });
  EXPECT_THROW(failing.get(), RuntimeBuildError);
  EXPECT_THROW(failing.get(), RuntimeBuildError);
  EXPECT_EQ(builds, 1);
  EXPECT_FALSE(failing.configure(RuntimeSettings{2, 2}));

  RuntimeSettings seen{};
  RuntimeSlot slot(RuntimeSettings{1, 1}, [&seen](const RuntimeSettings& s) {
    seen = s;
    return std::make_unique<Runtime>(s);
  });
  EXPECT_TRUE(slot.configure(RuntimeSettings{2, 3}));
  std::vector<std::thread> callers;
  std::vector<Runtime*> got(4);
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { got[i] = &slot.get(); });
  for (auto& t : callers) join_within(t);
  for (auto* r : got) EXPECT_EQ(r, got[0]);
  EXPECT_EQ(seen.worker_threads, 2u);
  EXPECT_EQ(seen.max_blocking_threads, 3u);
  EXPECT_FALSE(slot.configure(RuntimeSettings{5, 5}));  // too late
  EXPECT_EQ(slot.settings().worker_threads, 2u);
}

TEST(Runtime, BlockingPoolGrowsOnlyUpToItsCap) {
  Runtime rt(RuntimeSettings{1, 2});
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < 5; ++i) {
    rt.post_blocking([&] {
      const int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      EXPECT_TRUE(inside_runtime());
      gate.wait();
      --running;
      if (++finished == 5) all_done.set_value();
    });
  }
  EXPECT_EQ(rt.blocking_threads(), 2u);
  gate.open();
  wait_within(all_done.get_future());
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(finished.load(), 5);
}

TEST(Runtime, ThreadsEndedByPthreadExitDoNotAbortTheProcess) {
  // pthread_exit (what the interpreter does to a thread that takes its lock
  // during finalisation) unwinds with abi::__forced_unwind: a catch-all that
  // swallowed it would make glibc abort here. The pool counts the thread out,
  // so destroying the runtime does not wait for it either.
  Runtime rt(RuntimeSettings{2, 4});
  asio::post(rt.executor(), [] { pthread_exit(nullptr); });
  rt.post_blocking([] { pthread_exit(nullptr); });
  std::promise<void> worker_ran, blocking_ran;
  asio::post(rt.executor(), [&] { worker_ran.set_value(); });
  rt.post_blocking([&] { blocking_ran.set_value(); });
  EXPECT_EQ(worker_ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocking_ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RunBlocking, ReturnsTheValueOrExceptionOnTheCallersThread) {
  Runtime rt(RuntimeSettings{1, 2});
  const auto caller = std::this_thread::get_id();
  run_inside_runtime([&]() -> asio::awaitable<void> {
    std::thread::id ran_on;
    const int v = co_await run_blocking(rt, [&] {
      ran_on = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on our own executor
    EXPECT_THROW(
        co_await run_blocking(rt, []() -> int { throw std::runtime_error("disk on fire"); }),
        std::runtime_error);
    co_await run_blocking(rt, [] {});
  }());
}

TEST(RunBlocking, CancelledWhileQueuedNeverRuns) {
  Runtime rt(RuntimeSettings{1, 1});  // one blocking thread: the second call queues
  Gate gate;
  std::atomic<bool> second_ran{false};
  std::promise<void> first_started;
  rt.post_blocking([&] {
    first_started.set_value();
    gate.wait();
  });
  wait_within(first_started.get_future());
  run_inside_runtime([&]() -> asio::awaitable<void> {
    auto r = co_await with_timeout(run_blocking(rt,
                                                [&] {
                                                  second_ran = true;
                                                  return 1;
                                                }),
                                   20ms);
    EXPECT_TRUE(r.timed_out());
  }());
  gate.open();
  // A job queued after the cancelled one proves that the pool moved past it.
  std::promise<void> third;
  rt.post_blocking([&] { third.set_value(); });
  wait_within(third.get_future());
  EXPECT_FALSE(second_ran.load());
}

TEST(BlockOn, MarksTheThreadAndPropagatesExceptions) {
  HangWatch watch;
  EXPECT_FALSE(inside_runtime());
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    block_on([]() -> asio::awaitable<int> {
      EXPECT_TRUE(inside_runtime());
      co_await sleep(1ms);
      throw Boom("operation failed");
    }());
    FAIL() << "expected an exception";
  } catch (const Boom& e) {
    EXPECT_STREQ(e.what(), "operation failed");
  }
  EXPECT_FALSE(inside_runtime());
  // The thread's context is reusable after a failure, and calls nest.
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> {
              co_return block_on([]() -> asio::awaitable<int> { co_return 5; }()) + 1;
            }()),
            6);
  EXPECT_FALSE(inside_runtime());
}

TEST(BlockOn, AnInterruptionCancelsTheOperationAndWaitsForItsEnd) {
  HangWatch watch;
  // Polled between slices; the third poll interrupts a wait that would
  // otherwise outlast the test's time-out by far.
  int polls = 0;
  bool saw_cancellation = false;
  auto hour_long = [&]() -> asio::awaitable<int> {
    try {
      co_await sleep(1h);
    } catch (const boost::system::system_error&) {
      saw_cancellation = true;
      throw;
    }
    co_return 1;
  };
  EXPECT_THROW(block_on(hour_long(), 1ms, [&] { return ++polls == 3; }), BlockOnInterrupted);
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(saw_cancellation);
  // Not interrupted: the value, and no poll while handlers keep it busy for
  // less than a slice.
  polls = 0;
  EXPECT_EQ(
      block_on([]() -> asio::awaitable<int> { co_return 7; }(), 1h, [&] { return ++polls > 0; }),
      7);
  EXPECT_EQ(polls, 0);
}

// A foreign thread that completed the operation may still be inside post()
// on the context after block_on has returned and its thread has ended (Asio
// signals the runner after releasing its lock). So the context outlives the
// thread that ran it; AddressSanitizer reports one that died with it.
TEST(BlockOn, TheContextOutlivesTheThreadThatRanIt) {
  asio::io_context* used = nullptr;
  std::thread runner([&] {
    block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      used = &static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    }());
  });
  join_within(runner);
  ASSERT_NE(used, nullptr);
  EXPECT_TRUE(used->stopped());  // the touch that must stay valid
}

TEST(SharedRuntime, AForkedChildGetsAFreshWorkingRuntime) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's ASan allocator does not take its locks around fork: a child
  // forked while a runtime thread is inside malloc waits forever on a lock
  // that nobody in the child holds (about one run in six hangs).
  GTEST_SKIP() << "fork is not safe under GCC 12's AddressSanitizer";
#endif
  auto task_value = []() -> asio::awaitable<int> {
    auto t = spawn([]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 17;
    }());
    co_return co_await t.join();
  };
  ASSERT_EQ(run_inside_runtime(task_value()), 17);  // the parent's runtime is running
  const auto generation = process_generation();
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);  // a hang must not outlive the test
    const bool ok = process_generation() != generation && block_on(task_value()) == 17 &&
                    block_on(run_blocking([] { return 3; })) == 3;
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(process_generation(), generation);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Completes from a thread that Asio knows nothing about, after a delay, the
// way a gRPC callback does.
template <class Handler>
void complete_later_from_foreign_thread(Handler&& handler) {
  std::thread([c = ForeignCompletion<void(boost::system::error_code, int)>(
                   std::forward<Handler>(handler))]() mutable {
    std::this_thread::sleep_for(20ms);
    c.complete({}, 7);
  }).detach();
}

TEST(ForeignCompletion, ForeignThreadCompletesOnTheAwaitersThreadAndKeepsBlockOnAlive) {
  const auto caller = std::this_thread::get_id();
  const int v = run_inside_runtime([&]() -> asio::awaitable<int> {
    // Nothing else is pending on block_on's context while we wait: only the
    // tracked work of the pending completion keeps it running.
    const int got = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                  void(boost::system::error_code, int)>(
        [](auto handler) { complete_later_from_foreign_thread(std::move(handler)); },
        asio::use_awaitable);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return got;
  }());
  EXPECT_EQ(v, 7);
}

TEST(ForeignCompletion, AcceptsATypeErasedHandlerAndItsCancellationSlot) {
  const auto caller = std::this_thread::get_id();
  std::thread foreign;
  run_inside_runtime([&]() -> asio::awaitable<void> {
    // The completion is posted to the fallback executor (the shared runtime,
    // which never dies), then dispatched to the awaiting coroutine's own one.
    const int got = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                  void(boost::system::error_code, int)>(
        [&foreign](auto handler) {
          asio::any_completion_handler<void(boost::system::error_code, int)> erased(
              std::move(handler));
          foreign = std::thread(
              [c = ForeignCompletion<void(boost::system::error_code, int)>(
                   std::move(erased), runtime_executor())]() mutable { c.complete({}, 9); });
        },
        asio::use_awaitable);
    EXPECT_EQ(got, 9);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    // A hook installed on the erased handler's slot sees the cancellation.
    auto hooked = std::make_shared<std::atomic<bool>>(false);
    auto init = [hooked](auto handler) {
      auto c =
          std::make_shared<ForeignCompletion<void(boost::system::error_code)>>(std::move(handler));
      c->on_cancel([c, hooked](asio::cancellation_type) {
        *hooked = true;
        c->complete(asio::error::operation_aborted);
      });
    };
    auto r = co_await with_timeout(
        asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            std::move(init), asio::use_awaitable),
        10ms);
    EXPECT_TRUE(r.timed_out());
    EXPECT_TRUE(*hooked);
  }());
  join_within(foreign);
}

}  // namespace
}  // namespace korvane::rt
