// WorkerRouter: ring bytes, fingerprint, local preference, the bounds on
// virtual nodes and the refresh gate.

#include "block/router.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <map>

#include "client/master_inquire.h"
#include "client/worker_manager.h"
#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "routing_support.h"
#include "rt/block_on.h"
#include "testing/support/cluster.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using testing::FakeHost;
using testing::ManualClock;
using testing::worker;

TEST(RouterBytes, RingKeyAndFingerprintRecordAreTheDocumentedBytes) {
  auto key = ring_point_key(7, 2);
  const std::array<unsigned char, 13> want{7, 0, 0, 0, 0, 0, 0, 0, 0x3A, 2, 0, 0, 0};
  EXPECT_EQ(key, want);

  const unsigned char record[] = {0x07, 0, 0, 0, 0,    0, 0, 0, 0xF3, 0x23, 0,   0,
                                  0x64, 0, 0, 0, 0x02, 0, 0, 0, 0x77, 0x31, 0x00};
  EXPECT_EQ(worker_list_fingerprint({worker(7, "w1")}), XXH3_64bits(record, sizeof record));
  EXPECT_EQ(worker_list_fingerprint({}), 0u);

  const unsigned char block[] = {0x2A, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(block_hash(42), XXH3_64bits(block, sizeof block));
}

TEST(RouterBytes, FingerprintIgnoresOrderAndNonRoutingFieldsButKeepsRawVirtualNodes) {
  WorkerInfo a = worker(1, "h1"), b = worker(2, "h2");
  WorkerInfo a_busy = a;
  a_busy.set_used_bytes(12345);
  a_busy.set_state(3);
  EXPECT_EQ(worker_list_fingerprint({a, b}), worker_list_fingerprint({b, a_busy}));
  // -1 and 0 both make no ring point, yet they are different records.
  EXPECT_NE(worker_list_fingerprint({worker(1, "h", 1, -1)}),
            worker_list_fingerprint({worker(1, "h", 1, 0)}));
}

TEST(RouterBytes, AddressTexts) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::int32_t> port;
    std::string rpc, key;
  } cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1:9203", "unknown:0"},
      {"", 9203, ":9203", ":9203"},
      {"::1", -5, "[::1]:-5", "::1:-5"},
      {"[fe80::1]", 9203, "[fe80::1]:9203", "[fe80::1]:9203"},
      {"Host", 1, "Host:1", "Host:1"},
  };
  for (const Case& c : cases) {
    WorkerNetAddress a;
    if (c.host) a.set_host(*c.host);
    if (c.port) a.set_rpc_port(*c.port);
    EXPECT_EQ(worker_rpc_address(a), c.rpc);
    EXPECT_EQ(worker_key(a), c.key);
  }
}

