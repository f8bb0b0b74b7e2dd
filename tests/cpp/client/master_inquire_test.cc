// Primary-master discovery: the single client, and the polling client among
// standby, primary and unreachable masters, with its single-flight poll.

#include "client/master_inquire.h"

#include <gtest/gtest.h>

#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "rt/task.h"
#include "testing/support/cluster.h"
#include "testing/support/faults.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOkAndHolds;
using testing::hex;
using testing::run_inside_runtime;

TEST(SingleMasterInquireTest, AnswersAtOnceWithoutContactingTheMaster) {
  KorvaneConfig c;
  c.master_addr = "127.0.0.1:1";  // nothing listens there
  log::CaptureScope capture;
  auto inquire = create_master_inquire_client(c);
  EXPECT_EQ(capture.find(log::Level::kDebug, "using SingleMasterInquireClient").at(0).field("addr"),
            "127.0.0.1:1");
  EXPECT_THAT(run_inside_runtime(inquire->get_primary_address()), IsOkAndHolds("127.0.0.1:1"));
  run_inside_runtime(inquire->reset_primary());
  EXPECT_THAT(run_inside_runtime(inquire->get_primary_address()), IsOkAndHolds("127.0.0.1:1"));
  EXPECT_EQ(inquire->get_master_addresses(), std::vector<std::string>{"127.0.0.1:1"});
}

class DiscoveryTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.masters = 3;
    return o;
  }

  std::shared_ptr<MasterInquireClient> inquire() {
    return create_master_inquire_client(testing::config_for(cluster()));
  }
  std::vector<fake::CallRecord> pings(const std::string& server = {}) {
    return cluster().records(testing::kGetServiceVersion, server);
  }
};

// Discovery time that passes only in the rounds' pauses (each recorded in
// `pauses` when given), so the rounds inside a budget do not depend on how
// fast this machine pings.
PollTiming paused_clock(rt::Clock::time_point& now, double jitter,
                        std::vector<Duration>* pauses = nullptr) {
  return PollTiming{
      .now = [&now] { return now; },
      .sleep = [&now, pauses](Duration pause) -> boost::asio::awaitable<void> {
        if (pauses != nullptr) pauses->push_back(pause);
        now += pause;
        co_return;
      },
      .jitter = [jitter] { return jitter; },
  };
}

TEST_F(DiscoveryTest, FindsThePrimaryThenTrustsItOnlyAfterAPing) {
  cluster().set_primary(1);
  auto client = inquire();
  ASSERT_EQ(client->get_master_addresses(), cluster().master_addresses());
  log::CaptureScope capture;

  EXPECT_THAT(run_inside_runtime(client->get_primary_address()),
              IsOkAndHolds(cluster().master_address(1)));
  auto found = capture.find(log::Level::kInfo, "discovered primary master");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field("attempts"), "1");
  ASSERT_EQ(pings().size(), 2u);  // master0 (standby), then master1
  EXPECT_EQ(hex(pings()[0].requests.at(0)), "08 07 10 00");
  EXPECT_FALSE(pings()[0].channel_id.has_value());

  cluster().clear_records();
  EXPECT_THAT(run_inside_runtime(client->get_primary_address()),
              IsOkAndHolds(cluster().master_address(1)));
  EXPECT_EQ(capture.find(log::Level::kDebug, "cached primary still valid").size(), 1u);
  ASSERT_EQ(pings().size(), 1u);
  EXPECT_EQ(pings()[0].server, "master1");

  // The primary moves: the stale cache leads to a new poll from the first address.
  cluster().set_primary(2);
  cluster().clear_records();
  EXPECT_THAT(run_inside_runtime(client->get_primary_address()),
              IsOkAndHolds(cluster().master_address(2)));
  EXPECT_EQ(capture.find(log::Level::kDebug, "cached primary stale, re-polling").size(), 1u);
  std::vector<std::string> order;
  for (const auto& r : pings()) order.push_back(r.server);
  EXPECT_EQ(order, (std::vector<std::string>{"master1", "master0", "master1", "master2"}));

  // After a reset the next lookup polls instead of pinging the cached primary.
  run_inside_runtime(client->reset_primary());
  cluster().clear_records();
  EXPECT_THAT(run_inside_runtime(client->get_primary_address()),
              IsOkAndHolds(cluster().master_address(2)));
  EXPECT_EQ(pings().at(0).server, "master0");
}

