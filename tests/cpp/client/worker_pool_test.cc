// WorkerClientPool: slot keys, rotation, generations, the reconnect variants
// and invalidate against a fake connector (no network); single flight under
// concurrency against the fake cluster (ten acquires make one connection, ten
// callers seeing one expired session make one reconnection), and what a
// worker that refuses the SASL exchange makes of an acquire.

#include "client/worker_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "rpc/transport_error.h"
#include "rt/event.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "testing/support/cluster.h"
#include "testing/support/eventually.h"
#include "testing/support/faults.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using testing::counter;
using testing::run_inside_runtime;
namespace asio = boost::asio;

// Connects instantly to nothing; fails the connects its script names.
class FakeConnector {
 public:
  WorkerClientPool::Connector connector() {
    return [this](std::string addr) -> asio::awaitable<Result<WorkerClient>> {
      std::optional<SdkError> failure;
      rt::Event* gate = nullptr;
      {
        std::lock_guard lk(mu_);
        gate = gate_;
      }
      if (gate != nullptr) co_await gate->wait();
      {
        std::lock_guard lk(mu_);
        ++connects_;
        if (!failures_.empty()) {
          failure = failures_.front();
          failures_.pop_front();
        }
      }
      if (failure) co_return *failure;
      co_return WorkerClient(std::move(addr), nullptr);
    };
  }
  void fail_next(SdkError error) {
    std::lock_guard lk(mu_);
    failures_.push_back(std::move(error));
  }
  // Connects wait for `gate` (nullptr: none).
  void hold(rt::Event* gate) {
    std::lock_guard lk(mu_);
    gate_ = gate;
  }
  int connects() const {
    std::lock_guard lk(mu_);
    return connects_;
  }

 private:
  mutable std::mutex mu_;
  int connects_ = 0;
  std::deque<SdkError> failures_;
  rt::Event* gate_ = nullptr;
};

KorvaneConfig sized(std::uint64_t pool_size) {
  KorvaneConfig c;
  c.worker_pool_size = pool_size;
  return c;
}

std::uint64_t generation_of(Result<WorkerClient> r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return r->generation();
}

TEST(WorkerPoolSlots, KeysRotationAndGenerations) {
  FakeConnector fake;
  auto single = WorkerClientPool::make(sized(0), fake.connector());
  EXPECT_EQ(single->pool_size(), 1u);
  EXPECT_EQ(single->slot_key("h:1", 0), "h:1");
  EXPECT_EQ(single->next_slot("h:1"), 0u);
  EXPECT_EQ(single->next_slot("h:1"), 0u);

  log::CaptureScope capture;
  auto pool = WorkerClientPool::make(sized(3), fake.connector());
  std::vector<std::uint64_t> generations;
  for (int i = 0; i < 5; ++i)
    generations.push_back(generation_of(run_inside_runtime(pool->acquire("w:9"))));
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2, 3, 1, 2}));
  EXPECT_EQ(fake.connects(), 3);
  auto created = capture.find(log::Level::kDebug, "creating new WorkerClient for pool");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2].field("key"), "w:9#2");
  auto reused = capture.find(log::Level::kDebug, "reusing cached WorkerClient");
  ASSERT_EQ(reused.size(), 2u);
  EXPECT_EQ(reused[1].field("key"), "w:9#1");
  EXPECT_EQ(reused[1].field("generation"), "2");
  // Generations count across addresses; a failed connect draws none and
  // leaves the slot empty for the next acquire.
  fake.fail_next(SdkError::authentication_failed("expired"));
  auto failed = run_inside_runtime(pool->acquire("other:1"));
  ASSERT_THAT(failed, ErrorIs(SdkError::Kind::AuthenticationFailed));
  EXPECT_EQ(pool->snapshot()->count("other:1#0"), 0u);
  EXPECT_EQ(generation_of(run_inside_runtime(pool->acquire("other:1"))), 4u);  // slot 1
  EXPECT_EQ(generation_of(run_inside_runtime(pool->acquire("other:1"))), 5u);  // slot 2
  EXPECT_EQ(generation_of(run_inside_runtime(pool->acquire("other:1"))),
            6u);  // slot 0 again, now connected
}

