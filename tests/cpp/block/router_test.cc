// WorkerRouter: ring bytes, fingerprint, local preference, the bounds on
// virtual nodes and the refresh gate.

#include "block/router.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "block/snapshot.h"
#include "client/master_inquire.h"
#include "client/worker_manager.h"
#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "routing_support.h"
#include "rt/task.h"
#include "testing/support/cluster.h"
#include "testing/support/matchers.h"
#include "testing/support/run.h"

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
  testing::run_inside_runtime(
      router->update_workers({worker(10, "a", 1, 1), worker(20, "b", 1, 1)}));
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

// The walk starts at the last point whose hash equals the block's, else at
// the first point above it: every client of the cluster must send a block to
// the same worker.
TEST(Router, ABlockOnAPointStartsAtTheLastPointOfItsHash) {
  const std::int64_t block = 7;
  const std::uint64_t h = block_hash(block);
  auto workers = std::make_shared<const WorkerList>(
      WorkerList{worker(1, "a"), worker(2, "b"), worker(3, "c")});
  struct Case {
    const char* name;
    HashRing ring;
    std::int64_t chosen;
  } cases[] = {
      {"on a point", {{h - 1, 0}, {h, 1}, {h + 1, 2}}, 2},
      {"on two points of its hash", {{h, 0}, {h, 1}, {h + 1, 2}}, 2},
      {"between two points", {{h - 1, 0}, {h + 1, 1}, {h + 2, 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoutingView view{workers, std::make_shared<const HashRing>(c.ring), std::nullopt};
    auto chosen = route_block(view, block, nullptr);
    ASSERT_THAT(chosen, IsOk());
    EXPECT_EQ(chosen->id(), c.chosen);
  }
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
    testing::run_inside_runtime(
        router->update_workers({worker(1, "far1"), worker(2, c.local_host), worker(3, "far3")}));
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
  testing::run_inside_runtime(router->update_workers(
      {worker(1, "far1"), worker(2, std::nullopt, std::nullopt), worker(2, "localhost")}));
  EXPECT_EQ(router->local_worker_id(), 2);
  int to_far = 0;
  for (std::int64_t block = 0; block < 50; ++block)
    to_far += router->select_worker(block)->id() == 1;
  EXPECT_GT(to_far, 0);
  // A local worker without id leaves the state at "none", even with a later
  // match that has one.
  WorkerList no_id = {worker(1, "far1"), worker(9, "::1"), worker(4, "localhost")};
  no_id[1].clear_id();
  testing::run_inside_runtime(router->update_workers(no_id));
  EXPECT_EQ(router->local_worker_id(), std::nullopt);
}

// Whether this host owns the numeric address `numeric` (it can bind it).
bool owned_here(const char* numeric) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(numeric, nullptr, &hints, &found) != 0) return false;
  const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(found);
  return bound;
}

// A documentation address of the family of `candidates` that this host does
// not own (test networks do get used for real, this sandbox's among them).
std::string foreign_address(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (!owned_here(c)) return c;
  }
  return "";
}

// A name that cannot resolve, answered without asking a name server (its
// first label is over 63 bytes), so at once on any machine.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

// The system's address test: an address this host can bind is local; a
// name that does not resolve, an address of another host and a host with a
// NUL inside (whatever comes before it) are not.
TEST(Router, SystemAddressTestAnswersForThisHostOnly) {
  const HostInfo& host = *system_host_info();
  const std::string foreign_v4 = foreign_address({"192.0.2.1", "198.51.100.1", "203.0.113.1"});
  ASSERT_NE(foreign_v4, "") << "this host owns every documentation network";
  struct Case {
    std::string host;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"localhost", true},
      {foreign_v4, false}, {kUnresolvable, false},
      {"", false},         {std::string("127.0.0.1\0.far.example", 22), false},
  };
  for (const Case& c : cases) EXPECT_EQ(host.is_local_address(c.host), c.local) << c.host;

  if (!owned_here("::1")) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(host.is_local_address("::1"));
  EXPECT_TRUE(host.is_local_address("0:0:0:0:0:0:0:1"));
  const std::string foreign_v6 = foreign_address({"2001:db8::1", "3fff::1"});
  ASSERT_NE(foreign_v6, "");
  EXPECT_FALSE(host.is_local_address(foreign_v6));
}

