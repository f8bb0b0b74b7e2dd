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
#include <vector>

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
#include "testing/support/sockets.h"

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
  auto kept = run_inside_runtime(pool->acquire("w:1"));
  ASSERT_THAT(kept, IsOk());
  capture.clear();
  pool->invalidate("w:1");
  auto removed = capture.find(log::Level::kDebug, "invalidated WorkerClient from pool");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].field("key"), "w:1#0");
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "removed reconnect lock for invalidated worker").size(), 2u);
  EXPECT_EQ(pool->snapshot()->size(), 1u);  // w:2 stays
  EXPECT_EQ(kept->addr(), "w:1");           // clones held outside live on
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

// What the probes of silent workers use, owned by them (the pool's probes
// may outlive a test's stack frame until they notice their end): connects
// and questions wait at gates the test opens and answer as scripted, and the
// waits between probes are recorded and pass at a gate instead of a timer
// (closed, it parks every probe in its wait). A question waits at the gate
// that was current when it was asked, so a test can hold one question and
// let a later one through. A probe connector that tells of its knock
// (harness_connect with `answered`) has the knock answered at its own gate
// first.
struct ProbeHarness {
  std::mutex mu;
  std::deque<SdkError> connect_failures;  // then: connected
  std::deque<Result<void>> answers;       // then: answered
  std::vector<std::chrono::nanoseconds> waits;
  std::string questions;            // 'r' and 'w', in the order asked
  bool break_next_connect = false;  // the next connect throws
  int connects = 0;
  int knocks = 0;  // answered
  int asks = 0;
  int inside = 0;  // connects and questions under way
  // How long each knock tells it waited for its answer.
  std::atomic<std::chrono::nanoseconds> knock_waited{std::chrono::seconds(5)};
  std::shared_ptr<rt::Event> knock_gate = std::make_shared<rt::Event>();
  std::shared_ptr<rt::Event> connect_gate = std::make_shared<rt::Event>();
  std::shared_ptr<rt::Event> ask_gate = std::make_shared<rt::Event>();
  std::shared_ptr<rt::Event> sleep_gate = std::make_shared<rt::Event>();
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};

  ProbeHarness() {
    knock_gate->set();
    connect_gate->set();
    ask_gate->set();
    sleep_gate->set();
  }
  // Replaces a gate, closed.
  std::shared_ptr<rt::Event> close(std::shared_ptr<rt::Event> ProbeHarness::*gate) {
    std::lock_guard lk(mu);
    this->*gate = std::make_shared<rt::Event>();
    return this->*gate;
  }
  // Replaces a gate, open.
  void open(std::shared_ptr<rt::Event> ProbeHarness::*gate) { close(gate)->set(); }
  int count(const int& n) {
    std::lock_guard lk(mu);
    return n;
  }
  void advance(std::chrono::nanoseconds by) {
    now.store(now.load() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(by));
  }
};

// Counts a connect or question under way, however it ends (an abort too).
struct Inside {
  explicit Inside(ProbeHarness& h) : h(h) {
    std::lock_guard lk(h.mu);
    ++h.inside;
  }
  ~Inside() {
    std::lock_guard lk(h.mu);
    --h.inside;
  }
  ProbeHarness& h;
};

asio::awaitable<Result<WorkerClient>> harness_connect(
    std::shared_ptr<ProbeHarness> h, std::string addr,
    std::function<void(std::chrono::nanoseconds)> answered = {}) {
  Inside inside(*h);
  std::shared_ptr<rt::Event> gate;
  if (answered) {
    {
      std::lock_guard lk(h->mu);
      gate = h->knock_gate;
    }
    co_await gate->wait();
    answered(h->knock_waited.load());
    std::lock_guard lk(h->mu);
    ++h->knocks;
  }
  {
    std::lock_guard lk(h->mu);
    gate = h->connect_gate;
  }
  co_await gate->wait();
  std::lock_guard lk(h->mu);
  ++h->connects;
  if (std::exchange(h->break_next_connect, false)) throw std::runtime_error("the probe broke");
  if (!h->connect_failures.empty()) {
    SdkError failure = h->connect_failures.front();
    h->connect_failures.pop_front();
    co_return failure;
  }
  co_return WorkerClient(std::move(addr), nullptr);
}

asio::awaitable<Result<void>> harness_ask(std::shared_ptr<ProbeHarness> h, char question) {
  Inside inside(*h);
  std::shared_ptr<rt::Event> gate;
  {
    std::lock_guard lk(h->mu);
    ++h->asks;
    h->questions += question;
    gate = h->ask_gate;
  }
  co_await gate->wait();
  std::lock_guard lk(h->mu);
  if (h->answers.empty()) co_return Result<void>();
  Result<void> answer = h->answers.front();
  h->answers.pop_front();
  co_return answer;
}

asio::awaitable<void> harness_sleep(std::shared_ptr<ProbeHarness> h, std::chrono::nanoseconds d) {
  std::shared_ptr<rt::Event> gate;
  {
    std::lock_guard lk(h->mu);
    h->waits.push_back(d);
    gate = h->sleep_gate;
  }
  co_await gate->wait();
}

WorkerPoolOptions probe_options(const std::shared_ptr<ProbeHarness>& h,
                                std::chrono::nanoseconds hear_bound = std::chrono::seconds(60)) {
  return WorkerPoolOptions{.silence_ttl = std::chrono::seconds(60),
                           .clock = [h] { return h->now.load(); },
                           .probe_backoff_first = std::chrono::milliseconds(100),
                           .probe_backoff_max = std::chrono::milliseconds(400),
                           .ask = [h](const WorkerClient&) { return harness_ask(h, 'r'); },
                           .sleep = [h](std::chrono::nanoseconds d) { return harness_sleep(h, d); },
                           .ask_writes = [h](const WorkerClient&) { return harness_ask(h, 'w'); },
                           .probe_connector = {},
                           .hear_read_bound = hear_bound,
                           .hear_write_bound = hear_bound,
                           .fresh_attempt = std::chrono::seconds(1),
                           .trial_wait = std::chrono::seconds(120)};
}

// A probe connector that tells of its knock, answered at the knock gate.
WorkerPoolOptions::ProbeConnector knocking_connector(const std::shared_ptr<ProbeHarness>& h) {
  return [h](std::string addr, std::function<void(std::chrono::nanoseconds)> answered) {
    return harness_connect(h, std::move(addr), std::move(answered));
  };
}

std::shared_ptr<WorkerClientPool> probed_pool(const std::shared_ptr<ProbeHarness>& h,
                                              WorkerPoolOptions options, std::size_t size = 1) {
  return WorkerClientPool::make(
      sized(size), [h](std::string addr) { return harness_connect(h, std::move(addr)); },
      std::move(options));
}

std::shared_ptr<WorkerClientPool> probed_pool(
    const std::shared_ptr<ProbeHarness>& h,
    std::chrono::nanoseconds hear_bound = std::chrono::seconds(60)) {
  return probed_pool(h, probe_options(h, hear_bound));
}

SdkError timed_out_connect(std::string_view addr) {
  return SdkError::from_transport(rpc::TransportError(
      rpc::TransportError::Kind::kTransport, fmt::format("cannot connect to {}: timed out", addr),
      rpc::TransportError::Verdict::kSilent));
}