// Acquires every slot of every address once, in turn; the generations drawn.
asio::awaitable<std::vector<std::uint64_t>> acquire_all(std::shared_ptr<WorkerClientPool> pool,
                                                        std::vector<std::string> addresses) {
  std::vector<std::uint64_t> generations;
  for (std::size_t round = 0; round < pool->pool_size(); ++round) {
    for (const std::string& address : addresses) {
      Result<WorkerClient> client = co_await pool->acquire(address);
      generations.push_back(generation_of(std::move(client)));
    }
  }
  co_return generations;
}

// A large cluster fills thousands of slots, each while reads and writes look
// slots up: filling one must not copy every slot the pool already holds.
// These 40,000 slots took minutes so (each fill copied the whole map); now
// they take a fraction of a second.
TEST(WorkerPoolSlots, FillingManySlotsCostsTheSameWhateverThePoolHolds) {
  constexpr std::uint64_t kSlots = 4;
  std::vector<std::string> addresses;
  for (int i = 0; i < 10000; ++i) {
    addresses.push_back(fmt::format("10.{}.{}.1:29999", i / 250, i % 250));
  }
  const std::uint64_t total = addresses.size() * kSlots;
  FakeConnector fake;
  auto pool = WorkerClientPool::make(sized(kSlots), fake.connector());
  const auto started = std::chrono::steady_clock::now();

  std::vector<std::uint64_t> first = run_inside_runtime(acquire_all(pool, addresses));
  EXPECT_EQ(static_cast<std::uint64_t>(fake.connects()), total);
  ASSERT_EQ(first.size(), total);
  EXPECT_EQ(first.front(), 1u);
  EXPECT_EQ(first.back(), total);  // one connection per slot, in turn
  // The second round finds every slot filled, in the same order.
  EXPECT_EQ(run_inside_runtime(acquire_all(pool, addresses)), first);
  EXPECT_EQ(static_cast<std::uint64_t>(fake.connects()), total);
  EXPECT_EQ(pool->snapshot()->size(), total);
  pool->invalidate(addresses[7]);
  EXPECT_EQ(pool->snapshot()->size(), total - kSlots);
  EXPECT_EQ(pool->snapshot()->count(addresses[8] + "#3"), 1u);

  // Well under a second when a fill costs one insertion; the bound only
  // tells a copy of the whole map apart, on any machine or sanitizer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(WorkerPoolSlots, ReconnectVariants) {
  FakeConnector fake;
  auto pool = WorkerClientPool::make(sized(1), fake.connector());
  const std::uint64_t g1 = generation_of(run_inside_runtime(pool->acquire("w:1")));

  struct Case {
    const char* name;
    std::function<Result<WorkerClient>()> act;
    bool reconnects;
  };
  const std::vector<Case> cases = {
      // observed below the slot's generation: someone already replaced it
      {.name = "older generation coalesces",
       .act = [&] { return run_inside_runtime(pool->reconnect_slot("w:1", "w:1", 0)); },
       .reconnects = false},
      {.name = "the slot's own generation reconnects",
       .act =
           [&] {
             return run_inside_runtime(
                 pool->reconnect_stale("w:1", pool->snapshot()->at("w:1").generation()));
           },
       .reconnects = true},
      {.name = "a stale report after the refresh coalesces",
       .act = [&] { return run_inside_runtime(pool->reconnect_stale("w:1", g1)); },
       .reconnects = false},
      {.name = "reconnect always reconnects",
       .act = [&] { return run_inside_runtime(pool->reconnect("w:1")); },
       .reconnects = true},
      {.name = "an empty slot connects, counted as a reconnect",
       .act = [&] { return run_inside_runtime(pool->reconnect_slot("w:2", "w:2", 5)); },
       .reconnects = true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::int64_t total = counter(metric::kWorkerReconnectsTotal);
    const std::int64_t coalesced = counter(metric::kWorkerReconnectsCoalesced);
    const int connects = fake.connects();
    Result<WorkerClient> got = tc.act();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(fake.connects() - connects, tc.reconnects ? 1 : 0);
    EXPECT_EQ(counter(metric::kWorkerReconnectsTotal) - total, tc.reconnects ? 1 : 0);
    EXPECT_EQ(counter(metric::kWorkerReconnectsCoalesced) - coalesced, tc.reconnects ? 0 : 1);
    EXPECT_EQ(pool->snapshot()->at(got->addr()).generation(), got->generation());
  }

  // A reconnect that fails leaves the slot empty: the failed client is not
  // handed out again, the next acquire connects anew.
  fake.fail_next(SdkError::internal("refused"));
  EXPECT_THAT(run_inside_runtime(pool->reconnect("w:1")),
              ErrorIs(SdkError::Kind::Internal, "refused"));
  EXPECT_EQ(pool->snapshot()->count("w:1"), 0u);
  const int connects = fake.connects();
  ASSERT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  EXPECT_EQ(fake.connects() - connects, 1);

  // With several slots, a generation no slot holds (0: a client from
  // outside the pool) falls back to acquire.
  auto multi = WorkerClientPool::make(sized(2), fake.connector());
  ASSERT_THAT(run_inside_runtime(multi->acquire("w:3")), IsOk());
  log::CaptureScope capture;
  auto fallback = run_inside_runtime(multi->reconnect_stale("w:3", 0));
  ASSERT_THAT(fallback, IsOk());
  auto events = capture.find(log::Level::kDebug,
                             "reconnect coalesced — no slot matches stale generation (already "
                             "refreshed)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("observed"), "0");
  EXPECT_EQ(capture.find(log::Level::kDebug, "creating new WorkerClient for pool").size(), 1u);
}

TEST(WorkerPoolSlots, InvalidateDropsSlotsAndLocks) {
  FakeConnector fake;
  auto pool = WorkerClientPool::make(sized(2), fake.connector());
  log::CaptureScope capture;
  pool->invalidate("never:1");
  EXPECT_TRUE(capture.events().empty());

  ASSERT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  ASSERT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  ASSERT_THAT(run_inside_runtime(pool->acquire("w:2")), IsOk());
  WorkerClient kept = *run_inside_runtime(pool->acquire("w:1"));
  capture.clear();
  pool->invalidate("w:1");
  auto removed = capture.find(log::Level::kDebug, "invalidated WorkerClient from pool");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].field("key"), "w:1#0");
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "removed reconnect lock for invalidated worker").size(), 2u);
  EXPECT_EQ(pool->snapshot()->size(), 1u);  // w:2 stays
  EXPECT_EQ(kept.addr(), "w:1");            // clones held outside live on
  // The rotation goes on where it was (slot 1 next), connecting anew.
  const int connects = fake.connects();
  ASSERT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  EXPECT_EQ(fake.connects(), connects + 1);
  EXPECT_EQ(pool->snapshot()->count("w:1#1"), 1u);
}

