// Shared work: every piece runs exactly once whoever takes it, and a piece's
// exception reaches the caller only after the pieces already taken are done.

#include "rt/shared_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace korvane::rt {
namespace {

TEST(SharedWorkTest, EveryPieceRunsOnce) {
  struct Case {
    std::size_t count;
    std::size_t helpers;
  };
  const Case cases[] = {{0, 3}, {1, 3}, {5, 0}, {5, 3}, {2000, 3}, {64, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " pieces, " << c.helpers << " helpers");
    auto runs = std::make_unique<std::atomic<int>[]>(c.count + 1);
    run_shared(c.count, c.helpers, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << "piece " << i;
  }
}

TEST(SharedWorkTest, AFailedPieceStopsTheRestAndIsRethrownAfterTheTakenOnes) {
  constexpr std::size_t kCount = 1000;
  std::atomic<int> started{0}, ended{0};
  std::atomic<bool> returned{false}, ran_after_return{false};
  auto failing = [&](std::size_t i) {
    started.fetch_add(1);
    if (i == 3) throw std::runtime_error("piece 3");
    if (returned.load()) ran_after_return.store(true);
    ended.fetch_add(1);
  };
  EXPECT_THROW(run_shared(kCount, 3, failing), std::runtime_error);
  returned.store(true);
  // Every piece that began had ended by the return; none began after it.
  EXPECT_EQ(ended.load() + 1, started.load());
  EXPECT_FALSE(ran_after_return.load());
}

}  // namespace
}  // namespace korvane::rt