TEST_F(DiscoveryTest, ADownMasterDoesNotEndTheRound) {
  cluster().stop("master0");
  cluster().set_primary(2);
  log::CaptureScope capture;
  EXPECT_EQ(run_inside_runtime(inquire()->get_primary_address()).value(),
            cluster().master_address(2));
  EXPECT_EQ(capture.find(log::Level::kInfo, "discovered primary master").at(0).field("attempts"),
            "1");
  EXPECT_EQ(pings("master1").size(), 1u);
}

TEST_F(DiscoveryTest, AnUnexpectedStatusEndsTheRound) {
  cluster().set_primary(1);
  fake::Fault f;
  f.method = testing::kGetServiceVersion;
  f.server = "master0";
  f.action = fake::Fault::Action::kStatus;
  f.code = GrpcStatus::kPermissionDenied;
  f.message = "go away";
  cluster().add_fault(f);
  log::CaptureScope capture;
  EXPECT_EQ(run_inside_runtime(inquire()->get_primary_address()).value(),
            cluster().master_address(1));
  auto warn = capture.find(log::Level::kWarn, "unexpected error pinging master");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("msg"), "go away");
  EXPECT_EQ(capture.find(log::Level::kInfo, "discovered primary master").at(0).field("attempts"),
            "2");
  EXPECT_EQ(pings("master1").size(), 1u) << "master1 is not pinged in the round that master0 ended";
}

// How one round reads each master's answer, shown by the round's errors:
// a master that did not answer (cancelled, timed out, unavailable) or is a
// standby lets the round go on to the next address; any other status, or an
// address that is no endpoint, ends it.
TEST_F(DiscoveryTest, EachAnswerOfAMasterEitherLetsTheRoundGoOnOrEndsIt) {
  cluster().set_primary(2);  // outside the two addresses polled: no round finds it
  const std::vector<std::string> all = cluster().master_addresses();
  const std::vector<std::string> addresses{all[0], all[1]};
  const std::string first = addresses[0];
  const std::string standby = addresses[1] + ": standby";
  struct Case {
    int code;                // master0's answer
    std::string errors;      // the round's errors, as the final error lists them
    std::string first = {};  // in place of master0 and its fault; empty: master0
  };
  const Case cases[] = {
      {.code = GrpcStatus::kCancelled,
       .errors = first + ": [The operation was cancelled] injected; " + standby},
      {.code = GrpcStatus::kDeadlineExceeded,
       .errors =
           first + ": [Deadline expired before operation could complete] injected; " + standby},
      {.code = GrpcStatus::kUnavailable,
       .errors = first + ": [The service is currently unavailable] injected; " + standby},
      {.code = GrpcStatus::kNotFound, .errors = first + ": standby; " + standby},
      {.code = GrpcStatus::kInternal, .errors = first + ": [Internal error] injected"},
      {.code = GrpcStatus::kOk,
       .errors = "invalid endpoint for no host:1: invalid URI",
       .first = "no host:1"},
  };
  // Two rounds: the pauses (50 ms, then 100 ms, without jitter) reach the
  // budget exactly, which spends it; the error lists the last round only.
  PollingSettings settings;
  settings.initial_backoff = std::chrono::milliseconds(50);
  settings.max_backoff = std::chrono::seconds(1);
  settings.discovery_budget = std::chrono::milliseconds(150);
  settings.ping_timeout = std::chrono::seconds(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    cluster().clear_faults();
    std::vector<std::string> polled = addresses;
    if (c.first.empty()) {
      fake::Fault f = testing::status_fault(testing::kGetServiceVersion, c.code, -1);
      f.server = "master0";
      cluster().add_fault(f);
    } else {
      polled[0] = c.first;
    }
    rt::Clock::time_point now{};
    const PollTiming timing = paused_clock(now, 0.0);
    auto result = run_inside_runtime(
        PollingMasterInquireClient::make(polled, settings, timing)->get_primary_address());
    EXPECT_THAT(result,
                ErrorIs(SdkError::Kind::Internal,
                        "failed to find primary master after 2 attempts across 2 addresses. Last "
                        "round errors: [" +
                            c.errors + "]"));
  }
}

