// MetricsMasterClient against the fake cluster: connection and its errors,
// the retry rule with reconnection and its texts, failed reconnections.

#include "client/metrics_master.h"

#include <gtest/gtest.h>

#include "../metrics/metrics_support.h"
#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using testing::heartbeat_fault;
using testing::run_inside_runtime;
using testing::ScriptedInquire;
using ::testing::StartsWith;

namespace pmet = pb::metric;

// The tests look log events up by these texts, so a message reworded in the client shows up here
// as a wrong count. A check that expects no such event would still pass after a rewording; the
// exact counts in RetryRule and FailedReconnections are what tie the texts to the client.
constexpr const char* kRetryWarn = "retriable error on metrics RPC; will reconnect and retry";
constexpr const char* kReconnectWarn =
    "metrics master reconnect failed; will retry reconnect on next attempt";
constexpr const char* kReconnected = "reconnected to Korvane MetricsMaster after failover";

// Builds an equal message on every call, so a test can send one copy and compare the recorded
// request with another.
pmet::MetricsHeartbeatPOptions one_metric() {
  pmet::MetricsHeartbeatPOptions options;
  auto* m = options.add_client_metrics()->add_metrics();
  m->set_name("BlocksReadTotal");
  m->set_metric_type(1);
  return options;
}

class MetricsMasterTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    // With authentication required, each new connection leaves an Authenticate record at the
    // cluster; the tests count those records to count connections.
    o.require_auth = true;
    return o;
  }

  // Takes the inquiry client as a parameter so that a test can script which address each discovery
  // gives. A failed connect is reported here and comes back as nullptr, so callers assert the
  // pointer before they use it.
  std::shared_ptr<MetricsMasterClient> connect(std::shared_ptr<MasterInquireClient> inquire) {
    auto made =
        run_inside_runtime(MetricsMasterClient::connect(testing::config_for(cluster()), inquire));
    EXPECT_THAT(made, IsOk());
    return made.ok() ? *made : nullptr;
  }
  std::shared_ptr<MetricsMasterClient> connect() {
    return connect(create_master_inquire_client(testing::config_for(cluster())));
  }
};

TEST_F(MetricsMasterTest, ConnectsAndSendsTheOptionsAsTheRequest) {
  // Opened before connecting, because the event checked first is logged during the connect itself.
  log::CaptureScope capture;
  auto client = connect();
  ASSERT_TRUE(client);
  auto connected = capture.find(log::Level::kDebug, "connected to Korvane MetricsMaster");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].target, "korvane_sdk::client::metrics_master");
  EXPECT_EQ(connected[0].field("addr"), cluster().master_address(0));
  EXPECT_EQ(connected[0].field("auth_type"), "simple");

  ASSERT_THAT(run_inside_runtime(client->metrics_heartbeat(one_metric())), IsOk());
  auto sent = testing::heartbeats(cluster());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_options());
  EXPECT_EQ(sent[0].options().SerializeAsString(), one_metric().SerializeAsString());
  auto records = cluster().records("MetricsHeartbeat");
  // Ties the recorded call to the connection the client holds now: the heartbeat went out on that
  // channel and not on another one.
  EXPECT_EQ(records[0].channel_id, client->connection()->channel_id);
  EXPECT_TRUE(capture.find(log::Level::kWarn, kRetryWarn).empty());
  EXPECT_EQ(cluster().records(testing::kAuthenticate).size(), 1u) << "no reconnection";
}

