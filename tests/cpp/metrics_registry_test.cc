#include "metrics_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/wait_limit.h"

namespace korvane {
namespace {

using korvane::testing::join_within;

// The registry is process-wide and never reset: each test run uses names of
// its own, so that repeated runs in one process start from fresh cells.
std::string fresh_name(std::string_view prefix) {
  static std::atomic<int> runs{0};
  return std::string(prefix) + "." + std::to_string(runs++);
}

TEST(MetricsRegistry, OneCellPerNameAndMap) {
  MetricsRegistry& r = MetricsRegistry::global();
  const std::string name = fresh_name("Test.SameCell");
  MetricCellRef a = r.counter(name);
  MetricCellRef b = r.counter(name);
  a->add(5);
  EXPECT_EQ(b->load(), 5);
  EXPECT_EQ(a.get(), b.get());

  MetricCellRef gauge = r.gauge(name);  // the gauge map is separate
  EXPECT_NE(gauge.get(), a.get());
  EXPECT_EQ(gauge->load(), 0);
  gauge->store(-3);
  EXPECT_EQ(a->load(), 5);
}

TEST(MetricsRegistry, InProgressGaugeNeverGoesBelowZero) {
  MetricCellRef g = metrics_gauge(fresh_name("Test.InProgress"));
  g->lower();
  EXPECT_EQ(g->load(), 0);
  g->raise();
  g->raise();
  g->lower();
  EXPECT_EQ(g->load(), 1);
  g->store(-4);
  g->lower();
  EXPECT_EQ(g->load(), 0);
}

TEST(MetricsRegistry, CacheHitRate) {
  MetricCellRef hits = metrics_counter(metric::kCacheBytesReadCache);
  MetricCellRef misses = metrics_counter(metric::kCacheBytesReadExternal);
  MetricCellRef rate = metrics_gauge(metric::kCacheHitRate);
  // Start from a known state: counters only grow, so set them directly.
  struct Case {
    std::int64_t hits, misses, rate;
  };
  const Case cases[] = {
      {0, 0, 0},
      {30, 10, 75},
      {1, 2, 33},  // truncated
      {5, 0, 100},
      {-10, 5, 0},  // a sum that is not positive gives 0
      // The product saturates instead of wrapping negative: MAX / (MAX - 1).
      {INT64_MAX / 2, INT64_MAX / 2, 1},
      // A sum below the range saturates low: still not positive, so 0.
      {INT64_MIN, -1, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.hits << "/" << tc.misses);
    hits->store(tc.hits);
    misses->store(tc.misses);
    rate->store(-1);
    update_cache_hit_rate();
    EXPECT_EQ(rate->load(), tc.rate);
  }
  hits->store(0);
  misses->store(0);
}

TEST(MetricsRegistry, ConcurrentFirstUseGivesOneCell) {
  constexpr int kThreads = 8;
  const std::string name = fresh_name("Test.Race");
  std::vector<MetricCellRef> cells(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      cells[i] = metrics_counter(name);
      cells[i]->add(1);
    });
  }
  go = true;
  for (auto& t : threads) join_within(t);
  for (const auto& cell : cells) EXPECT_EQ(cell.get(), cells[0].get());
  EXPECT_EQ(cells[0]->load(), kThreads);
}

TEST(MetricsRegistry, WalkWhileOthersCreateNames) {
  const std::string prefix = fresh_name("Test.Walk") + ".";
  std::atomic<bool> stop{false};
  std::thread creator([&] {
    for (int i = 0; i < 2000; ++i) metrics_counter(prefix + std::to_string(i))->add(i);
    stop = true;
  });
  {
    korvane::testing::HangWatch watch("walking until the names are made");
    while (!stop.load()) {
      MetricsRegistry::global().for_each_counter([](std::string_view, std::int64_t) {});
    }
  }
  join_within(creator);
  std::set<std::string> seen;
  std::int64_t value_of_7 = -1;
  MetricsRegistry::global().for_each_counter([&](std::string_view name, std::int64_t value) {
    if (name.starts_with(prefix)) seen.emplace(name);
    if (name == prefix + "7") value_of_7 = value;
  });
  EXPECT_EQ(seen.size(), 2000u);  // every name shows in a later walk
  EXPECT_EQ(value_of_7, 7);
}

}  // namespace
}  // namespace korvane
