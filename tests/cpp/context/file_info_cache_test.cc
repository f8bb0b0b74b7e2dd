// FileInfoCache with a hand-driven clock: expiry at exactly the time-to-live,
// recency-only eviction, refresh on put, exact-byte keys, subtree
// invalidation under every spelling of a path, what may be cached, and the fetch ticket that keeps
// a record read before an invalidation out of the cache.

#include "file_info_cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "korvane/file.pb.h"
#include "log/capture.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Ref = FileInfoCache::FileInfoRef;

// Test clock that moves only when told to. The time point sits behind a shared_ptr, so copies of
// the clock and the functions it hands out all read the same instant.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The lambda copies the pointer, not the time, so a cache built earlier sees later advances, and
  // the time point lives as long as the function does.
  FileInfoCache::Clock fn() const {
    return [now = now] { return *now; };
  }
  // Can be const because it changes the pointed-to time, not the pointer.
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

// The defaults give a completed file, which put accepts; pass completed = false without folder to
// get a record it refuses.
Ref info(std::int64_t id, bool completed = true, bool folder = false) {
  auto i = std::make_shared<pb::file::FileInfo>();
  i->set_file_id(id);
  i->set_completed(completed);
  i->set_folder(folder);
  return i;
}

class FileInfoCacheTest : public ::testing::Test {
 protected:
  // Every cache made within one test runs on the same clock_, so time advanced for one has passed
  // for the others too.
  FileInfoCache make(std::size_t capacity = 8, std::chrono::nanoseconds ttl = 30s) {
    return FileInfoCache(ttl, capacity, clock_.fn());
  }
  // Takes the ticket at the moment of the put, so no earlier invalidation can hold the record
  // back. Tests about tickets call c.put directly with one taken beforehand.
  static bool put(FileInfoCache& c, std::string_view path, Ref status) {
    return c.put(path, std::move(status), c.fetch_ticket());
  }
  ManualClock clock_;
};

TEST_F(FileInfoCacheTest, AHitSharesTheRecordAndExpiresAtExactlyTheTimeToLive) {
  FileInfoCache c = make();
  Ref a = info(1);
  ASSERT_TRUE(put(c, "/a", a));
  clock_.advance(30s - 1ns);
  EXPECT_EQ(c.get("/a"), a) << "the same record, not a copy";
  // Brings the age to exactly 30 s, the first instant at which the entry is expired.
  clock_.advance(1ns);
  EXPECT_EQ(c.get("/a"), nullptr) << "an age equal to the time-to-live no longer counts";
  EXPECT_EQ(c.size(), 0u) << "the expired entry was removed by the get";
}

TEST_F(FileInfoCacheTest, GetDoesNotExtendLifeButPutRefreshesIt) {
  FileInfoCache c = make();
  put(c, "/a", info(1));
  clock_.advance(20s);
  EXPECT_NE(c.get("/a"), nullptr);
  // Age is now 30 s since the put but only 10 s since the last get, so a get that renewed the
  // entry would show up here.
  clock_.advance(10s);
  EXPECT_EQ(c.get("/a"), nullptr) << "read constantly, still gone one TTL after its put";

  put(c, "/b", info(2));
  clock_.advance(20s);
  Ref newer = info(3);
  put(c, "/b", newer);
  // 40 s after the first put and 20 s after the second: only the refreshed start time keeps the
  // entry alive.
  clock_.advance(20s);
  EXPECT_EQ(c.get("/b"), newer) << "the second put started a new full time-to-live";
}

TEST_F(FileInfoCacheTest, EvictionFollowsRecencyNotAge) {
  {
    FileInfoCache c = make(2);
    put(c, "A", info(1));
    put(c, "B", info(2));
    // This get moves A ahead of B in recency; without it the put of C would evict A.
    EXPECT_NE(c.get("A"), nullptr);
    put(c, "C", info(3));
    EXPECT_EQ(c.get("B"), nullptr) << "B was the least recently used";
    EXPECT_NE(c.get("A"), nullptr);
    EXPECT_NE(c.get("C"), nullptr);
  }
  {
    // A is expired but recently used; B is fresh but older in recency.
    FileInfoCache c = make(2);
    put(c, "A", info(1));
    clock_.advance(20s);
    put(c, "B", info(2));
    EXPECT_NE(c.get("A"), nullptr);
    clock_.advance(15s);  // A is 35 s old, B 15 s
    put(c, "C", info(3));
    // Checked before the gets below, because reading A removes it. The expired A still counts
    // towards the size.
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.get("B"), nullptr) << "the fresh B was evicted";
    EXPECT_EQ(c.get("A"), nullptr) << "the expired A stayed until this get removed it";
    EXPECT_EQ(c.size(), 1u);
  }
}

TEST_F(FileInfoCacheTest, CapacityZeroHoldsOneEntry) {
  // A capacity of 0 is raised to 1, so the second put evicts /a instead of being refused.
  FileInfoCache c = make(0);
  EXPECT_EQ(c.capacity(), 1u);
  put(c, "/a", info(1));
  put(c, "/b", info(2));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_NE(c.get("/b"), nullptr);
}

