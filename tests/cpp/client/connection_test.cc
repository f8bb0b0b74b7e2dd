// The connect step every client shares: its errors in order, with the
// caller's wording of a malformed address, and the record it builds; and
// what the clients of the master's services keep of a failed connection.

#include "client/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "client/master.h"
#include "client/metrics_master.h"
#include "client/worker_manager.h"
#include "fake_cluster/fixture.h"
#include "korvane/metric.pb.h"
#include "testing/support/cluster.h"
#include "testing/support/eventually.h"
#include "testing/support/frozen_port.h"
#include "testing/support/matchers.h"
#include "testing/support/patience.h"
#include "testing/support/sockets.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using testing::run_inside_runtime;

class ConnectionTest : public testing::AuthenticatedClusterTest {
 protected:
  Result<ConnectionRef> connect(std::string address, std::string peer,
                                AuthType auth = AuthType::Simple) {
    KorvaneConfig c = testing::config_for(cluster(), auth);
    return run_inside_runtime(connect_authenticated(channel_options(std::move(address), c),
                                                    AuthSettings::from_config(c), std::move(peer)));
  }
};

TEST_F(ConnectionTest, FailuresInTheOrderOfTheSteps) {
  struct Row {
    const char* name;
    std::string address;
    const char* peer;
    SdkError::Kind kind;
    ::testing::Matcher<std::string> text;  // the display text
  };
  const std::string master = cluster().master_address(0);
  const std::vector<Row> rows = {
      {.name = "malformed, master wording",
       .address = "bad host:1",
       .peer = "master",
       .kind = SdkError::Kind::Config,
       .text = "config error: invalid master endpoint: invalid URI"},
      {.name = "malformed, worker wording",
       .address = "bad host:1",
       .peer = "worker",
       .kind = SdkError::Kind::Config,
       .text = "config error: invalid worker endpoint: invalid URI"},
      {.name = "refused",
       .address = master,
       .peer = "master",
       .kind = SdkError::Kind::Transport,
       // The address and the operating system's reason, then the kind's text.
       .text = ::testing::AllOf(
           ::testing::StartsWith("gRPC transport error: cannot connect to " + master + ": "),
           ::testing::HasSubstr("Connection refused"),
           ::testing::EndsWith(" \xE2\x80\x94 transport error"))},
  };
  cluster().stop("master0");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<ConnectionRef> made = connect(row.address, row.peer);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), row.kind) << made.error();
    EXPECT_THAT(made.error().to_string(), row.text);
  }
  EXPECT_TRUE(cluster().sessions().empty()) << "nothing reached authentication";
}

TEST_F(ConnectionTest, TheRecordHoldsTheAddressChannelIdAndSession) {
  const std::string address = cluster().master_address(0);
  Result<ConnectionRef> simple = connect(address, "master");
  ASSERT_THAT(simple, IsOk());
  EXPECT_EQ((*simple)->address, address);
  EXPECT_NE((*simple)->session, nullptr);
  ASSERT_EQ(cluster().sessions().size(), 1u);
  EXPECT_EQ(cluster().sessions()[0].client_id, (*simple)->channel_id);
  ASSERT_NE((*simple)->channel.channel_id(), nullptr);
  EXPECT_EQ(*(*simple)->channel.channel_id(), (*simple)->channel_id);

  cluster().set_require_auth(false);
  Result<ConnectionRef> nosasl = connect(address, "master", AuthType::NoSasl);
  ASSERT_THAT(nosasl, IsOk());
  EXPECT_EQ((*nosasl)->session, nullptr);
  EXPECT_EQ((*nosasl)->channel_id.size(), 36u);
  EXPECT_NE((*nosasl)->channel_id, (*simple)->channel_id);
}

// A client of the master's services whose master went silent knocks on it
// no more once its calls have failed: none keeps a failed channel, which
// gRPC would reconnect by itself as each attempt ends (every connect bound
// and a second against a silent master) for as long as the client lives.
// Counted at each client's own relay to the master, frozen: the connects it
// took and never answered, while the clock, a failed channel of the same
// bound at another frozen port, makes three attempts.
TEST_F(ConnectionTest, IdleClientsWhoseMasterWentSilentKnockNoMore) {
  using Call = std::function<bool()>;  // whether the client's call succeeded
  struct Row {
    const char* name;
    std::function<Call(const KorvaneConfig&, std::shared_ptr<MasterInquireClient>)> connect;
  };
  const std::vector<Row> rows = {
      {.name = "master",
       .connect = [](const KorvaneConfig& c, std::shared_ptr<MasterInquireClient> inquire) -> Call {
         auto client = run_inside_runtime(MasterClient::connect(c, std::move(inquire)));
         if (!client.ok()) return nullptr;
         return [client = *client] { return run_inside_runtime(client->get_status("/")).ok(); };
       }},
      {.name = "metrics master",
       .connect = [](const KorvaneConfig& c, std::shared_ptr<MasterInquireClient> inquire) -> Call {
         auto client = run_inside_runtime(MetricsMasterClient::connect(c, std::move(inquire)));
         if (!client.ok()) return nullptr;
         return
             [client = *client] { return run_inside_runtime(client->metrics_heartbeat({})).ok(); };
       }},
      {.name = "worker list",
       .connect = [](const KorvaneConfig& c, std::shared_ptr<MasterInquireClient> inquire) -> Call {
         auto client = run_inside_runtime(WorkerManagerClient::connect(c, std::move(inquire)));
         if (!client.ok()) return nullptr;
         return
             [client = *client] { return run_inside_runtime(client->get_worker_info_list()).ok(); };
       }},
  };
  const auto bound = std::chrono::milliseconds(300) * testing::kSanitizerSlowdown;
  KorvaneConfig c = testing::config_for(cluster());
  c.connect_timeout = bound;
  const std::string master = cluster().master_address(0);
  const int master_port = std::stoi(master.substr(master.rfind(':') + 1));

  std::vector<std::unique_ptr<testing::RelayedPort>> masters;
  std::vector<Call> calls;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    masters.push_back(std::make_unique<testing::RelayedPort>(master_port));
    calls.push_back(
        row.connect(c, std::make_shared<testing::ScriptedInquire>(
                           std::vector<std::optional<std::string>>{masters.back()->address()})));
    ASSERT_TRUE(calls.back() && calls.back()());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    masters[i]->restart_frozen();
    // The first call may fail on the connection that went, which leaves the
    // channel idle; the second finds it failed after its reconnect.
    EXPECT_FALSE(calls[i]());
    EXPECT_FALSE(calls[i]());
  }
  std::vector<std::size_t> knocks;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const int port = masters[i]->port();
    EXPECT_TRUE(testing::eventually([&] { return testing::sockets_to_port(port) == 0; },
                                    bound + 3 * rpc::detail::kAttemptMargin +
                                        std::chrono::seconds(2) * testing::kSanitizerSlowdown))
        << "attempts still under way";
    knocks.push_back(masters[i]->relay().queued_connections());
  }

  testing::RelayedPort clock_port(master_port);
  clock_port.relay().freeze();
  auto clock = testing::connecting_channel(clock_port.address(), bound);
  ASSERT_TRUE(testing::eventually([&] { return clock_port.relay().queued_connections() >= 3; },
                                  std::chrono::seconds(30) * testing::kSanitizerSlowdown));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(masters[i]->relay().queued_connections(), knocks[i]);
    EXPECT_EQ(testing::sockets_to_port(masters[i]->port()), 0);
  }
  rpc::detail::release_when_settled(std::move(clock), rpc::detail::attempt_end(bound));
}

}  // namespace
}  // namespace korvane