// A pool size far above the slots in use (configured as "no limit"):
// invalidate and reconnect_stale look at the slots the pool holds, never
// at every possible one (2^64 - 1 keys cannot even be listed). "w:10" is
// no slot of "w:1".
TEST(WorkerPoolSlots, AHugePoolSizeCostsOnlyTheSlotsInUse) {
  FakeConnector fake;
  auto pool = WorkerClientPool::make(sized(UINT64_MAX), fake.connector());
  ASSERT_EQ(pool->pool_size(), SIZE_MAX);
  for (const char* addr : {"w:1", "w:1", "w:10"}) {
    ASSERT_THAT(run_inside_runtime(pool->acquire(addr)), IsOk());
  }
  log::CaptureScope capture;
  pool->invalidate("w:1");
  auto removed = capture.find(log::Level::kDebug, "invalidated WorkerClient from pool");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].field("key"), "w:1#0");
  EXPECT_EQ(removed[1].field("key"), "w:1#1");
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "removed reconnect lock for invalidated worker").size(), 2u);
  EXPECT_EQ(pool->snapshot()->count("w:10#0"), 1u);

  // The rotation goes on at slot 2; a reported generation finds its slot,
  // and one that no slot holds falls back to the next acquire.
  const std::uint64_t stale = generation_of(run_inside_runtime(pool->acquire("w:1")));
  auto replaced = run_inside_runtime(pool->reconnect_stale("w:1", stale));
  ASSERT_THAT(replaced, IsOk());
  EXPECT_EQ(pool->snapshot()->at("w:1#2").generation(), replaced->generation());
  EXPECT_GT(replaced->generation(), stale);
  capture.clear();
  ASSERT_THAT(run_inside_runtime(pool->reconnect_stale("w:1", 0)), IsOk());
  EXPECT_EQ(capture
                .find(log::Level::kDebug,
                      "reconnect coalesced — no slot matches stale generation (already refreshed)")
                .size(),
            1u);
  EXPECT_EQ(pool->snapshot()->count("w:1#3"), 1u);
}

