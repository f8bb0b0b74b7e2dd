// The call layer under the runtime's own tools: block_on and with_timeout.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "rpc/call.h"
#include "rpc/channel.h"
#include "rt/timer.h"
#include "testing/support/loopback_server.h"
#include "testing/support/run.h"

namespace korvane::rpc {
namespace {

using korvane::testing::get_within;
using korvane::testing::join_within;
using korvane::testing::run_inside_runtime;
using namespace std::chrono_literals;
using korvane::testing::LoopbackServer;
using korvane::testing::ServerCall;
using korvane::testing::to_buffer;
using korvane::testing::to_string;

TEST(RpcWithRuntime, BlockOnCallsAndTimeOutsThatCancelTheCall) {
  LoopbackServer server;
  std::promise<bool> saw_cancel;
  server.handle("/t.S/Echo", [](ServerCall& c) { c.write(*c.read()); });
  server.handle("/t.S/Silent", [&](ServerCall& c) { saw_cancel.set_value(c.wait_cancelled(20s)); });

  ChannelOptions options;
  options.address = server.address();
  auto made = run_inside_runtime(connect_channel(options));
  ASSERT_TRUE(made);

  constexpr MethodDescriptor kEcho{"/t.S/Echo", "t.S", "Echo", CallKind::kUnary};
  auto reply = run_inside_runtime(unary_call(*made, kEcho, to_buffer("hi")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_string(*reply), "hi");

  // A head that never comes: the time-out wins, and the server sees the call
  // cancelled (the shape of a SASL exchange with a silent server).
  constexpr MethodDescriptor kSilent{"/t.S/Silent", "t.S", "Silent", CallKind::kBidiStreaming};
  auto call = BidiCall::open(*made, kSilent);
  auto head = run_inside_runtime(rt::with_timeout(call.start(), 200ms));
  EXPECT_TRUE(head.timed_out());
  EXPECT_TRUE(get_within(saw_cancel.get_future()));
}

// Threads that make one blocking call each and end at once. The call's
// completion is posted by a gRPC thread, which may still be inside post() on
// the caller's context when the caller has returned and its thread is gone:
// the context must outlive that (it goes back to a pool instead of dying with
// the thread), and the pool grows only to the most callers at once.
TEST(RpcWithRuntime, ShortLivedThreadsMakingBlockingCalls) {
  LoopbackServer server;
  server.handle("/t.S/Echo", [](ServerCall& c) { c.write(*c.read()); });
  auto made = run_inside_runtime(connect_channel({.address = server.address()}));
  ASSERT_TRUE(made);
  constexpr MethodDescriptor kEcho{"/t.S/Echo", "t.S", "Echo", CallKind::kUnary};

  constexpr int kAtOnce = 8;
  constexpr int kRounds = 25;
  const std::size_t contexts_before = rt::BorrowedContext::made();
  std::atomic<int> answered{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kAtOnce; ++i) {
      callers.emplace_back([&] {
        auto reply = run_inside_runtime(unary_call(*made, kEcho, to_buffer("hi")));
        if (reply && to_string(*reply) == "hi") ++answered;
      });
    }
    for (auto& caller : callers) join_within(caller);
  }
  EXPECT_EQ(answered.load(), kAtOnce * kRounds);
  EXPECT_LE(rt::BorrowedContext::made() - contexts_before, std::size_t{kAtOnce});
}

// Under block_on a small message resumes its reader on the gRPC thread that
// read it; a large one goes back to the caller's thread, which copies it
// while gRPC receives the next.
TEST(RpcWithRuntime, LargeMessagesResumeTheReaderOnItsOwnThread) {
  LoopbackServer server;
  server.handle("/t.S/Sizes", [](ServerCall& c) {
    for (std::size_t size : {std::size_t{16}, std::size_t{256} << 10}) {
      if (!c.read()) return;  // sent only once asked, so that the reader waits for it
      c.write(std::string(size, 's'));
    }
  });
  auto made = run_inside_runtime(connect_channel({.address = server.address()}));
  ASSERT_TRUE(made);
  constexpr MethodDescriptor kSizes{"/t.S/Sizes", "t.S", "Sizes", CallKind::kBidiStreaming};

  const auto owner = std::this_thread::get_id();
  std::vector<std::pair<std::size_t, bool>> resumed;  // (size, on the caller's thread)
  run_inside_runtime([&]() -> boost::asio::awaitable<void> {
    auto call = BidiCall::open(*made, kSizes);
    for (int i = 0; i < 2; ++i) {
      call.send(to_buffer("next"));
      auto message = co_await call.read();
      if (!message || !*message) co_return;
      resumed.emplace_back((*message)->size(), std::this_thread::get_id() == owner);
    }
    call.writes_done();
    (void)co_await call.finish();
  }());
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[1], std::make_pair(std::size_t{256} << 10, true));
}

}  // namespace
}  // namespace korvane::rpc