TEST_F(MetricsMasterTest, ConnectErrors) {
  KorvaneConfig c = testing::config_for(cluster());
  // The script holds one entry per discovery. An address with a space in it fails as a Config
  // error, while an empty entry, below, is the inquiry's own "no primary", passed on with its kind
  // and text unchanged.
  auto bad = run_inside_runtime(MetricsMasterClient::connect(
      c, std::make_shared<ScriptedInquire>(std::vector<std::optional<std::string>>{"bad host:1"})));
  ASSERT_THAT(bad,
              ErrorIs(SdkError::Kind::Config, StartsWith("invalid metrics master endpoint: ")));

  auto no_primary = run_inside_runtime(MetricsMasterClient::connect(
      c, std::make_shared<ScriptedInquire>(std::vector<std::optional<std::string>>{std::nullopt})));
  EXPECT_THAT(no_primary, ErrorIs(SdkError::Kind::Internal, "no primary"));

  // Stopped last, and asked through the real inquiry client: a master that is down gives a
  // Transport error, distinct from the two kinds above.
  cluster().stop("master0");
  auto refused =
      run_inside_runtime(MetricsMasterClient::connect(c, create_master_inquire_client(c)));
  ASSERT_THAT(refused, ErrorIs(SdkError::Kind::Transport));
}

// Which failures retry, with the reconnections and texts they cause.
TEST_F(MetricsMasterTest, RetryRule) {
  struct Case {
    int code;
    int failures;  // consecutive failed calls the master gives
    int calls;     // MetricsHeartbeat calls the client makes
    bool ok;
    SdkError::Kind kind;  // of the error, when not ok
  };
  // A call gets at most three attempts, the first and two retries. Code 14 failing three times
  // uses them all up and returns the error; code 10 failing twice succeeds on the third, the last
  // one allowed. Codes 3, 5 and 2 end after a single call, although a second one would have
  // succeeded.
  const std::vector<Case> cases = {
      {.code = 14,
       .failures = 3,
       .calls = 3,
       .ok = false,
       .kind = SdkError::Kind::Grpc},  // UNAVAILABLE every time
      {.code = 14, .failures = 1, .calls = 2, .ok = true, .kind = SdkError::Kind::Grpc},
      {.code = 4,
       .failures = 1,
       .calls = 2,
       .ok = true,
       .kind = SdkError::Kind::Grpc},  // DEADLINE_EXCEEDED
      {.code = 10,
       .failures = 2,
       .calls = 3,
       .ok = true,
       .kind = SdkError::Kind::Grpc},  // ABORTED twice
      {.code = 16,
       .failures = 1,
       .calls = 2,
       .ok = true,
       .kind = SdkError::Kind::Grpc},  // UNAUTHENTICATED
      {.code = 3, .failures = 1, .calls = 1, .ok = false, .kind = SdkError::Kind::InvalidArgument},
      {.code = 5, .failures = 1, .calls = 1, .ok = false, .kind = SdkError::Kind::NotFound},
      {.code = 2, .failures = 1, .calls = 1, .ok = false, .kind = SdkError::Kind::Grpc},  // UNKNOWN
  };
  // One client serves every case, so each case starts on the connection the previous one left.
  // That also shows that a call which ran out of attempts leaves the client usable.
  auto client = connect();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " x" + std::to_string(c.failures));
    // Drops the Authenticate record of the first connect and the calls of earlier cases, so the
    // counts below cover this case's reconnections only.
    cluster().clear_records();
    cluster().add_fault(heartbeat_fault(c.code, c.failures));
    log::CaptureScope capture;

    auto result = run_inside_runtime(client->metrics_heartbeat(one_metric()));
    if (c.ok) {
      EXPECT_THAT(result, IsOk());
    } else {
      ASSERT_THAT(result, ErrorIs(c.kind));
      if (c.kind == SdkError::Kind::Grpc) {
        EXPECT_EQ(result.error().grpc_code(), c.code);
      }
    }
    auto calls = cluster().records("MetricsHeartbeat");
    ASSERT_EQ(static_cast<int>(calls.size()), c.calls);
    for (std::size_t i = 1; i < calls.size(); ++i)
      EXPECT_NE(calls[i].channel_id, calls[i - 1].channel_id) << "each retry on a new channel";
    // Each retry is preceded by exactly one reconnection, and the first call uses the connection
    // already there: three calls mean two Authenticate records.
    EXPECT_EQ(static_cast<int>(cluster().records(testing::kAuthenticate).size()), c.calls - 1);
    EXPECT_EQ(static_cast<int>(capture.find(log::Level::kDebug, kReconnected).size()), c.calls - 1);
    auto warns = capture.find(log::Level::kWarn, kRetryWarn);
    ASSERT_EQ(static_cast<int>(warns.size()), c.calls - 1);
    for (std::size_t i = 0; i < warns.size(); ++i) {
      EXPECT_EQ(warns[i].target, "korvane_sdk::client::metrics_master");
      EXPECT_EQ(warns[i].field("op"), "metrics_heartbeat");
      // The warning carries the number of the attempt that failed, counted from 1, beside the
      // fixed limit of two retries. With three failed calls the warnings say 1 and 2; the last
      // failure is returned without one.
      EXPECT_EQ(warns[i].field("attempt"), std::to_string(i + 1));
      EXPECT_EQ(warns[i].field("max"), "2");
    }
    cluster().clear_faults();
  }
}