TEST_F(DiscoveryTest, GivesUpAfterTheBudgetWithTheLastRoundsErrors) {
  for (int i = 0; i < 3; ++i) cluster().stop("master" + std::to_string(i));
  KorvaneConfig c = testing::config_for(cluster());
  c.master_addrs.resize(2);
  c.discovery_budget = std::chrono::milliseconds(300);
  c.discovery_backoff = std::chrono::milliseconds(20);
  c.discovery_max_backoff = std::chrono::milliseconds(40);
  rt::Clock::time_point now{};
  const PollTiming timing = paused_clock(now, 0.05);
  log::CaptureScope capture;
  auto result = run_inside_runtime(
      PollingMasterInquireClient::make(c.master_addrs, PollingSettings::from_config(c), timing)
          ->get_primary_address());
  ASSERT_THAT(result, ErrorIs(SdkError::Kind::Internal));
  const std::string& m = result.error().message();
  EXPECT_EQ(m.rfind("failed to find primary master after ", 0), 0u) << m;
  // Each master's error names it and carries the connect's reason (gRPC's
  // own words, not compared), not a bare "transport error".
  const std::string head = " attempts across 2 addresses. Last round errors: [";
  const auto failed = [](const std::string& addr) {
    return addr + ": connection failed: cannot connect to " + addr + ": ";
  };
  const std::size_t errors = m.find(head);
  ASSERT_NE(errors, std::string::npos) << m;
  const std::string list = m.substr(errors + head.size());
  EXPECT_EQ(list.rfind(failed(c.master_addrs[0]), 0), 0u) << m;
  const std::size_t second = list.find("; " + failed(c.master_addrs[1]));
  ASSERT_NE(second, std::string::npos) << m;
  const std::string last_reason = list.substr(second + 2 + failed(c.master_addrs[1]).size());
  EXPECT_GT(last_reason.size(), 1u) << m;
  EXPECT_EQ(last_reason.back(), ']') << m;

  // Pauses double from the initial back-off up to the maximum, stretched by under 10 %.
  auto sleeps = capture.find(log::Level::kDebug, "no primary found this round, sleeping");
  ASSERT_GE(sleeps.size(), 3u);
  const int lower[] = {20, 40, 40};
  for (int i = 0; i < 3; ++i) {
    const int ms = std::stoi(*sleeps[i].field("sleep_ms"));
    EXPECT_GE(ms, lower[i]);
    EXPECT_LE(ms, lower[i] * 11 / 10);
    EXPECT_EQ(sleeps[i].field("attempt"), std::to_string(i + 1));
  }
  const std::string rounds = std::to_string(sleeps.size());
  EXPECT_EQ(m.substr(36, rounds.size() + 1), rounds + " ");
}