SdkError refused_connect() {
  return SdkError::from_transport(
      rpc::TransportError(rpc::TransportError::Kind::kTransport, "refused"));
}

// A connect that failed on this side (no descriptor left).
SdkError failed_here() {
  return SdkError::from_transport(rpc::TransportError(rpc::TransportError::Kind::kTransport,
                                                      "cannot connect to w:1: Too many open files",
                                                      rpc::TransportError::Verdict::kNone));
}

SdkError lost_connection() {
  return SdkError::from_status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"));
}

std::vector<std::chrono::nanoseconds> waits_of(ProbeHarness& h) {
  std::lock_guard lk(h.mu);
  return h.waits;
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// A silent worker is remembered: while the memory lasts, acquires of its
// address fail at once with the remembered error (no connect of their own),
// recalled, its kind kept. Its probe connects at once, then asks after its
// wait; a connect that succeeds while the question meets silence does not
// end the memory (a hung service completes connects), the connection is kept
// for the next question, and the first answer fills the slot and ends the
// memory.
TEST(WorkerPoolSilence, TheMemoryEndsOnlyWhenTheWorkerAnswersAQuestion) {
  auto h = std::make_shared<ProbeHarness>();
  h->close(&ProbeHarness::ask_gate);  // held
  h->answers.push_back(worker_silent_error("worker w:1 did not answer within 3000ms"));
  auto pool = probed_pool(h);
  const SdkError silent = timed_out_connect("w:1");
  ASSERT_TRUE(worker_silent(silent));
  ASSERT_FALSE(silent.is_recalled());

  log::CaptureScope capture;
  pool->remember_silent("w:1", silent);
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kRead));
  for (int i = 0; i < 3; ++i) {
    auto answered = run_inside_runtime(pool->acquire("w:1"));
    ASSERT_THAT(answered, ErrorIs(SdkError::Kind::Transport));
    EXPECT_EQ(answered.error().message(), "worker w:1 has not been answering: " + silent.message());
    EXPECT_TRUE(worker_silent(answered.error()));
    EXPECT_TRUE(answered.error().is_recalled());
  }
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "worker is silent; failing at once instead of connecting")
          .size(),
      3u);
  EXPECT_TRUE(capture.find(log::Level::kDebug, "creating new WorkerClient for pool").empty());

  // Connected, the question pending: still remembered.
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->asks) == 1; }));
  EXPECT_EQ(h->count(h->connects), 1);
  EXPECT_TRUE(pool->silence_of("w:1").has_value());
  EXPECT_TRUE(pool->snapshot()->empty());

  // The first question meets silence; the second, on the same connection,
  // is answered.
  h->ask_gate->set();
  // The event follows the end of the memory.
  ASSERT_TRUE(testing::eventually(
      [&] { return !capture.find(log::Level::kDebug, "silent worker answered again").empty(); }));
  EXPECT_FALSE(pool->silence_of("w:1").has_value());
  EXPECT_EQ(h->count(h->asks), 2);
  EXPECT_EQ(h->count(h->connects), 1);
  EXPECT_EQ(waits_of(*h),
            (std::vector<std::chrono::nanoseconds>{milliseconds(100), milliseconds(200)}));
  EXPECT_EQ(capture.find(log::Level::kDebug, "silent worker answered again").size(), 1u);
  EXPECT_FALSE(pool->silent("w:1", WorkerDirection::kRead));
  EXPECT_EQ(pool->snapshot()->count("w:1"), 1u);
  EXPECT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  EXPECT_EQ(h->count(h->connects), 1);
  EXPECT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
}

// What ends a memory or keeps it: the waits between questions double up to
// their cap; a refused probe connect ends the memory and fills nothing; an
// operation's connect that runs out of time is remembered, a refused one is
// not and ends a memory; a lost connection is made again, the memory
// standing; and the memory's own answer brought back never starts one.
TEST(WorkerPoolSilence, WhatEndsOrRenewsTheMemory) {
  auto h = std::make_shared<ProbeHarness>();
  for (int i = 0; i < 4; ++i) h->answers.push_back(worker_silent_error("no answer"));
  auto pool = probed_pool(h);
  pool->remember_silent("b:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return !pool->silence_of("b:1").has_value(); }));
  EXPECT_EQ(waits_of(*h), (std::vector<std::chrono::nanoseconds>{
                              milliseconds(100), milliseconds(200), milliseconds(400),
                              milliseconds(400), milliseconds(400)}));

  // A probe whose connect is refused.
  {
    std::lock_guard lk(h->mu);
    h->connect_failures.push_back(refused_connect());
  }
  pool->remember_silent("r:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return !pool->silence_of("r:1").has_value(); }));
  EXPECT_EQ(pool->snapshot()->count("r:1"), 0u);
  ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));

  // A question whose connection goes away: the next goes on a new one.
  {
    std::lock_guard lk(h->mu);
    h->answers = {lost_connection()};
  }
  const int before = h->count(h->connects);
  pool->remember_silent("l:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return !pool->silence_of("l:1").has_value(); }));
  EXPECT_EQ(h->count(h->connects), before + 2);
  ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));

  // From here on probes stay parked in their first wait, connected: the
  // connects that follow are the operations' own. One that runs out of time
  // is remembered; a refused one ends the memory.
  h->close(&ProbeHarness::sleep_gate);
  {
    std::lock_guard lk(h->mu);
    h->connect_failures.push_back(timed_out_connect("t:1"));
  }
  log::CaptureScope capture;
  const int connects = h->count(h->connects);
  EXPECT_THAT(run_inside_runtime(pool->acquire("t:1")), ErrorIs(SdkError::Kind::Transport));
  EXPECT_TRUE(pool->silence_of("t:1").has_value());
  EXPECT_EQ(capture.find(log::Level::kDebug, "worker is silent; connects wait no more for it")
                .back()
                .field("addr"),
            "t:1");
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->connects) == connects + 2; }));
  {
    std::lock_guard lk(h->mu);
    h->connect_failures.push_back(refused_connect());
  }
  EXPECT_FALSE(run_inside_runtime(pool->reconnect("t:1")).ok());
  EXPECT_FALSE(pool->silence_of("t:1").has_value());

  // The memory's own answer brought back never starts a memory.
  pool->remember_silent("c:1", worker_silent_error("no answer"));
  auto recalled = run_inside_runtime(pool->acquire("c:1"));
  ASSERT_FALSE(recalled.ok());
  ASSERT_TRUE(recalled.error().is_recalled());
  pool->remember_silent("n:1",
                        recalled.error().with_message("block 7: " + recalled.error().message()));
  EXPECT_FALSE(pool->silence_of("n:1").has_value());
  run_inside_runtime(pool->close());
}

