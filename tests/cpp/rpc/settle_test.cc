// How long a client's sockets outlive what it gave up: a connect that ran
// out of time, and a channel let go of while it was connecting again. A
// worker frozen behind the fake cluster's relay takes connects (the kernel
// completes them) and answers nothing; thawed, it answers every one.

#include "rpc/detail/settle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "fake_cluster/relay.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "rpc/knock.h"
#include "testing/support/eventually.h"
#include "testing/support/frozen_port.h"
#include "testing/support/loopback_server.h"
#include "testing/support/matchers.h"
#include "testing/support/patience.h"
#include "testing/support/ports.h"
#include "testing/support/run.h"
#include "testing/support/sockets.h"

namespace korvane::rpc {
namespace {

using korvane::testing::eventually;
using korvane::testing::IsOk;
using korvane::testing::LoopbackServer;
using korvane::testing::run_outside_runtime;
using korvane::testing::sockets_to_port;
using namespace std::chrono_literals;

constexpr MethodDescriptor kM{"/t.S/M", "t.S", "M", CallKind::kBidiStreaming};

// A loopback server behind a relay that can be frozen.
class FrozenPeer {
 public:
  std::string address() const { return port_.address(); }
  int port() const { return port_.port(); }
  fake::Relay& relay() { return port_.relay(); }
  void restart_frozen() { port_.restart_frozen(); }
  Result<Channel, TransportError> connect(std::chrono::milliseconds bound) {
    ChannelOptions options;
    options.address = address();
    options.connect_timeout = bound;
    return run_outside_runtime(connect_channel(std::move(options)));
  }