TEST(WorkerPoolSlots, AnAbandonedConnectLeavesTheSlotFree) {
  FakeConnector fake;
  rt::Event never;
  fake.hold(&never);
  auto pool = WorkerClientPool::make(sized(1), fake.connector());
  auto abandoned =
      run_inside_runtime(rt::with_timeout(pool->acquire("w:1"), std::chrono::milliseconds(20)));
  EXPECT_TRUE(abandoned.timed_out());
  EXPECT_FALSE(pool->slot_lock("w:1")->is_locked());
  EXPECT_TRUE(pool->snapshot()->empty());
  fake.hold(nullptr);
  EXPECT_EQ(generation_of(run_inside_runtime(pool->acquire("w:1"))), 1u);
}

// A silent worker is remembered: while the memory lasts, acquires of its
// address fail at once with the remembered error (no connect of their own),
// and one background task keeps connecting to it; the first connect that
// succeeds fills the slot and ends the memory. A connect that runs out of
// time is remembered that way, one that is refused is not, and the memory
// ends once its time-to-live has passed.
TEST(WorkerPoolSilence, ASilentWorkerIsAnsweredFromMemoryUntilItAnswersAgain) {
  FakeConnector fake;
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  auto pool = WorkerClientPool::make(sized(1), fake.connector(),
                                     WorkerPoolOptions{.silence_ttl = std::chrono::seconds(60),
                                                       .clock = [&] { return now.load(); }});
  const SdkError silent = SdkError::from_transport(rpc::TransportError(
      rpc::TransportError::Kind::kTransport, "cannot connect to w:1: timed out", true));
  ASSERT_TRUE(worker_silent(silent));

  // The background connects wait at the gate meanwhile.
  rt::Event gate;
  fake.hold(&gate);
  pool->remember_silent("w:1", silent);
  log::CaptureScope capture;
  for (int i = 0; i < 3; ++i) {
    auto answered = run_inside_runtime(pool->acquire("w:1"));
    ASSERT_THAT(answered, ErrorIs(SdkError::Kind::Transport));
    EXPECT_EQ(answered.error().message(), "worker w:1 has not been answering: " + silent.message());
    EXPECT_TRUE(worker_silent(answered.error()));
  }
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "worker is silent; failing at once instead of connecting")
          .size(),
      3u);
  EXPECT_EQ(fake.connects(), 0);
  // The first background connect meets the worker silent again; a later one
  // gets through.
  fake.fail_next(silent);
  gate.set();
  EXPECT_TRUE(testing::eventually([&] { return fake.connects() >= 1; }));
  EXPECT_TRUE(testing::eventually([&] { return !pool->silence_of("w:1").has_value(); }));
  EXPECT_EQ(fake.connects(), 2);
  EXPECT_EQ(pool->snapshot()->count("w:1"), 1u);
  EXPECT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  EXPECT_EQ(fake.connects(), 2);

  // An operation's connect that ran out of time is remembered; a refused one
  // is cheap to meet again and is not.
  fake.fail_next(silent);
  EXPECT_THAT(run_inside_runtime(pool->acquire("t:1")), ErrorIs(SdkError::Kind::Transport));
  EXPECT_EQ(capture.find(log::Level::kDebug, "worker is silent; connects wait no more for it")
                .back()
                .field("addr"),
            "t:1");
  fake.fail_next(SdkError::from_transport(
      rpc::TransportError(rpc::TransportError::Kind::kTransport, "refused")));
  EXPECT_FALSE(run_inside_runtime(pool->acquire("r:1")).ok());
  EXPECT_FALSE(pool->silence_of("r:1").has_value());

  // The memory's time passes: forgotten, though no connect got through.
  rt::Event closed;
  fake.hold(&closed);
  pool->remember_silent("c:1", worker_silent_error("no answer"));
  EXPECT_TRUE(pool->silence_of("c:1").has_value());
  now.store(now.load() + std::chrono::seconds(61));
  EXPECT_FALSE(pool->silence_of("c:1").has_value());
  closed.set();
}