// The probe is the one authority on a memory: while it runs, the memory
// stands however long the worker stays silent, as long as operations still
// ask about the worker; an operation bringing back the memory's own answer
// renews nothing. A probe that ends by an error of its own lets go of the
// address; an operation that asks now starts a new one. Without a probe
// (after close(), or once nobody has asked about the worker for several
// time-to-lives) the memory ends with its time-to-live.
TEST(WorkerPoolSilence, TheProbeIsTheOneAuthority) {
  auto h = std::make_shared<ProbeHarness>();
  h->close(&ProbeHarness::sleep_gate);  // probes park in their waits
  {
    std::lock_guard lk(h->mu);
    h->break_next_connect = true;
  }
  auto pool = probed_pool(h);
  const auto t0 = h->now.load();
  pool->remember_silent("c:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
  auto recalled = run_inside_runtime(pool->acquire("c:1"));
  ASSERT_TRUE(!recalled.ok() && recalled.error().is_recalled());
  // Without a probe the recalled answer renews nothing.
  h->advance(seconds(50));
  pool->remember_silent("c:1", recalled.error());

  // An operation with nowhere else to go starts a probe; the worker answers
  // it, and the operation goes on.
  h->open(&ProbeHarness::sleep_gate);
  EXPECT_THAT(run_inside_runtime(pool->hear_now("c:1", WorkerDirection::kRead)), IsOk());
  EXPECT_FALSE(pool->silence_of("c:1").has_value());
  ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));

  // A fresh silence starts a probe, which keeps the memory however long the
  // worker stays silent while operations ask about it.
  std::shared_ptr<rt::Event> parked = h->close(&ProbeHarness::sleep_gate);
  pool->remember_silent("c:1", worker_silent_error("no answer"));
  EXPECT_EQ(pool->probe_count(), 1u);
  for (int i = 0; i < 10; ++i) {
    h->advance(seconds(60));
    EXPECT_TRUE(pool->silent("c:1", WorkerDirection::kRead));
  }
  // Nobody asks for three time-to-lives: the probe ends at its next step,
  // and the memory with its time-to-live.
  h->advance(seconds(181));
  parked->set();
  ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
  EXPECT_FALSE(pool->silence_of("c:1").has_value());

  pool->remember_silent("d:1", worker_silent_error("no answer"));
  run_inside_runtime(pool->close());
  // Closed: nobody asks, and the memory is past its time-to-live.
  h->advance(seconds(61));
  EXPECT_FALSE(pool->silence_of("d:1").has_value());
  pool->remember_silent("d:1", worker_silent_error("no answer"));
  EXPECT_TRUE(pool->silence_of("d:1").has_value());
  EXPECT_EQ(pool->probe_count(), 0u);
  EXPECT_FALSE(run_inside_runtime(pool->hear_now("d:1", WorkerDirection::kRead)).ok());
  EXPECT_EQ(pool->probe_count(), 0u);
  h->advance(seconds(61));
  EXPECT_FALSE(pool->silence_of("d:1").has_value());
  (void)t0;
}

// An operation that asks now asks now. With no connection yet, the probe's
// pending connect is what a worker that answers at all answers first: the
// operation waits for it while it is fresh, and fails from memory at once
// once it is not (no connect of its own is queued). With a connection, the
// probe's question under way may be stuck where a new one would be
// answered: the operation asks anew.
TEST(WorkerPoolSilence, AnOperationThatAsksNowAsksNow) {
  auto h = std::make_shared<ProbeHarness>();
  WorkerPoolOptions options = probe_options(h);
  options.fresh_attempt = milliseconds(200);
  auto pool = probed_pool(h, options);

  // The probe's connect, held: fresh, then stale.
  std::shared_ptr<rt::Event> connect = h->close(&ProbeHarness::connect_gate);
  pool->remember_silent("w:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->inside) == 1; }));
  const auto started = std::chrono::steady_clock::now();
  auto unheard = run_inside_runtime(pool->hear_now("w:1", WorkerDirection::kRead));
  ASSERT_FALSE(unheard.ok());
  EXPECT_TRUE(unheard.error().is_recalled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(30));  // not the 60 s bound
  EXPECT_FALSE(run_inside_runtime(pool->hear_now("w:1", WorkerDirection::kRead)).ok());
  EXPECT_EQ(h->count(h->connects), 0);
  EXPECT_EQ(h->count(h->inside), 1);  // the probe's one connect, still pending

  connect->set();
  run_inside_runtime(pool->close());

  // Connected, the probe's question just begun and stuck: however fresh, it
  // may have gone to a service that answers new calls only, so the
  // operation's own question is asked, and answered.
  auto g = std::make_shared<ProbeHarness>();
  options = probe_options(g);
  options.fresh_attempt = seconds(60);
  auto asked = probed_pool(g, options);
  std::shared_ptr<rt::Event> stuck = g->close(&ProbeHarness::ask_gate);
  {
    std::lock_guard lk(g->mu);
    g->answers = {worker_silent_error("never comes")};
  }
  asked->remember_silent("w:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return g->count(g->asks) == 1; }));
  g->open(&ProbeHarness::ask_gate);
  {
    std::lock_guard lk(g->mu);
    g->answers.clear();
  }
  EXPECT_THAT(run_inside_runtime(asked->hear_now("w:1", WorkerDirection::kRead)), IsOk());
  EXPECT_EQ(g->count(g->asks), 2);
  EXPECT_FALSE(asked->silence_of("w:1").has_value());
  stuck->set();
  EXPECT_TRUE(testing::eventually([&] { return asked->probe_count() == 0; }));
}

// The worker that answered the probe's knock runs: an operation asking now
// waits for the rest of that connect (a slow login exchange) up to its own
// bound, however short fresh_attempt (here none at all), and stops waiting
// as soon as that connect fails or the pool closes. Before the knock's
// answer it fails from memory once fresh_attempt has passed.
TEST(WorkerPoolSilence, AnAnsweredKnockCountsForAnOperationAskingNow) {
  auto h = std::make_shared<ProbeHarness>();
  WorkerPoolOptions options = probe_options(h);
  options.fresh_attempt = std::chrono::nanoseconds::zero();
  options.probe_connector = knocking_connector(h);
  auto pool = probed_pool(h, options);
  std::shared_ptr<rt::Event> knock = h->close(&ProbeHarness::knock_gate);
  std::shared_ptr<rt::Event> connect = h->close(&ProbeHarness::connect_gate);
  pool->remember_silent("w:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->inside) == 1; }));
  auto unheard = run_inside_runtime(pool->hear_now("w:1", WorkerDirection::kRead));
  ASSERT_FALSE(unheard.ok());
  EXPECT_TRUE(unheard.error().is_recalled());

  knock->set();
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->knocks) == 1; }));
  rt::Task<Result<void>> asking = rt::spawn(pool->hear_now("w:1", WorkerDirection::kRead));
  // Still waiting (a bound on how long the test looks, not on the code).
  EXPECT_TRUE(rt::block_on(asking.join_for(milliseconds(100))).timed_out());
  connect->set();
  auto heard = rt::block_on(asking.join_for(seconds(30)));
  ASSERT_FALSE(heard.timed_out());
  EXPECT_THAT(*heard, IsOk());
  EXPECT_EQ(h->count(h->connects), 1);

  // The knock answered, the connect then meets silence: the operation fails
  // then, long before its 60 s bound, while the probe's next knock waits.
  connect = h->close(&ProbeHarness::connect_gate);
  pool->remember_silent("f:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->knocks) == 2; }));
  asking = rt::spawn(pool->hear_now("f:1", WorkerDirection::kRead));
  EXPECT_TRUE(rt::block_on(asking.join_for(milliseconds(100))).timed_out());
  h->close(&ProbeHarness::knock_gate);
  {
    std::lock_guard lk(h->mu);
    h->connect_failures.push_back(timed_out_connect("f:1"));
  }
  connect->set();
  auto failed = rt::block_on(asking.join_for(seconds(30)));
  ASSERT_FALSE(failed.timed_out());
  ASSERT_FALSE((*failed).ok());
  EXPECT_TRUE((*failed).error().is_recalled());

  run_inside_runtime(pool->close());

  // Closed while an operation waits for the rest of that connect: the
  // operation ends then with the memory's answer, not at its bound.
  auto g = std::make_shared<ProbeHarness>();
  options = probe_options(g);
  options.fresh_attempt = std::chrono::nanoseconds::zero();
  options.probe_connector = knocking_connector(g);
  auto closing = probed_pool(g, options);
  g->close(&ProbeHarness::connect_gate);  // never opened
  closing->remember_silent("c:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return g->count(g->knocks) == 1; }));
  asking = rt::spawn(closing->hear_now("c:1", WorkerDirection::kRead));
  EXPECT_TRUE(rt::block_on(asking.join_for(milliseconds(100))).timed_out());
  run_inside_runtime(closing->close());
  auto closed = rt::block_on(asking.join_for(seconds(30)));
  ASSERT_FALSE(closed.timed_out());
  ASSERT_FALSE((*closed).ok());
  EXPECT_TRUE((*closed).error().is_recalled());
  EXPECT_EQ(g->count(g->inside), 0);
}

// A transport answers its knock at once even while the worker's login or
// calls hang. Once a connect after an answered knock has met silence, a knock
// answered at once no longer lets an operation asking now wait for the rest
// of the connect: it fails from memory after fresh_attempt while that
// connect is still pending. A knock that had to wait for its answer (the
// transport did not answer before) counts again.
TEST(WorkerPoolSilence, AKnockAnsweredAtOnceIsNoThawOnceAConnectAfterOneMetSilence) {
  auto h = std::make_shared<ProbeHarness>();
  h->knock_waited = std::chrono::nanoseconds::zero();
  WorkerPoolOptions options = probe_options(h);
  options.probe_connector = knocking_connector(h);
  auto pool = probed_pool(h, options);
  std::shared_ptr<rt::Event> knock;
  const auto next_connect_meets_silence = [&](std::shared_ptr<rt::Event> pending) {
    knock = h->close(&ProbeHarness::knock_gate);  // the connect after it is held at its knock
    {
      std::lock_guard lk(h->mu);
      h->connect_failures.push_back(timed_out_connect("s:1"));
    }
    pending->set();
  };
  const auto ask_now = [&] { return rt::spawn(pool->hear_now("s:1", WorkerDirection::kRead)); };
  const auto fails_from_memory = [&](rt::Task<Result<void>>& asking) {
    auto done = rt::block_on(asking.join_for(seconds(30)));
    return !done.timed_out() && !(*done).ok() && (*done).error().is_recalled();
  };

  std::shared_ptr<rt::Event> connect = h->close(&ProbeHarness::connect_gate);
  pool->remember_silent("s:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->knocks) == 1; }));
  // Nothing misled yet: the answered knock counts.
  rt::Task<Result<void>> asking = ask_now();
  EXPECT_TRUE(rt::block_on(asking.join_for(milliseconds(100))).timed_out());
  next_connect_meets_silence(connect);
  EXPECT_TRUE(fails_from_memory(asking));

  // The next knock is answered at once: the operation does not wait for the
  // connect, which is still pending when it fails.
  connect = h->close(&ProbeHarness::connect_gate);
  knock->set();
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->knocks) == 2; }));
  asking = ask_now();
  EXPECT_TRUE(fails_from_memory(asking));
  EXPECT_EQ(h->count(h->inside), 1);

  // A knock that waited for its answer shows a transport that runs again.
  next_connect_meets_silence(connect);
  connect = h->close(&ProbeHarness::connect_gate);
  h->knock_waited = seconds(5);
  knock->set();
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->knocks) == 3; }));
  asking = ask_now();
  EXPECT_TRUE(rt::block_on(asking.join_for(milliseconds(100))).timed_out());
  connect->set();
  auto heard = rt::block_on(asking.join_for(seconds(30)));
  ASSERT_FALSE(heard.timed_out());
  EXPECT_THAT(*heard, IsOk());
  run_inside_runtime(pool->close());
}

