#include "cache/evictor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace korvane::cache {
namespace {

// A full store asks for a victim for every page it admits, so a store of
// many small pages empties and refills through its evictor all the time.
// Draining a large ranking must cost about one lookup per victim: a scan of
// every ranked page per victim took over ten minutes for these 100,000
// pages, while the admitting put held the store's evict lock (and every read
// of the store waited for the ranking's lock).
TEST(CacheEvictor, ALargeRankingGivesItsVictimsInOrderWithoutRescanning) {
  constexpr std::uint64_t kPages = 100000;
  struct Case {
    EvictionPolicy policy;
    // How many reads page i gets after all pages were put, in index order.
    std::uint64_t (*reads)(std::uint64_t i);
    // Whether page b may follow page a among the victims.
    bool (*in_order)(std::uint64_t a, std::uint64_t b);
  };
  const Case cases[] = {
      // The unread (odd) pages in put order, then the read ones in read order.
      {EvictionPolicy::Lru, [](std::uint64_t i) -> std::uint64_t { return i % 2 == 0; },
       [](std::uint64_t a, std::uint64_t b) { return a % 2 != b % 2 ? a % 2 == 1 : a < b; }},
      // The least read first.
      {EvictionPolicy::Lfu, [](std::uint64_t i) { return i % 3; },
       [](std::uint64_t a, std::uint64_t b) { return a % 3 <= b % 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.policy));
    auto evictor = make_evictor(c.policy);
    for (std::uint64_t i = 0; i < kPages; ++i) evictor->on_put(PageId("f", i));
    for (std::uint64_t i = 0; i < kPages; ++i) {
      for (std::uint64_t r = c.reads(i); r > 0; --r) evictor->on_access(PageId("f", i));
    }
    ASSERT_EQ(evictor->len(), kPages);

    const auto started = std::chrono::steady_clock::now();
    std::vector<bool> seen(kPages, false);
    std::optional<std::uint64_t> previous;
    for (std::uint64_t n = 0; n < kPages; ++n) {
      const std::optional<PageId> victim = evictor->evict();
      ASSERT_TRUE(victim.has_value());
      // Named, not taken: asked again, the evictor names it again.
      ASSERT_EQ(evictor->evict(), victim);
      const std::uint64_t i = victim->page_index;
      ASSERT_FALSE(seen[i]) << "page " << i << " named twice";
      seen[i] = true;
      if (previous) {
        ASSERT_TRUE(c.in_order(*previous, i)) << *previous << " then " << i;
      }
      previous = i;
      evictor->remove(*victim);
    }
    EXPECT_TRUE(evictor->is_empty());
    EXPECT_FALSE(evictor->evict().has_value());
    // Milliseconds when each victim costs a lookup; the bound only tells a
    // rescan apart, on any machine or sanitizer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace korvane::cache