TEST_F(FileInfoCacheTest, AnEnormousCapacityIsABoundNotAnAllocation) {
  // Reserving room for either capacity up front would fail, and adding one to the maximum would
  // wrap to 0.
  for (std::size_t capacity : {std::size_t{1} << 40, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(capacity);
    FileInfoCache c = make(capacity);
    EXPECT_EQ(c.capacity(), capacity);
    for (int i = 0; i < 100; ++i) put(c, "/f" + std::to_string(i), info(i));
    EXPECT_EQ(c.size(), 100u);
    // The least recently used entry, thus the first to go if the bound were misread as a small
    // one.
    EXPECT_NE(c.get("/f0"), nullptr);
  }
}

TEST_F(FileInfoCacheTest, KeysAreExactBytes) {
  FileInfoCache c = make();
  put(c, "/d", info(1, true, true));
  put(c, "/d/", info(2, true, true));
  put(c, "/D", info(3));
  // Case matters to invalidation as well: /d and /d/ stay.
  c.invalidate("/D");
  EXPECT_NE(c.get("/d"), nullptr);
  EXPECT_NE(c.get("/d/"), nullptr);
  EXPECT_EQ(c.get("/D"), nullptr);
}

TEST_F(FileInfoCacheTest, OnlyFoldersAndCompletedFilesAreCached) {
  FileInfoCache c = make();
  EXPECT_FALSE(put(c, "/writing", info(1, /*completed=*/false)));
  EXPECT_EQ(c.get("/writing"), nullptr);
  // A folder is accepted even though its completed flag is false.
  EXPECT_TRUE(put(c, "/dir", info(2, false, /*folder=*/true)));
  EXPECT_TRUE(put(c, "/done", info(3, true)));
  EXPECT_FALSE(c.put("/null", nullptr, c.fetch_ticket()));
}

TEST_F(FileInfoCacheTest, InvalidationCoversTheSubtreeAndLogsEachRemovedEntry) {
  // Room for 16 because nine entries are live at once further down; the default of 8 would evict
  // one and spoil the checks.
  FileInfoCache c = make(16);
  for (std::string p : {"/a", "/a/x", "/a/y/z", "/ab", "/a-b", "/b"}) put(c, p, info(1));
  log::CaptureScope capture;
  c.invalidate("/a");
  EXPECT_EQ(c.get("/a"), nullptr);
  EXPECT_EQ(c.get("/a/x"), nullptr);
  EXPECT_EQ(c.get("/a/y/z"), nullptr);
  EXPECT_NE(c.get("/ab"), nullptr) << "a sibling sharing the name's first bytes stays";
  EXPECT_NE(c.get("/a-b"), nullptr);
  EXPECT_NE(c.get("/b"), nullptr);
  auto events = capture.find(log::Level::kDebug,
                             "FileInfoCache: invalidated entry after write/delete/rename");
  std::vector<std::string> paths;
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "korvane_sdk::file_info_cache");
    paths.push_back(e.field("path").value_or(""));
  }
  // Comparing whole vectors fixes the order of the events and shows that no sibling was logged.
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/x", "/a/y/z"}));

  // Other spellings of the path and of the keys below it go too.
  for (std::string p : {"/e", "/e/", "//e", "/e//x", "//e/y/"}) put(c, p, info(1));
  put(c, "/ex", info(1));
  c.invalidate("/e//");
  for (std::string p : {"/e", "/e/", "//e", "/e//x", "//e/y/"}) EXPECT_EQ(c.get(p), nullptr) << p;
  EXPECT_NE(c.get("/ex"), nullptr);
  // Removes the surviving sibling so that the size check at the end counts only /ab, /a-b and /b.
  c.invalidate("/ex");

  // Drops the events of the earlier invalidations, which would otherwise fail the emptiness check.
  capture.clear();
  c.invalidate("/nothing");
  EXPECT_TRUE(capture.events().empty()) << "no entry, no event";

  put(c, "/t/", info(1, true, true));
  put(c, "/t/u", info(1));
  c.invalidate("/t/");
  EXPECT_EQ(c.size(), 3u) << "a path ending in '/' is its own prefix";
}

TEST_F(FileInfoCacheTest, ARecordFetchedBeforeAnInvalidationIsNotPutBack) {
  FileInfoCache c = make();
  // A reader takes its ticket, then this client renames the path's parent.
  FileInfoCache::Ticket before = c.fetch_ticket();
  // The cache is still empty, so nothing is removed here; the invalidation must be remembered all
  // the same for the puts below to be refused.
  c.invalidate("/dir");
  EXPECT_FALSE(c.put("/dir/f", info(1), before)) << "below the invalidated path";
  EXPECT_FALSE(c.put("/dir", info(1), before)) << "the invalidated path itself";
  EXPECT_TRUE(c.put("/other", info(2), before)) << "an unrelated path is not held back";
  EXPECT_TRUE(c.put("/dir/f", info(3), c.fetch_ticket())) << "a fetch after it may store";
  FileInfoCache::Ticket after = c.fetch_ticket();
  // Comes after the ticket but does not cover /dir/f, while the invalidation of /dir does cover it
  // but came before the ticket. Neither blocks the put.
  c.invalidate("/unrelated");
  EXPECT_TRUE(c.put("/dir/f", info(3), after))
      << "an invalidation before the ticket holds nothing back, whatever follows it";

  // The master reads every spelling of a path as one.
  for (std::string spelled : {"/sp/", "//sp", "/sp//"}) {
    SCOPED_TRACE(spelled);
    FileInfoCache::Ticket t = c.fetch_ticket();
    c.invalidate(spelled);
    EXPECT_FALSE(c.put("/sp", info(5), t));
    EXPECT_FALSE(c.put("/sp//g", info(5), t));
  }

  // A ticket older than every remembered invalidation is refused for any path.
  FileInfoCache::Ticket ancient = c.fetch_ticket();
  // One more invalidation than the cache remembers, so the oldest is forgotten and it can no
  // longer tell whether that one covered a given path.
  for (std::size_t i = 0; i < FileInfoCache::kRememberedInvalidations + 1; ++i)
    c.invalidate("/x" + std::to_string(i));
  // None of the /x paths covers /unrelated, so the refusal comes from the ticket's age alone.
  EXPECT_FALSE(c.put("/unrelated", info(4), ancient));
}

}  // namespace
}  // namespace korvane