// A connect that failed on this side (no descriptor, no local port) says
// nothing of the worker: an operation's neither starts a memory nor ends
// one, and the probe's leaves the memory standing and tries again.
TEST(WorkerPoolSilence, AFailureOnThisSideSaysNothing) {
  auto h = std::make_shared<ProbeHarness>();
  std::shared_ptr<rt::Event> ask = h->close(&ProbeHarness::ask_gate);  // held at the question
  auto pool = probed_pool(h);
  {
    std::lock_guard lk(h->mu);
    h->connect_failures = {failed_here(), failed_here()};
  }
  pool->remember_silent("p:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->asks) == 1; }));
  EXPECT_EQ(h->count(h->connects), 3);
  EXPECT_TRUE(pool->silent("p:1", WorkerDirection::kRead));
  ask->set();
  ASSERT_TRUE(testing::eventually([&] { return !pool->silent("p:1", WorkerDirection::kRead); }));

  // An operation's connect, beside a memory of writes (reads still connect),
  // once the memory's probe has made its own connect and parked.
  h->close(&ProbeHarness::sleep_gate);
  const int connects = h->count(h->connects);
  pool->remember_silent("o:1", worker_silent_error("no flush"), WorkerDirection::kWrite);
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->connects) == connects + 1; }));
  for (const char* addr : {"n:1", "o:1"}) {
    {
      std::lock_guard lk(h->mu);
      h->connect_failures.push_back(failed_here());
    }
    EXPECT_FALSE(run_inside_runtime(pool->acquire(addr)).ok()) << addr;
  }
  EXPECT_FALSE(pool->silent("n:1", WorkerDirection::kRead));
  EXPECT_TRUE(pool->silent("o:1", WorkerDirection::kWrite));
  h->open(&ProbeHarness::sleep_gate);
  run_inside_runtime(pool->close());
}

