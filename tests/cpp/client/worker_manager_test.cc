// WorkerManagerClient: the worker list as the master sends it, single
// attempts, and reconnecting through discovery after a retriable failure.

#include "client/worker_manager.h"

#include <gtest/gtest.h>

#include "client/master_inquire.h"
#include "fake_cluster/fixture.h"
#include "korvane/block.pb.h"
#include "log/capture.h"
#include "testing/support/cluster.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using testing::run_inside_runtime;

class WorkerManagerTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    // The second master is there for the failover test to promote. Authentication is required so
    // that Authenticate records count the connections made.
    o.masters = 2;
    o.workers = 2;
    o.require_auth = true;
    return o;
  }

  // The client and its inquiry client are built from the same config, so both use the given
  // authentication type.
  std::shared_ptr<WorkerManagerClient> connect(AuthType auth = AuthType::Simple) {
    KorvaneConfig c = testing::config_for(cluster(), auth);
    auto made =
        run_inside_runtime(WorkerManagerClient::connect(c, create_master_inquire_client(c)));
    EXPECT_THAT(made, IsOk());
    return *made;
  }
};

// Only the id is set, which is enough to tell entries apart when their order is checked.
pb::block::WorkerInfo worker(std::int64_t id) {
  pb::block::WorkerInfo w;
  w.set_id(id);
  return w;
}

TEST_F(WorkerManagerTest, ReturnsTheMastersListUnchanged) {
  auto client = connect();
  auto listed = run_inside_runtime(client->get_worker_info_list());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id(), 1);
  EXPECT_EQ((*listed)[0].address().host(), "127.0.0.1");
  auto calls = cluster().records("GetWorkerInfoList");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests.at(0), "");  // a request with no field set

  // Out of order and with a duplicate on purpose: a client that sorted the list or removed repeats
  // would not return 7, 3, 7.
  cluster().set_worker_list({worker(7), worker(3), worker(7)});
  listed = run_inside_runtime(client->get_worker_info_list());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::int64_t> ids;
  for (const auto& w : *listed) ids.push_back(w.id());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 3, 7}));

  // An empty list is a successful answer, not an error.
  cluster().set_worker_list({});
  listed = run_inside_runtime(client->get_worker_info_list());
  ASSERT_THAT(listed, IsOk());
  EXPECT_TRUE(listed->empty());
}

TEST_F(WorkerManagerTest, OneAttemptPerCallWithTheMappedError) {
  struct Case {
    int code;
    SdkError::Kind kind;
  };
  // One status that a later call answers with a reconnect, and one mapped to a kind of its own.
  // Neither is retried within the call.
  for (Case c : {Case{GrpcStatus::kUnavailable, SdkError::Kind::Grpc},
                 Case{GrpcStatus::kNotFound, SdkError::Kind::NotFound}}) {
    SCOPED_TRACE(c.code);
    // A new client for each case: after the UNAVAILABLE case the old one would reconnect on its
    // next call, and the second case would then see an Authenticate record. The records are
    // cleared after connecting, so that the connect itself is not counted.
    auto client = connect();
    cluster().clear_records();
    fake::Fault f;
    f.method = "GetWorkerInfoList";
    f.action = fake::Fault::Action::kStatus;
    f.code = c.code;
    cluster().add_fault(f);
    log::CaptureScope capture;
    auto listed = run_inside_runtime(client->get_worker_info_list());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), c.kind);
    EXPECT_EQ(cluster().records("GetWorkerInfoList").size(), 1u);
    EXPECT_TRUE(cluster().records(testing::kAuthenticate).empty())
        << "no reconnect within the call";
    EXPECT_TRUE(
        capture.find(log::Level::kWarn, "retriable error; will reconnect and retry").empty());
  }
}

TEST_F(WorkerManagerTest, TheRefreshAfterAFailoverReachesTheNewPrimary) {
  auto client = connect();
  ASSERT_EQ(client->address(), cluster().master_address(0));
  // The client is not told of the change and still holds its connection to master0, so the next
  // call has to fail before it looks for the primary again.
  cluster().set_primary(1);
  auto failed = run_inside_runtime(client->get_worker_info_list());  // master0 is a standby now
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().grpc_code(), GrpcStatus::kUnavailable);

  // Opened after the failed call, so the one connect event found below belongs to the second call
  // and not to the first connect.
  log::CaptureScope capture;
  auto listed = run_inside_runtime(client->get_worker_info_list());
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->size(), 2u);
  // The failed call only marked the connection as due for replacement; this call ran discovery
  // again, moved to master1 and then fetched the list there, all before returning.
  EXPECT_EQ(client->address(), cluster().master_address(1));
  // The reconnect happens inside the call's span, which has no fields.
  auto reconnected =
      capture.find(log::Level::kDebug, "connected to WorkerManagerMasterClientService");
  ASSERT_EQ(reconnected.size(), 1u);
  ASSERT_EQ(reconnected[0].spans.size(), 1u);
  EXPECT_EQ(reconnected[0].spans[0].name, "get_worker_info_list");
  EXPECT_EQ(reconnected[0].spans[0].target, "korvane_sdk::client::worker_manager");
  EXPECT_TRUE(reconnected[0].spans[0].fields.empty());
  EXPECT_EQ(cluster().records("GetWorkerInfoList", "master1").size(), 1u);

  // Once reconnected, the refreshes after it keep that connection.
  cluster().clear_records();
  // Guards against a reconnect mark that outlives the reconnect: if it stayed set, each refresh
  // would authenticate again.
  ASSERT_THAT(run_inside_runtime(client->get_worker_info_list()), IsOk());
  EXPECT_TRUE(cluster().records(testing::kAuthenticate).empty()) << "no new connection";
  EXPECT_EQ(cluster().records("GetWorkerInfoList", "master1").size(), 1u);
}

TEST_F(WorkerManagerTest, NoSaslCallsStillCarryAChannelId) {
  // Turned off before connecting, since the fixture's cluster requires authentication and a NoSasl
  // client makes no Authenticate call.
  cluster().set_require_auth(false);
  auto client = connect(AuthType::NoSasl);
  ASSERT_THAT(run_inside_runtime(client->get_worker_info_list()), IsOk());
  EXPECT_TRUE(cluster().records(testing::kAuthenticate).empty());
  // No login exchange has introduced the channel here, so the id must travel with the call itself.
  EXPECT_EQ(cluster().records("GetWorkerInfoList").at(0).channel_id->size(), 36u);
}

}  // namespace
}  // namespace korvane