TEST_F(MetricsMasterTest, FailedReconnections) {
  const std::string primary = cluster().master_address(0);
  struct Case {
    const char* name;
    // One entry per reconnection, in order; an empty entry makes that discovery fail with "no
    // primary".
    std::vector<std::optional<std::string>> script;  // after the first connect
    bool ok;
  };
  // In both cases the first call fails and the reconnection before attempt 2 fails too, which uses
  // that attempt up without a call. Attempt 3 then either fails to reconnect as well, leaving one
  // heartbeat at the master, or connects and sends the second.
  const std::vector<Case> cases = {
      {.name = "both reconnections fail", .script = {std::nullopt, std::nullopt}, .ok = false},
      {.name = "the second reconnection succeeds", .script = {std::nullopt, primary}, .ok = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first entry serves the initial connect, which has to succeed before there is a
    // connection to lose.
    std::vector<std::optional<std::string>> script{primary};
    script.insert(script.end(), c.script.begin(), c.script.end());
    auto inquire = std::make_shared<ScriptedInquire>(script);
    auto client = connect(inquire);
    ASSERT_TRUE(client);
    const ConnectionRef first = client->connection();
    cluster().clear_records();
    cluster().add_fault(heartbeat_fault(14));
    log::CaptureScope capture;

    auto result = run_inside_runtime(client->metrics_heartbeat(one_metric()));
    // The inquiry is reset once per reconnection, whether that succeeds or not; the initial
    // connect resets nothing.
    EXPECT_EQ(inquire->resets(), 2);
    // Only a failed heartbeat logs this warning. A failed reconnection logs the other one, so the
    // two counts tell the causes apart.
    EXPECT_EQ(capture.find(log::Level::kWarn, kRetryWarn).size(), 1u);
    auto reconnect_warns = capture.find(log::Level::kWarn, kReconnectWarn);
    ASSERT_EQ(reconnect_warns.size(), c.ok ? 1u : 2u);
    // Here the number is that of the attempt the reconnection was meant for, so it starts at 2,
    // unlike the retry warning's, which names the call that failed.
    EXPECT_EQ(reconnect_warns[0].field("attempt"), "2");
    EXPECT_EQ(reconnect_warns[0].field("op"), "metrics_heartbeat");
    EXPECT_EQ(reconnect_warns[0].field("error"), "internal error: no primary");
    if (c.ok) {
      EXPECT_THAT(result, IsOk());
      EXPECT_EQ(cluster().records("MetricsHeartbeat").size(), 2u);
      EXPECT_NE(client->connection(), first);
    } else {
      EXPECT_EQ(reconnect_warns[1].field("attempt"), "3");
      // The caller gets the last reconnection's error with a prefix, its kind kept, and not the
      // UNAVAILABLE that started the retries.
      EXPECT_THAT(result, ErrorIs(SdkError::Kind::Internal,
                                  "metrics master reconnect failed: internal error: no primary"));
      EXPECT_EQ(cluster().records("MetricsHeartbeat").size(), 1u);
      EXPECT_EQ(client->connection(), first) << "a failed reconnection keeps the connection";
    }
    cluster().clear_faults();
  }
}

}  // namespace
}  // namespace korvane