// The client a probe heard from goes to the slot the address's next acquire
// takes: an operation that waited for the answer uses it without a connect
// of its own.
TEST(WorkerPoolSilence, TheHeardClientIsWhereTheNextAcquireLooks) {
  auto h = std::make_shared<ProbeHarness>();
  auto pool = probed_pool(h, probe_options(h), 4);
  for (int i = 0; i < 2; ++i) ASSERT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  pool->invalidate("w:1");
  h->close(&ProbeHarness::sleep_gate);
  pool->remember_silent("w:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->connects) == 3; }));
  EXPECT_THAT(run_inside_runtime(pool->hear_now("w:1", WorkerDirection::kRead)), IsOk());
  const auto client = run_inside_runtime(pool->acquire("w:1"));
  ASSERT_THAT(client, IsOk());
  EXPECT_EQ(h->count(h->connects), 3);
  h->open(&ProbeHarness::sleep_gate);
  run_inside_runtime(pool->close());
}

// Reads and writes are judged apart. A write silence keeps only writes away
// (connects and reads go on); a read silence is the whole worker's, asked
// first. A write question answered does not end a write silence: it lets one
// new stream in at a time as a trial, while the others still go around; a
// real acknowledged flush ends it, and a failed trial is a relapse, the next
// trial waiting four times as long. A worker mute on the write question that
// answers the read question gets its trial too.
TEST(WorkerPoolSilence, AWriteSilenceEndsOnlyOnEvidenceFromWrites) {
  auto h = std::make_shared<ProbeHarness>();
  auto pool = probed_pool(h);
  pool->remember_silent("w:1", worker_silent_error("no flush acknowledgement"),
                        WorkerDirection::kWrite);
  EXPECT_FALSE(pool->silent("w:1", WorkerDirection::kRead));
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  EXPECT_THAT(run_inside_runtime(pool->acquire("w:1")), IsOk());
  // The write question waits for the trial's turn, then is answered: the
  // trial opens and the probe ends, the silence standing.
  ASSERT_TRUE(testing::eventually([&] { return pool->write_trial_waiting(); }));
  ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
  EXPECT_EQ(waits_of(*h).back(), seconds(120));
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  {
    std::optional<WriteTrial> trial = pool->take_write_trial("w:1");
    ASSERT_TRUE(trial.has_value());
    EXPECT_FALSE(pool->take_write_trial("w:1").has_value());  // one at a time
    EXPECT_FALSE(pool->write_trial_waiting());
  }  // dropped without a verdict: the next stream may try
  std::optional<WriteTrial> trial = pool->take_write_trial("w:1");
  ASSERT_TRUE(trial.has_value());
  std::shared_ptr<rt::Event> parked = h->close(&ProbeHarness::sleep_gate);
  trial->failed();
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  EXPECT_FALSE(pool->write_trial_waiting());
  parked->set();
  ASSERT_TRUE(testing::eventually([&] { return pool->write_trial_waiting(); }));
  EXPECT_EQ(waits_of(*h).back(), seconds(480));
  pool->writes_acknowledged("w:1");
  EXPECT_FALSE(pool->silent("w:1", WorkerDirection::kWrite));
  EXPECT_FALSE(pool->write_trial_waiting());
  {
    std::lock_guard lk(h->mu);
    EXPECT_EQ(h->questions, "ww");
    h->questions.clear();
  }

  // Mute on writes, answering reads: a trial all the same. And a write
  // silence that comes while the trial is open fails it.
  {
    std::lock_guard lk(h->mu);
    h->answers = {worker_silent_error("no answer")};
  }
  pool->remember_silent("m:1", worker_silent_error("no answer"), WorkerDirection::kWrite);
  ASSERT_TRUE(testing::eventually([&] { return pool->write_trial_waiting(); }));
  {
    std::lock_guard lk(h->mu);
    EXPECT_EQ(h->questions, "wr");
    h->questions.clear();
  }
  parked = h->close(&ProbeHarness::sleep_gate);
  pool->remember_silent("m:1", worker_silent_error("still no flush"), WorkerDirection::kWrite);
  EXPECT_FALSE(pool->write_trial_waiting());
  EXPECT_TRUE(pool->silent("m:1", WorkerDirection::kWrite));

  // Both directions, the probe parked in its waits: an operation that must
  // read the worker has it asked at once; its read answer lets connects go
  // on, writes still waiting for their trial.
  pool->remember_silent("b:1", worker_silent_error("no answer"), WorkerDirection::kRead);
  pool->remember_silent("b:1", worker_silent_error("no answer"), WorkerDirection::kWrite);
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->inside) == 0; }));
  ASSERT_FALSE(run_inside_runtime(pool->acquire("b:1")).ok());
  EXPECT_THAT(run_inside_runtime(pool->hear_now("b:1", WorkerDirection::kRead)), IsOk());
  EXPECT_THAT(run_inside_runtime(pool->acquire("b:1")), IsOk());
  EXPECT_TRUE(pool->silent("b:1", WorkerDirection::kWrite));
  // An operation with no other worker to write to hears it now: its trial
  // lets the operation in.
  EXPECT_THAT(run_inside_runtime(pool->hear_now("b:1", WorkerDirection::kWrite)), IsOk());
  EXPECT_TRUE(pool->write_trial_waiting());
  parked->set();
  run_inside_runtime(pool->close());
}

// The probe's wait before asking `addr`'s write question, once the worker
// has been remembered silent for writes and its trial opened.
std::chrono::nanoseconds trial_opened_after(ProbeHarness& h, WorkerClientPool& pool,
                                            const std::string& addr) {
  pool.remember_silent(addr, worker_silent_error("no flush acknowledgement"),
                       WorkerDirection::kWrite);
  EXPECT_TRUE(
      testing::eventually([&] { return pool.write_trial_waiting() && pool.probe_count() == 0; }));
  return waits_of(h).back();
}

// A pool whose memories live 2 s without a keeper, and whose first trial
// waits 2 s.
std::shared_ptr<WorkerClientPool> short_lived_pool(const std::shared_ptr<ProbeHarness>& h) {
  WorkerPoolOptions options = probe_options(h);
  options.silence_ttl = seconds(2);
  options.trial_wait = seconds(2);
  return probed_pool(h, options);
}

// A trial stands until its stream gives the verdict, whenever that comes
// (the memory sets it no time): while a stream holds it the memory stands
// past any time-to-live, and its failure leaves the worker silent for
// writes, the next trial waiting four times as long. An open trial nobody
// takes stands while operations ask about the worker, and ends
// kUnneededTtls time-to-lives after the last. Failed trials count past the
// memory's end, whatever the quiet time, until a flush is acknowledged.
TEST(WorkerPoolSilence, AWriteTrialOwnsItsMemory) {
  auto h = std::make_shared<ProbeHarness>();
  auto pool = short_lived_pool(h);
  EXPECT_EQ(trial_opened_after(*h, *pool, "w:1"), seconds(2));

  std::optional<WriteTrial> trial = pool->take_write_trial("w:1");
  ASSERT_TRUE(trial.has_value());
  h->advance(seconds(10));  // nobody asks meanwhile
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  std::shared_ptr<rt::Event> parked = h->close(&ProbeHarness::sleep_gate);
  trial->failed();
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  EXPECT_FALSE(pool->write_trial_waiting());
  EXPECT_TRUE(testing::eventually([&] { return waits_of(*h).back() == seconds(8); }));

  // Nobody asks for three time-to-lives: the probe ends, and the memory.
  h->advance(seconds(7));
  parked->set();
  ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
  EXPECT_FALSE(pool->silent("w:1", WorkerDirection::kWrite));
  h->advance(seconds(20));
  EXPECT_EQ(trial_opened_after(*h, *pool, "w:1"), seconds(8));

  for (int i = 0; i < 10; ++i) {
    h->advance(seconds(2));
    EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  }
  EXPECT_TRUE(pool->write_trial_waiting());
  h->advance(seconds(6));
  EXPECT_FALSE(pool->silent("w:1", WorkerDirection::kWrite));
  EXPECT_FALSE(pool->write_trial_waiting());

  EXPECT_EQ(trial_opened_after(*h, *pool, "w:1"), seconds(8));
  pool->writes_acknowledged("w:1");
  EXPECT_FALSE(pool->silent("w:1", WorkerDirection::kWrite));
  h->advance(seconds(20));
  EXPECT_EQ(trial_opened_after(*h, *pool, "w:1"), seconds(2));
  run_inside_runtime(pool->close());
}