 private:
  LoopbackServer server_;
  korvane::testing::RelayedPort port_{server_.port()};
};

// A connect that runs out of time is a silence, and its socket goes at the
// latest when gRPC's one attempt ends (its bound and a margin), or as soon as
// the peer answers it: a thawed worker must not find a connection that the
// client forgot (gRPC 1.51 keeps the socket of a channel destroyed while it
// connects, for the life of the process).
TEST(RpcSettle, AConnectGivenUpLeavesNoSocket) {
  for (const bool thaw : {false, true}) {
    SCOPED_TRACE(thaw ? "the peer answers after the client gave up" : "the peer stays frozen");
    FrozenPeer peer;
    peer.relay().freeze();
    auto made = peer.connect(300ms);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().timed_out());
    if (thaw) peer.relay().thaw();
    EXPECT_TRUE(eventually([&] { return sockets_to_port(peer.port()) == 0; }, 8s))
        << sockets_to_port(peer.port()) << " socket(s) left";
  }
}

// A pooled channel whose connection went away reconnects when the next call
// starts on it; let go of while that reconnect waits on a frozen peer, it
// still closes its socket when the attempt ends.
TEST(RpcSettle, AChannelLetGoOfWhileItReconnectsLeavesNoSocket) {
  FrozenPeer peer;
  std::optional<Channel> channel;
  {
    auto made = peer.connect(500ms * korvane::testing::kSanitizerSlowdown);
    ASSERT_TRUE(made);
    channel.emplace(*made);
  }
  peer.restart_frozen();
  // A call on a channel that has not yet noticed its connection gone fails
  // on it; the first call after starts the reconnect.
  ASSERT_TRUE(eventually(
      [&] {
        auto call = BidiCall::open(*channel, kM, std::chrono::milliseconds(200));
        EXPECT_FALSE(run_outside_runtime(call.start()).ok());
        return sockets_to_port(peer.port()) == 1;
      },
      8s))
      << "no call started a reconnect";
  channel.reset();
  EXPECT_TRUE(eventually([&] { return sockets_to_port(peer.port()) == 0; }, 8s))
      << sockets_to_port(peer.port()) << " socket(s) left";
}

// A channel that kept failing to connect for long (its peer silent, or
// refusing) has grown gRPC's reconnect back-off, which gRPC 1.51 makes the
// life of its next attempt; it reports TRANSIENT_FAILURE meanwhile and is let
// go of at once. The attempt it leaves still ends within the connect bound
// and the margin, like any other, so a peer that answers later finds nothing
// of it.
TEST(RpcSettle, AChannelLetGoOfAfterALongOutageLeavesNoSocket) {
  constexpr auto kBound = 200ms;
  FrozenPeer peer;
  peer.relay().freeze();
  auto channel = korvane::testing::connecting_channel(peer.address(), kBound);
  // Each attempt at the frozen peer queues one connection. Uncapped, the
  // back-off would grow x1.6 from 1 s, and the sixth attempt live 8 s or
  // more.
  ASSERT_TRUE(eventually([&] { return peer.relay().queued_connections() >= 6; }, 60s))
      << peer.relay().queued_connections() << " attempts";
  detail::release_when_settled(std::move(channel), detail::attempt_end(kBound));
  const auto hold = kBound + 2 * detail::kAttemptMargin;
  EXPECT_TRUE(eventually([&] { return sockets_to_port(peer.port()) == 0; },
                         hold + 2s * korvane::testing::kSanitizerSlowdown))
      << "the attempt outlived its bound";
}

// A failed channel (its connection lost, its reconnect unanswered) refuses
// calls itself and would reconnect by itself for as long as it is held. Let
// go of, it refuses them at once as before, gRPC's channel goes, and the
// attempt it had under way ends within its life. A ready channel is kept.
TEST(RpcSettle, AFailedChannelLetGoOfRefusesAsBeforeAndLeavesNoSocket) {
  constexpr MethodDescriptor kUnary{"/t.S/U", "t.S", "U", CallKind::kUnary};
  const auto bound = 300ms * korvane::testing::kSanitizerSlowdown;
  FrozenPeer peer;
  auto made = peer.connect(bound);
  ASSERT_TRUE(made);
  const Channel channel = *made;
  EXPECT_FALSE(run_outside_runtime(channel.let_go_if_failed()));
  EXPECT_TRUE(channel.ready().ok());

  peer.restart_frozen();
  // The first call may still fail on the connection that went; a later one
  // waits for the reconnect's attempt to fail.
  std::optional<grpc::Status> refused;
  ASSERT_TRUE(eventually(
      [&] {
        auto reply = run_outside_runtime(unary_call(channel, kUnary, grpc::ByteBuffer()));
        if (reply.ok()) return false;
        refused = reply.error();
        return refused->error_message().starts_with("failed to connect to all addresses");
      },
      8s * korvane::testing::kSanitizerSlowdown))
      << (refused ? refused->error_message() : "no call failed");

  EXPECT_TRUE(run_outside_runtime(channel.let_go_if_failed()));
  EXPECT_FALSE(run_outside_runtime(channel.let_go_if_failed())) << "let go of twice";
  auto again = run_outside_runtime(unary_call(channel, kUnary, grpc::ByteBuffer()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(again.error().error_message(), refused->error_message());
  EXPECT_TRUE(
      eventually([&] { return sockets_to_port(peer.port()) == 0; },
                 bound + detail::kAttemptMargin + 2s * korvane::testing::kSanitizerSlowdown))
      << sockets_to_port(peer.port()) << " socket(s) left";
}

// A knock waits for a server to speak on a connection of its own: answered
// by a live server at once, told apart from a refused port, and, abandoned
// while the server stays frozen, it leaves no socket behind at once (a
// closed client must not keep a connection at a thawing worker).
TEST(RpcKnock, AKnockIsAnsweredRefusedOrCutAtOnce) {
  FrozenPeer peer;
  EXPECT_TRUE(run_outside_runtime(knock(peer.address(), 10s)));

  korvane::testing::ReservedPort refused;
  auto turned_away = run_outside_runtime(knock(refused.address(), 10s));
  ASSERT_FALSE(turned_away);
  EXPECT_FALSE(turned_away.error().timed_out());
  EXPECT_EQ(turned_away.error().kind(), TransportError::Kind::kTransport);

  peer.relay().freeze();
  auto unanswered = run_outside_runtime(knock(peer.address(), 200ms));
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().timed_out());
  EXPECT_EQ(sockets_to_port(peer.port()), 0);
  EXPECT_EQ(run_outside_runtime(knock("bad host:1", 1s)).error().kind(),
            TransportError::Kind::kInvalidUri);
}

// A peer behind a black hole (no SYN answered: a host powered off, or a
// router that drops packets) is silent however a connect ends: the kernel's
// own time-out (after one SYN retry here, about 3 s) makes way for a fresh
// knock until the bound is spent, and the knock times out as against a
// frozen peer.
TEST(RpcKnock, TheKernelsTimeOutIsASilenceKnockedAgain) {
  FrozenPeer peer;
  ASSERT_TRUE(peer.relay().black_hole());
  const int own = sockets_to_port(peer.port());  // the relay's, filling its queue
  std::atomic<int> knocks{0};
  auto unanswered = run_outside_runtime(
      knock(peer.address(), 10s, {.syn_retries = 1, .on_knock = [&] { ++knocks; }}));
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().timed_out()) << unanswered.error().detail();
  EXPECT_EQ(unanswered.error().detail(),
            "cannot connect to " + peer.address() + ": no answer within 10s");
  EXPECT_GE(knocks.load(), 2);
  EXPECT_EQ(sockets_to_port(peer.port()), own);
}

// A knock that failed on this side (here: a SYN count the kernel refuses to
// set) says nothing of the peer: it ends at once, without a verdict, and is
// not knocked again.
TEST(RpcKnock, AFailureOnThisSideEndsTheKnockWithoutAVerdict) {
  FrozenPeer peer;
  std::atomic<int> knocks{0};
  auto failed = run_outside_runtime(
      knock(peer.address(), 10s, {.syn_retries = 1000, .on_knock = [&] { ++knocks; }}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().verdict(), TransportError::Verdict::kNone) << failed.error().detail();
  EXPECT_EQ(knocks.load(), 1);
  EXPECT_EQ(sockets_to_port(peer.port()), 0);
}

}  // namespace
}  // namespace korvane::rpc
