#include "cache/identity_checks.h"

#include <gtest/gtest.h>

#include "cache_testing.h"

namespace korvane::cache::testing {
namespace {

// Counts the questions the checks put to the cache.
class CountingManager final : public NullManager {
 public:
  boost::asio::awaitable<void> file_overwritten(std::string_view file_id,
                                                FileIdentity identity) override {
    calls.emplace_back(std::string(file_id), identity);
    co_return;
  }
  std::vector<std::pair<std::string, FileIdentity>> calls;
};

TEST(IdentityChecks, AskOncePerIdentityAndCachePerMinute) {
  ManualClock clock;
  IdentityChecks checks(clock.fn());
  CountingManager a, b;
  auto check = [&](CacheManager& m, std::string_view file, FileIdentity id) {
    run(checks.check(m, file, id));
  };
  check(a, "7", {100, 1});
  check(a, "7", {100, 1});
  EXPECT_EQ(a.calls.size(), 1u) << "the same identity within a minute is not asked again";
  check(a, "7", {101, 1});
  check(a, "7", {100, 2});
  check(a, "8", {100, 1});
  EXPECT_EQ(a.calls.size(), 4u) << "a new length, time or file is asked at once";
  check(b, "7", {100, 1});
  EXPECT_EQ(b.calls.size(), 1u) << "another cache is asked about its own pages";

  clock.advance(std::chrono::seconds(59));
  check(a, "7", {100, 1});
  EXPECT_EQ(a.calls.size(), 4u);
  clock.advance(std::chrono::seconds(1));
  check(a, "7", {100, 1});
  EXPECT_EQ(a.calls.size(), 5u) << "a minute later the cache is asked again";
  EXPECT_EQ(a.calls.back(), (std::pair<std::string, FileIdentity>{"7", {100, 1}}));
}

TEST(IdentityChecks, StaleEntriesAreSweptAboveTheBound) {
  ManualClock clock;
  IdentityChecks checks(clock.fn());
  CountingManager m;
  for (std::int64_t i = 0; i <= static_cast<std::int64_t>(IdentityChecks::kSweepAbove); ++i) {
    run(checks.check(m, "f", {i, 0}));
  }
  EXPECT_EQ(checks.size(), IdentityChecks::kSweepAbove + 1);
  clock.advance(std::chrono::minutes(2));
  run(checks.check(m, "g", {0, 0}));
  EXPECT_EQ(checks.size(), 1u);
}

TEST(IdentityChecks, ManyFreshIdentitiesAreNotSweptAtEveryCheck) {
  // Reading tens of thousands of files within a minute keeps that many fresh
  // entries; scanning them all at every new one took seconds of CPU under the
  // exclusive lock (40,000 files: about 9 s), which every cached read waits for.
  ManualClock clock;
  IdentityChecks checks(clock.fn());
  CountingManager m;
  constexpr std::int64_t kFiles = 40000;
  for (std::int64_t i = 0; i < kFiles; ++i) run(checks.check(m, "f", {i, 0}));
  EXPECT_EQ(checks.size(), static_cast<std::size_t>(kFiles)) << "fresh entries stay";
  EXPECT_LE(checks.sweeps(), 8u);

  // Stale entries still go: the map stays within about twice what is fresh.
  clock.advance(std::chrono::minutes(2));
  for (std::int64_t i = 0; i < 2 * kFiles; ++i) run(checks.check(m, "g", {i, 0}));
  EXPECT_LE(checks.size(), static_cast<std::size_t>(4 * kFiles));
  EXPECT_EQ(m.calls.size(), static_cast<std::size_t>(3 * kFiles))
      << "every new identity asked once";
}

}  // namespace
}  // namespace korvane::cache::testing