TEST(Router, RingPointsPerWorkerAreBoundedAndNegativeCountsMakeNone) {
  log::CaptureScope capture;
  HashRing ring = build_ring({worker(1, "a", 1, -7), worker(2, "b", 1, 0), worker(3, "c", 1),
                              worker(4, "d", 1, 2'000'000'000)});
  std::map<std::size_t, int> per_worker;
  for (const RingPoint& p : ring) ++per_worker[p.worker];
  EXPECT_EQ(per_worker, (std::map<std::size_t, int>{{2, 100}, {3, 10000}}));
  EXPECT_TRUE(std::is_sorted(ring.begin(), ring.end(), [](const RingPoint& x, const RingPoint& y) {
    return x.hash < y.hash;
  }));
  auto warns = capture.find(log::Level::kWarn, "virtual_node_num capped");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("worker_id"), "4");
  EXPECT_EQ(warns[0].field("virtual_node_num"), "2000000000");
}

TEST(Router, EmptyRouterAndRingWalkWithWrapAround) {
  ManualClock clock;
  auto router = testing::make_router(clock);
  auto none = router->select_worker(1);
  EXPECT_THAT(none, ErrorIs(SdkError::Kind::NoWorkerAvailable, "no workers registered"));
  EXPECT_EQ(router->local_worker_id(), std::nullopt);

  // One point each: a block hashing past both points wraps to the lower one.
  router->update_workers({worker(10, "a", 1, 1), worker(20, "b", 1, 1)});
  const HashRing ring = build_ring({worker(10, "a", 1, 1), worker(20, "b", 1, 1)});
  const std::int64_t low_id = ring[0].worker == 0 ? 10 : 20;
  const std::int64_t high_id = low_id == 10 ? 20 : 10;
  int checked = 0;
  for (std::int64_t block = 0; block < 2000 && checked < 2; ++block) {
    const std::uint64_t h = block_hash(block);
    auto chosen = router->select_worker(block);
    ASSERT_THAT(chosen, IsOk());
    if (h > ring[1].hash) {
      EXPECT_EQ(chosen->id(), low_id) << block;
      ++checked;
    } else if (h > ring[0].hash) {
      EXPECT_EQ(chosen->id(), high_id) << block;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);
}

TEST(Router, LocalWorkerIsPreferredWhileItHasAnAddress) {
  struct Case {
    const char* what;
    std::shared_ptr<FakeHost> host;
    std::string local_host;
  } cases[] = {
      {"fixed name", std::make_shared<FakeHost>(), "localhost"},
      {"host name", std::make_shared<FakeHost>("node7.example.org"), "node7.example.org"},
      {"short host name", std::make_shared<FakeHost>("node7.example.org"), "node7"},
      {"bindable address",
       std::make_shared<FakeHost>(std::nullopt, std::set<std::string>{"10.1.2.3"}), "10.1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    auto router = testing::make_router(clock, c.host);
    log::CaptureScope capture;
    router->update_workers({worker(1, "far1"), worker(2, c.local_host), worker(3, "far3")});
    EXPECT_EQ(router->local_worker_id(), 2);
    auto detected = capture.find(log::Level::kDebug, "detected local worker");
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].field("host"), c.local_host);
    for (std::int64_t block = 0; block < 50; ++block)
      EXPECT_EQ(router->select_worker(block)->id(), 2);
  }

  // The first record with the local id decides: without an address the ring
  // routes, also to other workers.
  ManualClock clock;
  auto router = testing::make_router(clock);
  router->update_workers(
      {worker(1, "far1"), worker(2, std::nullopt, std::nullopt), worker(2, "localhost")});
  EXPECT_EQ(router->local_worker_id(), 2);
  int to_far = 0;
  for (std::int64_t block = 0; block < 50; ++block)
    to_far += router->select_worker(block)->id() == 1;
  EXPECT_GT(to_far, 0);
  // A local worker without id leaves the state at "none", even with a later
  // match that has one.
  WorkerList no_id = {worker(1, "far1"), worker(9, "::1"), worker(4, "localhost")};
  no_id[1].clear_id();
  router->update_workers(no_id);
  EXPECT_EQ(router->local_worker_id(), std::nullopt);
}

TEST(Router, UnchangedListOnlyMovesTheRefreshTimeAndEmptyListEmptiesTheRouter) {
  ManualClock clock;
  auto router = testing::make_router(clock);
  router->update_workers({worker(1, "a"), worker(2, "b")});
  auto ring = router->view().ring;
  WorkerInfo busy = worker(1, "a");
  busy.set_capacity_bytes(1);
  router->update_workers({worker(2, "b"), busy});
  EXPECT_EQ(router->view().ring, ring);
  EXPECT_EQ((*router->view().workers)[0].id(), 1);  // the stored order stays

  router->update_workers({});
  EXPECT_TRUE(router->view().workers->empty());
  EXPECT_EQ(router->select_worker(1).error().message(), "no workers registered");
}

TEST(Router, RefreshFetchesAtMostOncePerIntervalAndKeepsTheListOnFailure) {
  ManualClock clock;
  auto router = testing::make_router(clock);
  int fetches = 0;
  bool fail = false;
  WorkerRouter::WorkerListFetch fetch = [&]() -> boost::asio::awaitable<Result<WorkerList>> {
    ++fetches;
    if (fail) co_return SdkError::block_io("boom");
    co_return WorkerList{worker(1, "a")};
  };
  rt::block_on(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 0);  // constructed just now
  clock.advance(std::chrono::seconds(30));
  log::CaptureScope capture;
  rt::block_on(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(router->view().workers->size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "worker list refreshed")[0].field("count"), "1");

  clock.advance(std::chrono::seconds(29));
  rt::block_on(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 1);
  clock.advance(std::chrono::seconds(1));
  fail = true;
  rt::block_on(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(capture
                .find(log::Level::kWarn,
                      "worker list refresh failed, keeping stale list: block IO error: boom")
                .size(),
            1u);
  rt::block_on(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(router->view().workers->size(), 1u);
}

class RouterRefreshTest : public fake::FakeClusterTest {
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.workers = 2;
    return o;
  }
};

TEST_F(RouterRefreshTest, RefreshTakesTheWorkerManagersListAndFindsTheLocalWorker) {
  KorvaneConfig config = testing::config_for(cluster());
  auto client = testing::run_inside_runtime(
      WorkerManagerClient::connect(config, create_master_inquire_client(config)));
  ASSERT_THAT(client, IsOk());
  ManualClock clock;
  auto router = testing::make_router(clock);
  clock.advance(std::chrono::seconds(30));
  testing::run_inside_runtime(router->refresh_if_due(**client));
  EXPECT_EQ(router->view().workers->size(), 2u);
  EXPECT_EQ(router->local_worker_id(), 1);  // both advertise 127.0.0.1: the first wins
  EXPECT_EQ(cluster().records("GetWorkerInfoList").size(), 1u);
  testing::run_inside_runtime(router->refresh_if_due(**client));
  EXPECT_EQ(cluster().records("GetWorkerInfoList").size(), 1u);
}

}  // namespace
}  // namespace korvane
