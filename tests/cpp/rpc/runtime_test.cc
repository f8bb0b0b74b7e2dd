// The call layer under the runtime's own tools: block_on and with_timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "loopback_server.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "rt/block_on.h"
#include "rt/timer.h"

namespace korvane::rpc {
namespace {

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
  auto made = rt::block_on(connect_channel(options));
  ASSERT_TRUE(made);

  constexpr MethodDescriptor kEcho{"/t.S/Echo", "t.S", "Echo", CallKind::kUnary};
  auto reply = rt::block_on(unary_call(*made, kEcho, to_buffer("hi")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_string(*reply), "hi");

  // A head that never comes: the time-out wins, and the server sees the call
  // cancelled (the shape of a SASL exchange with a silent server).
  constexpr MethodDescriptor kSilent{"/t.S/Silent", "t.S", "Silent", CallKind::kBidiStreaming};
  auto call = BidiCall::open(*made, kSilent);
  auto head = rt::block_on(rt::with_timeout(call.start(), 200ms));
  EXPECT_TRUE(head.timed_out());
  EXPECT_TRUE(saw_cancel.get_future().get());
}

}  // namespace
}  // namespace korvane::rpc