// A held trial against the other actors. A fresh write silence fails it at
// once, and the stream's own failure afterwards counts no second one. After
// close() the memory stands while a stream holds the trial; failed then, it
// starts no probe and ends with its time-to-live.
TEST(WorkerPoolSilence, AHeldTrialMeetsAFreshSilenceAndClose) {
  auto h = std::make_shared<ProbeHarness>();
  auto pool = short_lived_pool(h);
  trial_opened_after(*h, *pool, "w:1");
  std::optional<WriteTrial> first = pool->take_write_trial("w:1");
  ASSERT_TRUE(first.has_value());
  std::shared_ptr<rt::Event> connect = h->close(&ProbeHarness::connect_gate);
  pool->remember_silent("w:1", worker_silent_error("another stream's flush"),
                        WorkerDirection::kWrite);
  first->failed();
  connect->set();
  ASSERT_TRUE(testing::eventually([&] { return pool->write_trial_waiting(); }));
  EXPECT_EQ(waits_of(*h).back(), seconds(8));

  std::optional<WriteTrial> second = pool->take_write_trial("w:1");
  ASSERT_TRUE(second.has_value());
  run_inside_runtime(pool->close());
  h->advance(seconds(10));
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  second->failed();
  EXPECT_EQ(pool->probe_count(), 0u);
  h->advance(seconds(1));
  EXPECT_TRUE(pool->silent("w:1", WorkerDirection::kWrite));
  h->advance(seconds(1));
  EXPECT_FALSE(pool->silent("w:1", WorkerDirection::kWrite));
}

// An operation asking now hurries the probe, never a write trial's turn:
// here it asked about reads while the probe's connect was pending, and the
// read question was answered at once; the write question still waits for
// the trial's turn.
TEST(WorkerPoolSilence, AnOperationInAHurryDoesNotHurryATrialsTurn) {
  auto h = std::make_shared<ProbeHarness>();
  WorkerPoolOptions options = probe_options(h);
  options.probe_backoff_first = std::chrono::nanoseconds::zero();
  options.fresh_attempt = std::chrono::nanoseconds::zero();
  auto pool = probed_pool(h, options);
  std::shared_ptr<rt::Event> connect = h->close(&ProbeHarness::connect_gate);
  pool->remember_silent("w:1", worker_silent_error("no answer"), WorkerDirection::kWrite);
  pool->remember_silent("w:1", worker_silent_error("no answer"), WorkerDirection::kRead);
  EXPECT_FALSE(run_inside_runtime(pool->hear_now("w:1", WorkerDirection::kRead)).ok());
  connect->set();
  ASSERT_TRUE(testing::eventually([&] { return pool->write_trial_waiting(); }));
  EXPECT_EQ(waits_of(*h), std::vector<std::chrono::nanoseconds>{seconds(120)});
  {
    std::lock_guard lk(h->mu);
    EXPECT_EQ(h->questions, "rw");
  }
  run_inside_runtime(pool->close());
}

// A trial is not offered while the worker is silent for reads too: its
// stream would fail at the connect, before any write was tried. Once reads
// answer, it is offered again, its address among those whose trial waits.
TEST(WorkerPoolSilence, NoTrialWhileReadsAreSilent) {
  auto h = std::make_shared<ProbeHarness>();
  auto pool = probed_pool(h);
  trial_opened_after(*h, *pool, "w:1");
  EXPECT_EQ(pool->write_trials_waiting(), std::vector<std::string>{"w:1"});
  std::shared_ptr<rt::Event> parked = h->close(&ProbeHarness::sleep_gate);
  pool->remember_silent("w:1", worker_silent_error("no answer"), WorkerDirection::kRead);
  EXPECT_FALSE(pool->write_trial_waiting());
  EXPECT_TRUE(pool->write_trials_waiting().empty());
  EXPECT_FALSE(pool->take_write_trial("w:1").has_value());
  EXPECT_THAT(run_inside_runtime(pool->hear_now("w:1", WorkerDirection::kRead)), IsOk());
  EXPECT_EQ(pool->write_trials_waiting(), std::vector<std::string>{"w:1"});
  EXPECT_TRUE(pool->take_write_trial("w:1").has_value());
  parked->set();
  run_inside_runtime(pool->close());
}

// A refused connect is evidence that the worker's process is gone: its
// failed trials, and the relapses they added, are forgotten with its memory
// (or after it, when they were kept past its end), and the end is no relapse
// for the next memory. A worker started again whose writes hang again gets
// its first trial after the first trial wait, as one never remembered.
TEST(WorkerPoolSilence, ARefusedConnectForgetsFailedTrials) {
  auto h = std::make_shared<ProbeHarness>();
  auto pool = short_lived_pool(h);
  const auto refused_once = [&](const std::string& addr) {
    {
      std::lock_guard lk(h->mu);
      h->connect_failures.push_back(refused_connect());
    }
    EXPECT_FALSE(run_inside_runtime(pool->acquire(addr)).ok());
  };
  const auto fail_a_trial = [&](const std::string& addr) {
    std::optional<WriteTrial> trial = pool->take_write_trial(addr);
    ASSERT_TRUE(trial.has_value());
    trial->failed();
  };
  for (const bool memory_ended_first : {false, true}) {
    SCOPED_TRACE(memory_ended_first ? "kept past the memory" : "in the memory");
    const std::string addr = memory_ended_first ? "k:1" : "m:1";
    EXPECT_EQ(trial_opened_after(*h, *pool, addr), seconds(2));
    fail_a_trial(addr);
    ASSERT_TRUE(testing::eventually([&] { return pool->write_trial_waiting(); }));
    EXPECT_EQ(waits_of(*h).back(), seconds(8));
    fail_a_trial(addr);
    ASSERT_TRUE(testing::eventually([&] { return pool->write_trial_waiting(); }));
    EXPECT_EQ(waits_of(*h).back(), seconds(32));
    if (memory_ended_first) {
      // Nobody asks for three time-to-lives: the memory ends, its failures
      // kept.
      h->advance(seconds(7));
      EXPECT_FALSE(pool->silent(addr, WorkerDirection::kWrite));
      ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
    }
    refused_once(addr);
    EXPECT_FALSE(pool->silent(addr, WorkerDirection::kWrite));
    ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
    {
      std::lock_guard lk(h->mu);
      h->waits.clear();
    }
    EXPECT_EQ(trial_opened_after(*h, *pool, addr), seconds(2));
    EXPECT_EQ(waits_of(*h).front(), seconds(2));  // no trust wait beyond the trial's
    pool->writes_acknowledged(addr);
  }
  // The first wait of the memory after one that a refusal ended: no relapse
  // (after one that the worker's answer ended, it waits four times as long).
  for (const bool refused : {true, false}) {
    const std::string addr = refused ? "r:1" : "a:1";
    if (refused) {
      std::lock_guard lk(h->mu);
      h->connect_failures.push_back(refused_connect());
    }
    pool->remember_silent(addr, worker_silent_error("no answer"));
    ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
    EXPECT_FALSE(pool->silent(addr, WorkerDirection::kRead));
    {
      std::lock_guard lk(h->mu);
      h->waits.clear();
    }
    pool->remember_silent(addr, worker_silent_error("no answer"));
    ASSERT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
    EXPECT_EQ(waits_of(*h).front(), refused ? milliseconds(100) : milliseconds(400));
  }
  run_inside_runtime(pool->close());
}