// --- against the fake cluster ---------------------------------------------

class WorkerPoolClusterTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.require_auth = true;
    return o;
  }

  std::shared_ptr<WorkerClientPool> make_pool() {
    KorvaneConfig c = testing::config_for(cluster());
    c.worker_pool_size = 1;
    return WorkerClientPool::make(c);
  }

  // Runs `n` copies of an operation concurrently on the runtime.
  template <class Make>
  std::vector<Result<WorkerClient>> concurrently(int n, Make make) {
    std::vector<rt::Task<Result<WorkerClient>>> tasks;
    for (int i = 0; i < n; ++i) tasks.push_back(rt::spawn(make()));
    std::vector<Result<WorkerClient>> out;
    for (auto& t : tasks) out.push_back(rt::block_on(t.join()));
    return out;
  }
};

TEST_F(WorkerPoolClusterTest, TenAcquiresMakeOneConnection) {
  auto pool = make_pool();
  const std::string addr = cluster().worker_address(0);
  log::CaptureScope capture;
  auto clients = concurrently(10, [&] { return pool->acquire(addr); });
  for (const auto& c : clients) {
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->generation(), 1u);
    EXPECT_EQ(c->connection(), clients[0]->connection());
  }
  EXPECT_EQ(cluster().records(testing::kAuthenticate).size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "creating new WorkerClient for pool").size(), 1u);
}

// A worker that refuses the SASL exchange fails the acquire with the
// exchange's own gRPC error, which the pool passes on unchanged: it is not an
// expired session (AuthenticationFailed), so callers fail over instead of
// reconnecting to the same refusal. The pool keeps nothing of the attempt.
TEST_F(WorkerPoolClusterTest, ARefusedExchangeFailsTheAcquireWithItsStatus) {
  auto pool = make_pool();
  const std::string addr = cluster().worker_address(0);
  cluster().add_fault(testing::status_fault(testing::kAuthenticate, GrpcStatus::kUnauthenticated));
  auto refused = run_inside_runtime(pool->acquire(addr));
  ASSERT_THAT(refused, ErrorIs(SdkError::Kind::Grpc,
                               ::testing::StartsWith("SASL authentication RPC failed: ")));
  EXPECT_EQ(refused.error().grpc_code(), GrpcStatus::kUnauthenticated);
  EXPECT_TRUE(pool->snapshot()->empty());

  auto next = run_inside_runtime(pool->acquire(addr));
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->generation(), 1u);
}

asio::awaitable<Result<WorkerClient>> read_or_reconnect(std::shared_ptr<WorkerClientPool> pool,
                                                        WorkerClient client, std::int64_t block) {
  auto stream = co_await client.read_block(block, 0, 1, 1);
  if (stream.ok() || !stream.error().is(SdkError::Kind::AuthenticationFailed)) {
    co_return SdkError::internal("expected an authentication failure");
  }
  co_return co_await pool->reconnect_stale(client.addr(), client.generation());
}

TEST_F(WorkerPoolClusterTest, ExpiredSessionSeenByTenCallersReconnectsOnce) {
  auto pool = make_pool();
  const std::string addr = cluster().worker_address(0);
  const std::int64_t block = cluster().put_file("/f", "z", 1 << 20).block_ids(0);
  WorkerClient client = *run_inside_runtime(pool->acquire(addr));
  ASSERT_EQ(cluster().expire_sessions("worker0"), 1u);

  const std::int64_t total = counter(metric::kWorkerReconnectsTotal);
  const std::int64_t coalesced = counter(metric::kWorkerReconnectsCoalesced);
  auto clients = concurrently(10, [&] { return read_or_reconnect(pool, client, block); });
  for (const auto& c : clients) {
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->generation(), 2u);
  }
  EXPECT_EQ(counter(metric::kWorkerReconnectsTotal) - total, 1);
  EXPECT_EQ(counter(metric::kWorkerReconnectsCoalesced) - coalesced, 9);
  EXPECT_EQ(cluster().records(testing::kAuthenticate).size(), 2u);
  auto fresh = run_inside_runtime(clients[0]->read_block(block, 0, 1, 1));
  EXPECT_THAT(fresh, IsOk());
}

}  // namespace
}  // namespace korvane
