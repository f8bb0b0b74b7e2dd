// MasterClientPool: concurrent connect, round robin, and the two-choice pick.

#include "client/master_pool.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/master.h"
#include "client/master_inquire.h"
#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "rt/event.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "testing/support/cluster.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using testing::run_inside_runtime;

class MasterPoolTest : public fake::FakeClusterTest {
 protected:
  // The connected pool, or nullptr (and a test failure) when connecting failed:
  // callers ASSERT on it before using it.
  std::shared_ptr<MasterClientPool> pool(std::uint64_t size, MasterPoolSchedule schedule) {
    KorvaneConfig c = testing::config_for(cluster());
    c.master_pool_size = size;
    c.master_pool_schedule = schedule;
    const auto start = std::chrono::steady_clock::now();
    auto made = run_inside_runtime(MasterClientPool::connect(c, create_master_inquire_client(c)));
    if (!made.ok()) {
      // The time tells a refused or failed attempt (at once) from the connect
      // time-out running out (a stalled machine).
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      ADD_FAILURE() << made.error() << " (after " << ms.count() << " ms)";
      return nullptr;
    }
    return *made;
  }
};

TEST_F(MasterPoolTest, ConnectsEveryClientOnItsOwnChannel) {
  auto p = pool(3, MasterPoolSchedule::RoundRobin);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->size(), 3u);
  auto sessions = cluster().sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_NE(sessions[0].client_id, sessions[1].client_id);
  auto single = pool(0, MasterPoolSchedule::RoundRobin);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->size(), 1u);
}

TEST_F(MasterPoolTest, RoundRobinCyclesInOrder) {
  auto p = pool(3, MasterPoolSchedule::RoundRobin);
  ASSERT_NE(p, nullptr);
  std::vector<MasterClient*> picks;
  for (int i = 0; i < 5; ++i) picks.push_back(p->pick().get());
  const auto& c = p->clients();
  EXPECT_EQ(picks, (std::vector<MasterClient*>{c[0].get(), c[1].get(), c[2].get(), c[0].get(),
                                               c[1].get()}));
}

TEST_F(MasterPoolTest, SingleClientIsReturnedWithoutAnEvent) {
  auto p = pool(1, MasterPoolSchedule::P2c);
  ASSERT_NE(p, nullptr);
  log::CaptureScope capture;
  EXPECT_EQ(p->pick(), p->clients()[0]);
  EXPECT_TRUE(capture.find(log::Level::kDebug, "P2C pick").empty());
}

TEST_F(MasterPoolTest, TwoChoicesPreferTheLessBusyClient) {
  auto p = pool(2, MasterPoolSchedule::P2c);
  ASSERT_NE(p, nullptr);
  fake::Fault hang;
  hang.method = "GetStatus";
  hang.path = "/busy";
  hang.action = fake::Fault::Action::kHang;
  cluster().add_fault(hang);
  auto busy = rt::spawn(p->clients()[0]->get_status("/busy"));
  ASSERT_TRUE(testing::eventually([&] { return p->clients()[0]->in_flight() == 1; }));

  log::CaptureScope capture;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p->pick(), p->clients()[1]);
  for (const auto& e : capture.find(log::Level::kDebug, "P2C pick")) {
    EXPECT_NE(e.field("a_idx"), e.field("b_idx"));
    EXPECT_EQ(e.field("picked"), "1");
    EXPECT_EQ(e.field(e.field("a_idx") == "0" ? "a_inflight" : "b_inflight"), "1");
  }
  busy.abort();
  EXPECT_ANY_THROW(run_inside_runtime(busy.join()));

  // Equal counts: the first drawn index wins.
  capture.clear();
  for (int i = 0; i < 5; ++i) p->pick();
  auto picks = capture.find(log::Level::kDebug, "P2C pick");
  ASSERT_EQ(picks.size(), 5u);
  for (const auto& e : picks) EXPECT_EQ(e.field("picked"), e.field("a_idx"));
}

// Looks up the primary for a pool's connects: the lookup numbered `failing`
// (in arrival order) fails at once, every other one waits until its connect
// is abandoned.
class OneFailsOthersHang final : public MasterInquireClient {
 public:
  explicit OneFailsOthersHang(int failing) : failing_(failing) {}

  boost::asio::awaitable<Result<std::string>> get_primary_address(
      const log::Span* = nullptr) override {
    if (lookups_.fetch_add(1) == failing_) co_return SdkError::internal("no primary");
    struct CountOnExit {
      std::atomic<int>& n;
      ~CountOnExit() { ++n; }
    } count{abandoned_};
    co_await never_.wait();
    co_return SdkError::internal("never set");
  }
  std::vector<std::string> get_master_addresses() const override { return {}; }
  boost::asio::awaitable<void> reset_primary() override { co_return; }

  int abandoned() const { return abandoned_.load(); }

 private:
  const int failing_;
  std::atomic<int> lookups_{0};
  std::atomic<int> abandoned_{0};
  rt::Event never_;
};

// One connect failing fails the pool at once: the connects still under way
// (here hanging, before and after the failing one) are abandoned, not waited
// for.
TEST(MasterPoolConnect, TheFirstFailureEndsTheConnectAndAbandonsTheRest) {
  auto inquire = std::make_shared<OneFailsOthersHang>(1);
  KorvaneConfig c;
  c.master_pool_size = 3;
  auto made = run_inside_runtime(
      rt::with_timeout(MasterClientPool::connect(c, inquire), std::chrono::seconds(30)));
  ASSERT_FALSE(made.timed_out()) << "the connect waited for the hanging connects";
  EXPECT_THAT(*made, ErrorIs(SdkError::Kind::Internal, "no primary"));
  EXPECT_TRUE(testing::eventually([&] { return inquire->abandoned() == 2; }));
}

}  // namespace
}  // namespace korvane