// A worker remembered again soon after it was forgotten waits longer before
// its probe first asks (four times per relapse); each quiet time-to-live
// takes one relapse back.
TEST(WorkerPoolSilence, ARelapseWaitsLongerBeforeItIsTrusted) {
  auto h = std::make_shared<ProbeHarness>();
  auto pool = probed_pool(h);
  const auto first_wait_of_next_memory = [&] {
    pool->remember_silent("a:1", worker_silent_error("no answer"));
    EXPECT_TRUE(testing::eventually([&] { return pool->probe_count() == 0; }));
    std::lock_guard lk(h->mu);
    const auto wait = h->waits.front();
    h->waits.clear();
    return wait;
  };
  EXPECT_EQ(first_wait_of_next_memory(), milliseconds(100));
  EXPECT_EQ(first_wait_of_next_memory(), milliseconds(400));
  EXPECT_EQ(first_wait_of_next_memory(), milliseconds(1600));
  h->advance(seconds(61));
  EXPECT_EQ(first_wait_of_next_memory(), milliseconds(400));
  h->advance(seconds(200));
  EXPECT_EQ(first_wait_of_next_memory(), milliseconds(100));
}

// Probes live and die with their pool: close() ends them and waits for
// their end, after which a silence is still remembered but starts no probe;
// and a pool whose last holder lets go goes at once (its probes never hold
// it), its probes aborted in whatever they were waiting for.
TEST(WorkerPoolSilence, ProbesEndWithTheirPool) {
  auto h = std::make_shared<ProbeHarness>();
  h->close(&ProbeHarness::connect_gate);  // never opened
  auto pool = probed_pool(h);
  pool->remember_silent("a:1", worker_silent_error("no answer"));
  pool->remember_silent("b:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return h->count(h->inside) == 2; }));
  EXPECT_EQ(pool->probe_count(), 2u);
  // Two callers at once: each returns only once the probes have ended.
  rt::Task<void> first = rt::spawn(pool->close());
  rt::Task<void> second = rt::spawn(pool->close());
  ASSERT_FALSE(rt::block_on(second.join_for(std::chrono::minutes(1))).timed_out());
  EXPECT_EQ(h->count(h->inside), 0);
  EXPECT_EQ(pool->probe_count(), 0u);
  ASSERT_FALSE(rt::block_on(first.join_for(std::chrono::minutes(1))).timed_out());
  pool->remember_silent("c:1", worker_silent_error("no answer"));
  EXPECT_TRUE(pool->silence_of("c:1").has_value());
  EXPECT_EQ(pool->probe_count(), 0u);
  EXPECT_EQ(h->count(h->connects), 0);

  auto g = std::make_shared<ProbeHarness>();
  g->close(&ProbeHarness::connect_gate);
  auto dropped = probed_pool(g);
  dropped->remember_silent("a:1", worker_silent_error("no answer"));
  dropped->remember_silent("b:1", worker_silent_error("no answer"));
  ASSERT_TRUE(testing::eventually([&] { return g->count(g->inside) == 2; }));
  std::weak_ptr<WorkerClientPool> weak = dropped;
  dropped.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(testing::eventually([&] { return g->count(g->inside) == 0; }));
  EXPECT_EQ(g->count(g->connects), 0);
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
    for (auto& t : tasks) out.push_back(run_inside_runtime(t.join()));
    return out;
  }
};

// What ends a memory is what the worker said: a worker that answers its
// questions with INTERNAL (its own status, sent at once) is heard, and
// used again; one whose questions meet UNAVAILABLE, the way gRPC words a
// connection that went away, stays remembered. Real reads work throughout:
// only the questions meet the status.
TEST_F(WorkerPoolClusterTest, AWorkersOwnStatusEndsTheMemoryALostConnectionDoesNot) {
  const std::string addr = cluster().worker_address(0);
  const auto questions = [&] {
    std::size_t n = 0;
    for (const fake::CallRecord& r : cluster().records("ReadBlock")) {
      pb::block::ReadRequest q;
      if (!r.requests.empty() && q.ParseFromString(r.requests.front()) && q.block_id() < 0) ++n;
    }
    return n;
  };
  struct Case {
    int code;
    bool heard;
  };
  for (const Case& tc :
       {Case{GrpcStatus::kInternal, true}, Case{GrpcStatus::kUnavailable, false}}) {
    SCOPED_TRACE(tc.code);
    cluster().clear_faults();
    cluster().clear_records();
    cluster().add_fault(testing::only_questions(testing::status_fault("ReadBlock", tc.code, -1)));
    auto pool = make_pool();
    pool->remember_silent(addr, worker_silent_error("worker did not answer in time"));
    ASSERT_TRUE(testing::eventually([&] { return questions() >= (tc.heard ? 1u : 2u); }));
    if (tc.heard) {
      EXPECT_TRUE(testing::eventually([&] { return !pool->silent(addr, WorkerDirection::kRead); }));
    } else {
      EXPECT_TRUE(pool->silent(addr, WorkerDirection::kRead));
    }
    run_inside_runtime(pool->close());
  }
  cluster().clear_faults();
}

// A pool closed while its probe waits at a frozen worker leaves no socket
// there: the probe's patient connect is a knock on a connection of its own,
// which the close cuts, so a worker that thaws later finds nothing of a
// client long gone.
class FrozenWorkerPoolTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.freezable_workers = true;
    return o;
  }
};

TEST_F(FrozenWorkerPoolTest, CloseLeavesNoSocketAtAFrozenWorker) {
  const std::string addr = cluster().worker_address(0);
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  KorvaneConfig c = testing::config_for(cluster());
  c.worker_pool_size = 1;
  cluster().freeze("worker0");
  for (int round = 0; round < 3; ++round) {
    auto pool = WorkerClientPool::make(c.clone());
    pool->remember_silent(addr, worker_silent_error("worker did not answer in time"));
    ASSERT_TRUE(testing::eventually([&] { return testing::sockets_to_port(port) == 1; }))
        << "the probe did not knock";
    run_inside_runtime(pool->close());
    EXPECT_EQ(testing::sockets_to_port(port), 0);
  }
  cluster().thaw("worker0");
  EXPECT_TRUE(testing::eventually([&] { return cluster().wait_idle(std::chrono::seconds(1)); }));
  EXPECT_EQ(testing::sockets_to_port(port), 0);
}

