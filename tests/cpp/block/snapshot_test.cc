// WorkerSnapshot: failures of one operation, their expiry on the injected
// clock, and the walk over eligible workers.

#include "block/snapshot.h"

#include <gtest/gtest.h>

#include "routing_support.h"
#include "testing/support/matchers.h"
#include "testing/support/run.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using testing::ManualClock;
using testing::worker;

// The clock must be declared before the router, whose initializer uses it. The router starts
// without workers; each test supplies its own list and then takes snapshots.
class SnapshotTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<WorkerRouter> router = testing::make_router(clock);

  // A block that the ring gives to some worker other than `id`.
  std::int64_t block_not_on(const WorkerSnapshot& s, std::int64_t id) {
    // Asks the snapshot as it stands, failures included. A healthy local worker takes every block,
    // so when `id` is the local worker it must be marked failed first; otherwise the search runs
    // to its end and reports a failure.
    for (std::int64_t b = 0; b < 100000; ++b) {
      if (s.select_worker_for_block(b)->id() != id) return b;
    }
    ADD_FAILURE() << "every block goes to worker " << id;
    return 0;
  }
};

TEST_F(SnapshotTest, FailedWorkerIsSkippedForSixtySecondsByThisSnapshotOnly) {
  testing::run_inside_runtime(
      router->update_workers({worker(1, "a"), worker(2, "b"), worker(3, "c")}));
  WorkerSnapshot s = router->worker_snapshot();
  const std::int64_t block = 77;
  WorkerInfo first = *s.select_worker_for_block(block);
  s.mark_worker_failed(first.address());
  s.mark_worker_failed(first.address());  // one record, time restarted
  EXPECT_EQ(s.failed_count(), 1u);
  EXPECT_NE(s.select_worker_for_block(block)->id(), first.id());
  // Failures belong to the snapshot, not to the router: a fresh snapshot still picks the worker
  // that `s` now avoids.
  EXPECT_EQ(router->worker_snapshot().select_worker_for_block(block)->id(), first.id());

  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(s.is_worker_failed(first.address()));
  EXPECT_NE(s.select_worker_for_block(block)->id(), first.id());
  // Completes 60 seconds since the second mark. The record ends at exactly that age, having still
  // held at 59.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(s.is_worker_failed(first.address()));
  EXPECT_EQ(s.select_worker_for_block(block)->id(), first.id());
  EXPECT_EQ(s.failed_count(), 0u);  // swept by the selection
}

TEST_F(SnapshotTest, LocalWorkerFailedGoesToTheRingAndAllFailedStillRoutes) {
  testing::run_inside_runtime(
      router->update_workers({worker(1, "a"), worker(2, "localhost"), worker(3, "c")}));
  WorkerSnapshot before_detection = testing::make_router(clock)->worker_snapshot();
  EXPECT_EQ(before_detection.local_worker_id(), std::nullopt);

  WorkerSnapshot s = router->worker_snapshot();
  ASSERT_EQ(s.local_worker_id(), 2);
  // Worker 2 is on localhost, so it is preferred to the ring for any block while it is healthy.
  for (std::int64_t b = 0; b < 20; ++b) EXPECT_EQ(s.select_worker_for_block(b)->id(), 2);
  s.mark_worker_failed(s.workers()[1].address());
  const std::int64_t block = block_not_on(s, 2);
  EXPECT_NE(s.select_worker_for_block(block)->id(), 2);
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(s.select_worker_for_block(block)->id(), 2);

  // Every worker failed: the block's ring worker anyway.
  WorkerSnapshot no_local(RoutingView{router->view().workers, router->view().ring, std::nullopt},
                          std::chrono::seconds(60), clock.fn());
  // With no local worker and each one failed, selection has nobody left to prefer. It must still
  // return a worker, the same one that `healthy`, an unmarked snapshot of the same view, chooses.
  for (const WorkerInfo& w : no_local.workers()) no_local.mark_worker_failed(w.address());
  auto chosen = no_local.select_worker_for_block(block);
  ASSERT_THAT(chosen, IsOk());
  WorkerSnapshot healthy(RoutingView{router->view().workers, router->view().ring, std::nullopt},
                         std::chrono::seconds(60), clock.fn());
  EXPECT_EQ(chosen->id(), healthy.select_worker_for_block(block)->id());
}

TEST_F(SnapshotTest, FirstUnfailedWorkerWalksTheListAndKeysAreAddressRecords) {
  testing::run_inside_runtime(
      router->update_workers({worker(1, "::1", 9203), worker(2, "::1:9203", std::nullopt),
                              worker(3, std::nullopt, std::nullopt)}));
  WorkerSnapshot s = router->worker_snapshot();
  // Joined as text, host "::1" with port 9203 and host "::1:9203" without a port look alike.
  // Marking the second must not mark the first, so failure records have to keep host and port
  // apart.
  s.mark_worker_failed(s.workers()[1].address());
  // The cursor carries the position between calls. Worker 1 is returned first; the next call
  // passes over 2 and 3, finds the end of the list and leaves the cursor at 3.
  std::size_t cursor = 0;
  std::vector<std::int64_t> ids;
  while (auto w = s.first_unfailed_worker(cursor)) ids.push_back(w->id());
  EXPECT_EQ(ids, std::vector<std::int64_t>{1});  // 2 failed, 3 without an address
  EXPECT_EQ(cursor, 3u);

  // Workers without host and port share one record.
  WorkerNetAddress none, port_only;
  port_only.set_host("unknown");
  port_only.set_rpc_port(0);
  // An address with nothing set is recorded as host "unknown" and port 0, so marking it also marks
  // an address that spells those values out.
  s.mark_worker_failed(none);
  EXPECT_TRUE(s.is_worker_failed(port_only));
}

}  // namespace
}  // namespace korvane