// A host whose address test records the calling thread and, while held,
// waits (at most 20 s) until the test releases it.
class GatedHost final : public HostInfo {
 public:
  explicit GatedHost(std::set<std::string> local) : local_(std::move(local)) {}
  std::optional<std::string> host_name() const override { return std::nullopt; }
  bool is_local_address(const std::string& host) const override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mu_);
    threads_.emplace_back(name);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_; });
    return local_.count(host) > 0;
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (bounded) until the address test has been asked `n` times in all.
  bool wait_for_calls(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return threads_.size() >= n; });
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::set<std::string> local_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> threads_;
  bool held_ = false;
};

TEST(Router, DetectionRunsOnTheBlockingPoolAndSelectionNeverResolves) {
  auto host = std::make_shared<GatedHost>(std::set<std::string>{"10.1.2.3", "10.9.9.9"});
  ManualClock clock;
  auto router = testing::make_router(clock, host);

  // While the first list's detection is held, nothing of it is stored and a
  // selection answers at once from the empty router, asking nothing.
  host->hold();
  rt::Task<void> first =
      rt::spawn(router->update_workers({worker(1, "far1"), worker(2, "10.1.2.3")}));
  ASSERT_TRUE(host->wait_for_calls(1));
  EXPECT_THAT(router->select_worker(7),
              ErrorIs(SdkError::Kind::NoWorkerAvailable, "no workers registered"));
  EXPECT_EQ(host->threads().size(), 1u);
  host->release();
  ASSERT_FALSE(testing::run_inside_runtime(first.join_for(std::chrono::seconds(20))).timed_out());
  EXPECT_EQ(router->local_worker_id(), 2);
  for (std::int64_t block = 0; block < 20; ++block)
    EXPECT_EQ(router->select_worker(block)->id(), 2);

  // A changed list: the previous local worker serves until its detection ends.
  host->hold();
  rt::Task<void> second = rt::spawn(
      router->update_workers({worker(1, "far1"), worker(2, "far2"), worker(3, "10.9.9.9")}));
  ASSERT_TRUE(host->wait_for_calls(3));
  EXPECT_EQ(router->select_worker(7)->id(), 2);
  EXPECT_EQ(router->worker_snapshot().local_worker_id(), 2);
  host->release();
  ASSERT_FALSE(testing::run_inside_runtime(second.join_for(std::chrono::seconds(20))).timed_out());
  EXPECT_EQ(router->select_worker(7)->id(), 3);

  const std::vector<std::string> threads = host->threads();
  EXPECT_EQ(threads.size(), 5u);  // the updates' questions only, none of the selections'

  for (const std::string& t : threads) EXPECT_TRUE(t.starts_with("korvane-blk-")) << t;
}

TEST(Router, UnchangedListOnlyMovesTheRefreshTimeAndEmptyListEmptiesTheRouter) {
  ManualClock clock;
  auto router = testing::make_router(clock);
  testing::run_inside_runtime(router->update_workers({worker(1, "a"), worker(2, "b")}));
  auto ring = router->view().ring;
  WorkerInfo busy = worker(1, "a");
  busy.set_capacity_bytes(1);
  testing::run_inside_runtime(router->update_workers({worker(2, "b"), busy}));
  EXPECT_EQ(router->view().ring, ring);
  EXPECT_EQ((*router->view().workers)[0].id(), 1);  // the stored order stays

  testing::run_inside_runtime(router->update_workers({}));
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
  testing::run_inside_runtime(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 0);  // constructed just now
  clock.advance(std::chrono::seconds(30));
  log::CaptureScope capture;
  testing::run_inside_runtime(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(router->view().workers->size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "worker list refreshed")[0].field("count"), "1");

  clock.advance(std::chrono::seconds(29));
  testing::run_inside_runtime(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 1);
  clock.advance(std::chrono::seconds(1));
  fail = true;
  testing::run_inside_runtime(router->refresh_if_due(fetch));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(capture
                .find(log::Level::kWarn,
                      "worker list refresh failed, keeping stale list: block IO error: boom")
                .size(),
            1u);
  testing::run_inside_runtime(router->refresh_if_due(fetch));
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
