// A worker whose host is gone from the client's own network segment (powered
// off): nobody answers the kernel's neighbour (ARP) requests, and a connect
// fails with "No route to host" only once the kernel's probes ran out, about
// 3 s later. That is the network's silence, not its refusal: the knock knocks
// again, a gRPC connect makes one attempt, not three, and the pool remembers
// the worker. The suite runs in a private network namespace made by
// testing/netns/on_segment, which names such an address; elsewhere it skips.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "client/worker.h"
#include "client/worker_pool.h"
#include "rpc/channel.h"
#include "rpc/knock.h"
#include "testing/support/run.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::run_inside_runtime;
using testing::run_outside_runtime;

// "host:port" at a host of this segment that answers no ARP request.
std::optional<std::string> unanswered_address() {
  const char* host = std::getenv("KORVANE_TEST_UNANSWERED_HOST");
  if (host == nullptr || *host == '\0') return std::nullopt;
  return std::string(host) + ":9203";
}

#define REQUIRE_SEGMENT(address)                                                           \
  const std::optional<std::string> address = unanswered_address();                         \
  if (!address) {                                                                          \
    GTEST_SKIP() << "needs a network segment of its own: run by testing/netns/on_segment " \
                    "as root";                                                             \
  }

TEST(UnansweredHost, AKnockMeetsSilenceAndKnocksAgainUntilItsBound) {
  REQUIRE_SEGMENT(address);
  std::atomic<int> knocks{0};
  auto knocked = run_outside_runtime(
      rpc::knock(*address, 8s, {.syn_retries = 1, .on_knock = [&] { ++knocks; }}));
  ASSERT_FALSE(knocked);
  EXPECT_TRUE(knocked.error().timed_out()) << knocked.error().detail();
  EXPECT_EQ(knocked.error().detail(), "cannot connect to " + *address + ": no answer within 8s");
  EXPECT_GE(knocks.load(), 2);
}

// A knock that joins the end of a neighbour lookup another connect began
// (here an abandoned knock's, cut 0.5 s before the kernel's 3 s give-up)
// gets "No route to host" at once; the next knock's lookup takes its whole
// time, so the knock still meets silence rather than a refusal.
TEST(UnansweredHost, AKnockThatJoinsALookupUnderWayIsNoRefusal) {
  REQUIRE_SEGMENT(address);
  ASSERT_FALSE(run_outside_runtime(rpc::knock(*address, 2500ms)));
  auto knocked = run_outside_runtime(rpc::knock(*address, 6s));
  ASSERT_FALSE(knocked);
  EXPECT_TRUE(knocked.error().timed_out()) << knocked.error().detail();
}

TEST(UnansweredHost, AGrpcConnectIsOneSilence) {
  REQUIRE_SEGMENT(address);
  rpc::ChannelOptions options;
  options.address = *address;
  options.connect_timeout = 30s;
  const auto began = std::chrono::steady_clock::now();
  auto made = run_outside_runtime(rpc::connect_channel(std::move(options)));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().timed_out()) << made.error().detail();
  EXPECT_THAT(made.error().detail(), ::testing::HasSubstr("No route to host"));
  // One neighbour give-up (about 3 s), not three attempts of one each.
  EXPECT_LT(took, 8s);
}

TEST(UnansweredHost, ThePoolRemembersTheWorker) {
  REQUIRE_SEGMENT(address);
  KorvaneConfig config;
  config.worker_pool_size = 1;
  auto pool = WorkerClientPool::make(config.clone());
  auto first = run_inside_runtime(pool->acquire(*address));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(worker_silent(first.error())) << first.error();
  EXPECT_TRUE(pool->silent(*address, WorkerDirection::kRead));
  const auto began = std::chrono::steady_clock::now();
  auto next = run_inside_runtime(pool->acquire(*address));
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().is_recalled());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  run_inside_runtime(pool->close());
}

}  // namespace
}  // namespace korvane