// The rounds' pauses and the budget on an injected clock: the back-off
// doubles up to its maximum, each pause stretched by the jitter, and the
// budget is tested only between rounds.
TEST_F(DiscoveryTest, PausesAndBudgetFollowTheInjectedClock) {
  for (int i = 0; i < 3; ++i) cluster().stop("master" + std::to_string(i));
  PollingSettings settings;
  settings.discovery_budget = std::chrono::seconds(1);
  settings.initial_backoff = std::chrono::milliseconds(50);
  settings.max_backoff = std::chrono::milliseconds(300);
  settings.ping_timeout = std::chrono::seconds(2);
  rt::Clock::time_point now{};
  std::vector<Duration> pauses;
  const PollTiming timing = paused_clock(now, 0.05, &pauses);
  std::vector<std::string> addresses = cluster().master_addresses();
  addresses.resize(2);
  auto client = PollingMasterInquireClient::make(addresses, settings, timing);

  auto result = run_inside_runtime(client->get_primary_address());
  ASSERT_FALSE(result.ok());
  using std::chrono::microseconds;
  EXPECT_EQ(pauses, (std::vector<Duration>{microseconds(52500), microseconds(105000),
                                           microseconds(210000), microseconds(315000),
                                           microseconds(315000), microseconds(315000)}));
  // 997.5 ms after five pauses is within the budget; 1312.5 ms after six is not.
  EXPECT_EQ(result.error().message().rfind(
                "failed to find primary master after 6 attempts across 2 addresses.", 0),
            0u)
      << result.error();
}

TEST_F(DiscoveryTest, ConcurrentLookupsShareOnePoll) {
  cluster().set_primary(2);
  fake::Fault slow;  // keeps the poll running while the others arrive
  slow.method = testing::kGetServiceVersion;
  slow.server = "master0";
  slow.delay_ms = 300;
  cluster().add_fault(slow);
  auto client = inquire();
  log::CaptureScope capture;
  std::vector<rt::Task<Result<std::string>>> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(rt::spawn(client->get_primary_address()));
  for (auto& t : tasks)
    EXPECT_THAT(run_inside_runtime(t.join()), IsOkAndHolds(cluster().master_address(2)));
  EXPECT_EQ(capture.find(log::Level::kDebug, "singleflight leader: starting primary poll").size(),
            1u);
  // A lookup that a very slow machine starts only after the poll finds the
  // cached primary instead; either way nobody polls again.
  const auto followers =
      capture.find(log::Level::kDebug, "singleflight follower: waiting for in-flight poll").size();
  const auto cached = capture.find(log::Level::kDebug, "cached primary still valid").size();
  EXPECT_EQ(followers + cached, 9u);
  EXPECT_EQ(pings("master0").size(), 1u);
  EXPECT_EQ(pings("master2").size(), 1u + cached);
}

TEST_F(DiscoveryTest, FollowersOfACancelledLeaderFailAndTheNextLookupLeads) {
  cluster().set_primary(1);
  fake::Fault hang;
  hang.method = testing::kGetServiceVersion;
  hang.server = "master0";
  hang.action = fake::Fault::Action::kHang;
  cluster().add_fault(hang);
  auto client = inquire();
  log::CaptureScope capture;

  auto leader = rt::spawn(client->get_primary_address());
  ASSERT_TRUE(testing::eventually([&] { return !pings("master0").empty(); }));
  auto follower = rt::spawn(client->get_primary_address());
  ASSERT_TRUE(testing::eventually([&] {
    return !capture.find(log::Level::kDebug, "singleflight follower: waiting for in-flight poll")
                .empty();
  }));
  leader.abort();
  EXPECT_THROW(run_inside_runtime(leader.join()), rt::TaskAborted);
  auto followed = run_inside_runtime(follower.join());
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(followed.error().to_string(),
            "internal error: primary master poll cancelled before completion");
  EXPECT_EQ(capture
                .find(log::Level::kWarn,
                      "singleflight leader cancelled or panicked before completion; notifying "
                      "followers and "
                      "releasing gate")
                .size(),
            1u);

  EXPECT_THAT(run_inside_runtime(client->get_primary_address()),
              IsOkAndHolds(cluster().master_address(1)));
  EXPECT_EQ(capture.find(log::Level::kDebug, "singleflight leader: starting primary poll").size(),
            2u);
}

}  // namespace
}  // namespace korvane