// A worker behind a black hole (no SYN answered: a host powered off) stays
// remembered while its probe's knocks end by the kernel's time-out (after
// one SYN retry here, about 3 s): the worker said nothing, it did not
// refuse.
TEST_F(FrozenWorkerPoolTest, AKnockTheKernelTimesOutKeepsTheMemory) {
  const std::string addr = cluster().worker_address(0);
  KorvaneConfig c = testing::config_for(cluster());
  c.worker_pool_size = 1;
  auto knocks = std::make_shared<std::atomic<int>>(0);
  WorkerPoolOptions options;
  options.probe_connector = [config = std::make_shared<const KorvaneConfig>(c.clone()), knocks](
                                std::string to,
                                std::function<void(std::chrono::nanoseconds)> answered) {
    return WorkerClient::connect_patiently(std::move(to), config->clone(), std::move(answered),
                                           {.syn_retries = 1, .on_knock = [knocks] { ++*knocks; }});
  };
  auto pool = WorkerClientPool::make(c.clone(), std::move(options));
  cluster().black_hole("worker0");
  pool->remember_silent(addr, worker_silent_error("worker did not answer in time"));
  EXPECT_TRUE(testing::eventually([&] { return knocks->load() >= 2; }, std::chrono::seconds(30)))
      << "the probe did not knock again";
  EXPECT_TRUE(pool->silent(addr, WorkerDirection::kRead));
  run_inside_runtime(pool->close());
  cluster().thaw("worker0");
}

// A black hole that ends is heard within seconds, however long it lasted:
// the probe's knocks send their SYNs at most 2 s apart (one retry each, the
// kernel giving up at 3 s, a fresh knock then), not on the kernel's own
// schedule, whose SYNs grow to a minute apart.
TEST_F(FrozenWorkerPoolTest, AHealedBlackHoleIsHeardWithinSeconds) {
  const std::string addr = cluster().worker_address(0);
  KorvaneConfig c = testing::config_for(cluster());
  c.worker_pool_size = 1;
  struct Knocks {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> began;
    std::size_t count() {
      std::lock_guard lk(mu);
      return began.size();
    }
  };
  auto knocks = std::make_shared<Knocks>();
  WorkerPoolOptions options;
  options.probe_connector = [config = std::make_shared<const KorvaneConfig>(c.clone()), knocks](
                                std::string to,
                                std::function<void(std::chrono::nanoseconds)> answered) {
    rpc::KnockOptions knock;  // the probe's own SYN schedule
    knock.on_knock = [knocks] {
      std::lock_guard lk(knocks->mu);
      knocks->began.push_back(std::chrono::steady_clock::now());
    };
    return WorkerClient::connect_patiently(std::move(to), config->clone(), std::move(answered),
                                           std::move(knock));
  };
  auto pool = WorkerClientPool::make(c.clone(), std::move(options));
  cluster().black_hole("worker0");
  pool->remember_silent(addr, worker_silent_error("worker did not answer in time"));
  ASSERT_TRUE(testing::eventually([&] { return knocks->count() >= 3; }, seconds(30)))
      << "the probe's knocks waited for the kernel's own schedule";
  cluster().thaw("worker0");
  EXPECT_TRUE(
      testing::eventually([&] { return !pool->silent(addr, WorkerDirection::kRead); }, seconds(8)))
      << "the healed worker was not heard";
  {
    std::lock_guard lk(knocks->mu);
    for (std::size_t i = 1; i < knocks->began.size(); ++i) {
      EXPECT_LT(knocks->began[i] - knocks->began[i - 1], seconds(5)) << "knock " << i;
    }
  }
  run_inside_runtime(pool->close());
}

// A worker thawed with a slow login exchange: an operation that asks now
// once the probe's knock was answered waits for the rest of that connect
// within its own bound (4 s), rather than failing from memory after
// fresh_attempt (1 s), which the exchange (1.5 s) outlasts. Five rounds, each
// with a new pool.
TEST_F(FrozenWorkerPoolTest, AnOperationAtTheThawUsesTheKnocksAnswer) {
  const std::string addr = cluster().worker_address(0);
  KorvaneConfig c = testing::config_for(cluster());
  c.worker_pool_size = 1;
  c.read_stall_timeout = std::chrono::seconds(4);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    cluster().clear_records();
    cluster().freeze("worker0");
    auto pool = WorkerClientPool::make(c.clone());
    pool->remember_silent(addr, worker_silent_error("worker did not answer in time"));
    ASSERT_TRUE(testing::eventually([&] { return cluster().queued_connections("worker0") == 1; }))
        << "the probe did not knock";
    fake::Fault slow_login = testing::delay_fault(testing::kAuthenticate, milliseconds(1500));
    slow_login.server = "worker0";
    cluster().add_fault(slow_login);
    cluster().thaw("worker0");
    // The knock answered: the probe's login exchange has begun.
    ASSERT_TRUE(testing::eventually(
        [&] { return !cluster().records(testing::kAuthenticate, "worker0").empty(); }));
    EXPECT_THAT(run_inside_runtime(pool->hear_now(addr, WorkerDirection::kRead)), IsOk());
    EXPECT_FALSE(pool->silent(addr, WorkerDirection::kRead));
    run_inside_runtime(pool->close());
    cluster().clear_faults();
  }
}

// The only worker, its transport running but its login hung. The operation
// that found it silent waited its connect bound. The probe's knock is
// answered at once: at most one more operation asking now waits for the
// rest of a connect (the probe's, which then meets silence), and the others
// fail from memory after fresh_attempt (1 s), not after the 4 s bound.
TEST_F(WorkerPoolClusterTest, AHungLoginCostsOneBoundNotOnePerOperation) {
  constexpr auto kBound = seconds(4);
  const std::string addr = cluster().worker_address(0);
  KorvaneConfig c = testing::config_for(cluster());
  c.worker_pool_size = 1;
  c.read_stall_timeout = kBound;
  c.write_stall_timeout = kBound;
  fake::Fault hung = testing::fault(testing::kAuthenticate, fake::Fault::Action::kNoHead,
                                    GrpcStatus::kUnavailable, -1);
  hung.server = "worker0";
  cluster().add_fault(hung);
  auto pool = WorkerClientPool::make(c.clone());
  auto found = run_inside_runtime(pool->acquire_for(addr, WorkerDirection::kRead));
  ASSERT_FALSE(found.ok());
  ASSERT_TRUE(worker_silent(found.error())) << found.error();

  int asked = 0;
  int waited = 0;
  for (const auto until = std::chrono::steady_clock::now() + kBound * 5 / 2;
       std::chrono::steady_clock::now() < until; ++asked) {
    const auto began = std::chrono::steady_clock::now();
    auto answer = run_inside_runtime(pool->acquire_for(addr, WorkerDirection::kRead));
    EXPECT_FALSE(answer.ok());
    if (std::chrono::steady_clock::now() - began > kBound / 2) ++waited;
  }
  EXPECT_GE(asked, 3);
  EXPECT_LE(waited, 1) << "of " << asked;
  run_inside_runtime(pool->close());
  cluster().clear_faults();
}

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
  auto acquired = run_inside_runtime(pool->acquire(addr));
  ASSERT_THAT(acquired, IsOk());
  WorkerClient client = *acquired;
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
