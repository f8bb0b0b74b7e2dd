// A thread's sleep keeps to its deadline however often signals cut it short.

#include "os/sleep.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "testing/support/wait_limit.h"

namespace korvane::os {
namespace {

using korvane::testing::join_within;
using namespace std::chrono_literals;

// The calling thread, with a timer slack of 100 ms, sleeps 20 ms while
// another thread signals it every millisecond, 200 times at most. A sleep
// restarted with the time the kernel reports left gains up to 100 ms at each
// signal (about 20 s in all); one aimed at a deadline ends within the slack
// after it, far below the bound however busy the machine is.
TEST(Sleep, SignalsDoNotStretchIt) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no restart: the sleep returns EINTR each time
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &before), 0);

  const pid_t sleeper = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<bool> go{false}, done{false};
  std::atomic<int> sent{0};
  // Started before the slack is widened, which a new thread would inherit.
  std::thread signaller([&] {
    while (!go.load()) std::this_thread::yield();
    while (!done.load() && sent.load() < 200) {
      ::syscall(SYS_tgkill, ::getpid(), sleeper, SIGUSR1);
      sent.fetch_add(1);
      std::this_thread::sleep_for(1ms);  // this thread is not signalled
    }
  });
  const auto slack = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK));
  ::prctl(PR_SET_TIMERSLACK, 100'000'000UL);
  go = true;
  const auto started = std::chrono::steady_clock::now();
  sleep_for(20ms);
  const auto slept = std::chrono::steady_clock::now() - started;
  ::prctl(PR_SET_TIMERSLACK, slack);
  done = true;
  join_within(signaller);
  ::sigaction(SIGUSR1, &before, nullptr);

  EXPECT_GE(slept, 20ms);
  EXPECT_LT(slept, 5s) << sent.load() << " signals sent";
}

TEST(Sleep, ANonPositiveDurationReturnsAtOnce) {
  for (const auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5'000'000'000)}) {
    const auto started = std::chrono::steady_clock::now();
    sleep_for(d);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << d.count();
  }
}

}  // namespace
}  // namespace korvane::os
