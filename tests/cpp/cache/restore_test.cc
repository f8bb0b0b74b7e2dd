// Opening the cache and restoring what earlier processes left on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "cache/open.h"
#include "cache/store/layout.h"
#include "cache/store/local.h"
#include "cache_testing.h"
#include "config/korvane_config.h"
#include "log/capture.h"

namespace korvane::cache::testing {
namespace {

using korvane::testing::get_within;

constexpr std::uint64_t kPage = 16;

class CacheRestoreTest : public ::testing::Test {
 protected:
  KorvaneConfig config(std::vector<std::string> dirs, std::uint64_t capacity = 1000) {
    KorvaneConfig c;
    c.cache_enabled = true;
    c.cache_uring_enabled = false;
    c.cache_page_size = kPage;
    c.cache_size = capacity * 100 / 95 + 1;  // 95% of it is the capacity
    c.cache_dirs = std::move(dirs);
    EXPECT_EQ(dir_capacity_for(c.cache_size), capacity);
    return c;
  }
  fs::path dir(int i = 0) const { return tmp_.path() / ("d" + std::to_string(i)); }
  fs::path root(int i = 0) const { return store_root(dir(i), kPage); }
  fs::path file_dir(std::string_view file, int i = 0) const { return file_dir_path(root(i), file); }
  void plant(std::string_view file, std::string_view name, std::string_view content, int i = 0) {
    write_text(file_dir(file, i) / std::string(name), content);
  }
  void plant_identity(std::string_view file, int i = 0) { plant(file, ".identity", "1,1", i); }
  std::shared_ptr<LocalCacheManager> open(const KorvaneConfig& c) {
    // The roots as a first run would have made them: private.
    for (const auto& d : c.cache_dirs) {
      if (fs::exists(store_root(d, kPage)))
        fs::permissions(store_root(d, kPage), fs::perms::owner_all);
    }
    auto r = run(LocalCacheManager::open(c, {}));
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : nullptr;
  }
  std::vector<std::string> files_of(std::string_view file, int i = 0) const {
    return tree(file_dir(file, i));
  }

  TempDir tmp_;
};

TEST_F(CacheRestoreTest, KeepsUsablePagesAndRemovesTheRest) {
  const std::string uuid = "0b7c6a43-64f2-4d8e-9d43-8f4a7e1b2c3d";
  plant_identity("f1");
  plant("f1", "3", "three");
  plant("f1", "3.tmp-" + uuid, "half");
  plant("f1", ".identity.tmp-" + uuid, "1,");
  plant("nid", "0", "no identity");  // no identity: all of it goes
  plant("nid", "1", "x");
  plant_identity("bad");  // only unusable pages: all of it goes
  plant("bad", "0", "");
  plant("bad", "1", std::string(kPage + 1, 'x'));
  plant_identity("odd");
  plant("odd", "2", std::string(kPage, 'e'));  // exactly a page: kept
  plant("odd", "-7", "m");                     // not page names: left alone
  plant("odd", "7a", "m");
  plant("odd", "99999999999999999999", "m");
  plant_identity("plus");
  plant("plus", "+7", "seven");  // renamed to its canonical name
  plant_identity("zero");
  plant("zero", "007", "a");  // one of the two goes: a page has one name
  plant("zero", "7", "b");

  log::CaptureScope logs;
  auto m = open(config({dir().string()}));
  ASSERT_TRUE(m);
  const auto restored = logs.find(log::Level::kDebug, "restored cache pages from disk");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].field("pages"), "4");
  EXPECT_EQ(restored[0].field("bytes"), std::to_string(5 + kPage + 5 + 1));
  EXPECT_EQ(files_of("f1"), (std::vector<std::string>{".identity", "3"}));
  EXPECT_FALSE(fs::exists(file_dir("nid")));
  EXPECT_FALSE(fs::exists(file_dir("bad")));
  EXPECT_EQ(files_of("odd"),
            (std::vector<std::string>{"-7", ".identity", "2", "7a", "99999999999999999999"}));
  EXPECT_EQ(files_of("plus"), (std::vector<std::string>{".identity", "7"}));
  EXPECT_EQ(files_of("zero"), (std::vector<std::string>{".identity", "7"}));

  EXPECT_EQ(m->page_count(), 4u);
  EXPECT_EQ(m->find(PageId("f1", 3))->size, 5u);
  EXPECT_EQ(m->find(PageId("odd", 2))->size, kPage);
  EXPECT_EQ(text_of(run(m->get(PageId("plus", 7), 0, kPage))), "seven");
  EXPECT_EQ(run(m->get(PageId("zero", 7), 0, kPage)).size(), 1u);
  EXPECT_EQ(m->used_bytes(0), 5 + kPage + 5 + 1);
  EXPECT_EQ(m->recorded_identity("f1"), (FileIdentity{1, 1}));
  EXPECT_EQ(m->cached_pages_of("plus"), std::vector<std::uint64_t>{7});
  // The gauges start empty whatever was restored.
  EXPECT_EQ(gauge(metric::kCachePages), 0);
  EXPECT_EQ(gauge(metric::kCacheSpaceUsed), 0);
}

// A file directory in a bucket other than its file id's (copied there by
// hand, say) is not where the store reads or removes the file's pages: its
// pages would be counted yet never served, their files never removed, and a
// copy of a page there could displace the one the store does read.
TEST_F(CacheRestoreTest, AFileDirectoryInAnotherBucketIsNotRestored) {
  const auto elsewhere = [&](std::string_view file) {
    return root() / std::to_string((bucket_of(file) + 1) % kBucketCount) / std::string(file);
  };
  write_text(elsewhere("lost") / ".identity", "1,1");
  write_text(elsewhere("lost") / "0", "misplaced");
  plant_identity("twice");
  plant("twice", "0", "in place");
  write_text(elsewhere("twice") / ".identity", "1,1");
  write_text(elsewhere("twice") / "0", "misplaced");

  auto m = open(config({dir().string()}));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->find(PageId("lost", 0)));
  EXPECT_FALSE(fs::exists(elsewhere("lost")));
  EXPECT_FALSE(fs::exists(elsewhere("twice")));
  EXPECT_EQ(text_of(run(m->get(PageId("twice", 0), 0, kPage))), "in place");
  EXPECT_EQ(m->page_count(), 1u);
  EXPECT_EQ(m->used_bytes(0), 8u);
}

TEST_F(CacheRestoreTest, StopsAtTheCapacityAndKeepsTheFirstCopyOfAPage) {
  plant_identity("c");
  for (int i = 0; i < 6; ++i) plant("c", std::to_string(i), std::string(10, 'x'));
  plant_identity("dup", 0);
  plant("dup", "0", "first", 0);
  plant_identity("dup", 1);
  plant("dup", "0", "second", 1);

  auto m = open(config({dir(0).string(), dir(1).string()}, 35));
  ASSERT_TRUE(m);
  // Three 10-byte pages fit in 35 bytes (with "dup/0" in one of the stores).
  std::uint64_t kept = 0;
  for (int i = 0; i < 6; ++i) {
    const bool indexed = m->find(PageId("c", i)).has_value();
    EXPECT_EQ(indexed, fs::exists(file_dir("c") / std::to_string(i))) << i;
    kept += indexed;
  }
  EXPECT_LE(m->used_bytes(0), 35u);
  EXPECT_GE(kept, 2u);
  // The store walked first keeps its copy, even where the selector would
  // now send the file elsewhere.
  ASSERT_TRUE(m->find(PageId("dup", 0)));
  EXPECT_EQ(m->find(PageId("dup", 0))->store_index, 0u);
  EXPECT_TRUE(fs::exists(file_dir("dup", 0) / "0"));
  EXPECT_FALSE(fs::exists(file_dir("dup", 1)));
}

// A file cached by two runs with different directory lists, the file having
// been overwritten in between: each store holds pages of its own version,
// with that version's identity. Once both directories are configured again,
// pages of the older version must not pass for the newer one.
TEST_F(CacheRestoreTest, PagesOfAnotherVersionInAnotherStoreAreNotServed) {
  plant("f", ".identity", "10,1", 0);  // run 1, directories [d0]
  plant("f", "0", "old page 0", 0);
  plant("f", ".identity", "20,2", 1);  // run 2, directories [d1], after the overwrite
  plant("f", "1", "new page 1", 1);

  auto m = open(config({dir(0).string(), dir(1).string()}));
  ASSERT_TRUE(m);
  // A reader of the current version (identity 20,2) checks the cache first.
  run(m->file_overwritten("f", FileIdentity{20, 2}));
  EXPECT_EQ(text_of(run(m->get(PageId("f", 0), 0, kPage))), "")
      << "a page of the overwritten version was served as the current one";
}

// After a directory is added, a file restored from the first store caches
// its new pages where the selector now sends them: those pages need the
// file's identity beside them too, or the next process throws them away.
TEST_F(CacheRestoreTest, PagesAddedBesideRestoredOnesInAnotherStoreSurviveTheNextStart) {
  std::string file;
  for (int i = 0; file.empty(); ++i) {
    if (make_hash_selector()->select(std::to_string(i), 2) == 1) file = std::to_string(i);
  }
  {
    auto first_run = open(config({dir(0).string()}));
    ASSERT_TRUE(first_run);
    run(first_run->file_overwritten(file, {1, 1}));
    ASSERT_TRUE(run(first_run->put(PageId(file, 0), bytes_of("page 0"))));
  }
  {
    auto second_run = open(config({dir(0).string(), dir(1).string()}));
    ASSERT_TRUE(second_run);
    run(second_run->file_overwritten(file, {1, 1}));
    ASSERT_TRUE(run(second_run->put(PageId(file, 1), bytes_of("page 1"))));
    EXPECT_EQ(second_run->find(PageId(file, 1))->store_index, 1u);
  }
  auto third_run = open(config({dir(0).string(), dir(1).string()}));
  ASSERT_TRUE(third_run);
  EXPECT_EQ(text_of(run(third_run->get(PageId(file, 0), 0, kPage))), "page 0");
  EXPECT_EQ(text_of(run(third_run->get(PageId(file, 1), 0, kPage))), "page 1");
}

TEST_F(CacheRestoreTest, NeverFollowsALinkPlantedInsideTheRoot) {
  // A victim directory outside the cache that looks like a file directory.
  const fs::path victim = tmp_.path() / "victim";
  write_text(victim / ".identity", "1,1");
  write_text(victim / "0", "precious");
  write_text(victim / "sub" / "1", "precious too");
  const auto victim_tree = tree(victim);

  plant_identity("real");
  plant("real", "1", "page");
  fs::create_directories(root() / "7");
  fs::create_directory_symlink(victim, root() / "7" / "linked");   // a file directory
  fs::create_directory_symlink(victim, root() / "555");            // a bucket
  write_text(root() / "556", "not ours");                          // a file in a bucket's place
  fs::create_symlink(victim / "0", file_dir("real") / "0");        // a page
  fs::create_symlink(victim / "0", file_dir("real") / "2.tmp-x");  // a temporary file
  fs::create_directories(file_dir("idlink"));
  fs::create_symlink(victim / ".identity", file_dir("idlink") / ".identity");  // an identity
  write_text(file_dir("idlink") / "0", "p");

  auto m = open(config({dir().string()}));
  ASSERT_TRUE(m);
  EXPECT_EQ(tree(victim), victim_tree);
  EXPECT_EQ(slurp(victim / "0"), "precious");
  EXPECT_EQ(slurp(victim / "sub" / "1"), "precious too");
  EXPECT_EQ(m->page_count(), 1u);
  EXPECT_TRUE(m->find(PageId("real", 1)));
  EXPECT_FALSE(m->find(PageId("real", 0)));
  EXPECT_FALSE(m->find(PageId("linked", 0)));
  // Links where cache files belong are removed (the links, not the targets),
  // a link in place of a bucket too; a plain file there is left alone.
  EXPECT_FALSE(fs::is_symlink(root() / "7" / "linked"));
  EXPECT_EQ(files_of("real"), (std::vector<std::string>{".identity", "1"}));
  EXPECT_FALSE(fs::exists(file_dir("idlink")));
  EXPECT_FALSE(fs::is_symlink(root() / "555"));
  EXPECT_EQ(slurp(root() / "556"), "not ours");
}

TEST_F(CacheRestoreTest, RefusesRootsOthersCouldTamperWith) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  write_text(file_dir_path(elsewhere, "v") / ".identity", "1,1");
  write_text(file_dir_path(elsewhere, "v") / "0", "precious");
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"symlink", [&](const fs::path& r) { fs::create_directory_symlink(elsewhere, r); },
       "is a symbolic link"},
      {"group-writable",
       [&](const fs::path& r) {
         fs::create_directories(r);
         fs::permissions(r, fs::perms::owner_all | fs::perms::group_write);
       },
       "is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = tmp_.path() / c.name;
    const fs::path r = store_root(d, kPage);
    fs::create_directories(d);
    c.make(r);
    auto opened = run(LocalCacheManager::open(config({d.string()}), {}));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), SdkError::Kind::PermissionDenied);
    EXPECT_EQ(opened.error().to_string(),
              "permission denied: cache dir " + r.string() + " " + c.reason);
  }
  EXPECT_EQ(slurp(file_dir_path(elsewhere, "v") / "0"), "precious");
}

TEST_F(CacheRestoreTest, OpeningChecksPageSizeAndDirectories) {
  KorvaneConfig big = config({dir().string()});
  big.cache_page_size = (1ull << 30) + 1;
  auto refused = run(LocalCacheManager::open(big, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::Config);
  EXPECT_FALSE(fs::exists(dir()));  // refused before touching the disk
  KorvaneConfig largest = config({dir(1).string()});
  largest.cache_page_size = 1ull << 30;
  auto opened = run(LocalCacheManager::open(largest, {}));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)->page_size(), 1ull << 30);

  KorvaneConfig zero = config({dir().string(), dir().string() + "/"});
  zero.cache_page_size = 0;  // means 1 MiB, never 1-byte pages
  log::CaptureScope logs;
  auto m = run(LocalCacheManager::open(zero, {}));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(logs.find(log::Level::kDebug, "restored cache pages from disk").empty());
  EXPECT_EQ((*m)->page_size(), 1u << 20);
  EXPECT_EQ((*m)->store_count(), 1u);  // the same directory twice: one store
  EXPECT_EQ((*m)->store(0)->root(), dir() / "1048576");
  EXPECT_EQ(mode_of(dir() / "1048576"), 0700u);
  EXPECT_EQ(mode_of(dir()), 0700u);
}

TEST_F(CacheRestoreTest, IoUringFallsBackToTheLocalStore) {
  KorvaneConfig c = config({dir().string()});
  c.cache_uring_enabled = true;
  CacheOpenOptions unavailable;
  unavailable.uring.available = [] { return false; };
  log::CaptureScope logs;
  auto m = run(LocalCacheManager::open(c, unavailable));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(logs.find(log::Level::kWarn,
                      "io_uring requested but unavailable; falling back to the blocking thread "
                      "pool")
                .size(),
            1u);
  m->reset();  // its directory is free for the next cache

  CacheOpenOptions failing;
  std::uint64_t depth = 0, threads = 0;
  failing.uring.available = [] { return true; };
  failing.uring.configure_pool = [&](std::uint64_t d, std::uint64_t t) { depth = d, threads = t; };
  failing.uring.make_store = [](const fs::path&) -> Result<std::shared_ptr<PageStore>> {
    return SdkError::internal("uring setup");
  };
  c.cache_uring_queue_depth = 0;
  logs.clear();
  auto fell_back = run(LocalCacheManager::open(c, failing));
  ASSERT_TRUE(fell_back.ok()) << fell_back.error();
  EXPECT_EQ(depth, 1u);
  EXPECT_EQ(threads, 2u);
  EXPECT_EQ(
      logs.find(log::Level::kWarn, "UringPageStore creation failed; fallback to LocalPageStore")
          .size(),
      1u);
  EXPECT_TRUE(run((*fell_back)->put(PageId("u", 0), bytes_of("ok"))));
}

// The system sees a path only up to its first NUL byte: a configured
// directory holding one would put the store, without its page-size
// component, into the directory named by the part before it.
TEST_F(CacheRestoreTest, ADirectoryWithANulByteIsRefusedNotCut) {
  using namespace std::string_literals;
  const std::string nul_dir = dir().string() + "\0/elsewhere"s;
  for (const bool uring : {false, true}) {
    SCOPED_TRACE(uring ? "io_uring" : "local");
    KorvaneConfig c = config({nul_dir});
    c.cache_uring_enabled = uring;
    CacheOpenOptions options;
    options.uring.available = [] { return true; };
    options.uring.make_store = [](const fs::path&) -> Result<std::shared_ptr<PageStore>> {
      return SdkError::internal("no io_uring store in this test");
    };
    auto opened = run(LocalCacheManager::open(c, options));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), SdkError::Kind::Internal);
    EXPECT_TRUE(opened.error().message().starts_with("create cache dir " + dir().string()))
        << opened.error();
    EXPECT_FALSE(fs::exists(dir()));
  }
}

// Two caches on one directory would each count the whole capacity and each
// one's restore would delete the other's unfinished writes: the second to
// open runs without that directory, says so once, and touches nothing in it.
TEST_F(CacheRestoreTest, ADirectoryHeldByAnotherCacheIsLeftToIt) {
  const std::string uuid = "0b7c6a43-64f2-4d8e-9d43-8f4a7e1b2c3d";
  auto first = open(config({dir(0).string()}));
  ASSERT_TRUE(first);
  run(first->file_overwritten("f", {1, 1}));
  ASSERT_TRUE(run(first->put(PageId("f", 0), bytes_of("first's"))));
  plant("f", "1.tmp-" + uuid, "first's write in progress", 0);

  log::CaptureScope logs;
  auto second = open(config({dir(0).string(), dir(1).string()}));
  ASSERT_TRUE(second);
  const auto warns =
      logs.find(log::Level::kWarn, "cache dir in use by another cache; running without it");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "korvane_sdk::cache::manager");
  EXPECT_EQ(warns[0].field("dir"), root(0).string());
  // Only the free directory is used; reads of the held one miss.
  ASSERT_EQ(second->store_count(), 1u);
  EXPECT_EQ(second->store(0)->root(), root(1));
  EXPECT_TRUE(run(second->get(PageId("f", 0), 0, kPage)).empty());
  EXPECT_TRUE(run(second->put(PageId("f", 2), bytes_of("second's"))));
  EXPECT_TRUE(fs::exists(file_dir("f", 1) / "2"));
  // The first cache's files are as it left them.
  EXPECT_EQ(files_of("f", 0), (std::vector<std::string>{".identity", "0", "1.tmp-" + uuid}));
  EXPECT_EQ(text_of(run(first->get(PageId("f", 0), 0, kPage))), "first's");

  // With every directory held, a cache has no store: reads miss, puts are
  // refused. Once the first cache is gone, its directory is free again.
  auto only = run(LocalCacheManager::open(config({dir(0).string()}), {}));
  ASSERT_TRUE(only.ok());
  EXPECT_EQ((*only)->store_count(), 0u);
  EXPECT_FALSE(run((*only)->put(PageId("g", 0), bytes_of("x"))));
  only->reset();
  first.reset();
  logs.clear();
  auto after = open(config({dir(0).string()}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->store_count(), 1u);
  EXPECT_TRUE(logs.find(log::Level::kWarn, "cache dir in use by another cache; running without it")
                  .empty());
  EXPECT_EQ(text_of(run(after->get(PageId("f", 0), 0, kPage))), "first's");
}

// A root removed under a running cache (a cleaner of /tmp, say) is made
// again by its next write; the cache that made it owns it as it owned the
// first, and a cache opened later runs without it.
TEST_F(CacheRestoreTest, ARootMadeAgainStaysWithTheCacheThatMadeIt) {
  auto first = open(config({dir(0).string()}));
  ASSERT_TRUE(first);
  run(first->file_overwritten("f", {1, 1}));
  ASSERT_TRUE(run(first->put(PageId("f", 0), bytes_of("before"))));
  fs::remove_all(root(0));
  ASSERT_TRUE(run(first->put(PageId("f", 1), bytes_of("after"))));
  ASSERT_TRUE(fs::exists(file_dir("f", 0) / "1"));

  log::CaptureScope logs;
  auto second = run(LocalCacheManager::open(config({dir(0).string()}), {}));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)->store_count(), 0u);
  EXPECT_EQ(
      logs.find(log::Level::kWarn, "cache dir in use by another cache; running without it").size(),
      1u);
  EXPECT_EQ(text_of(run(first->get(PageId("f", 1), 0, kPage))), "after");
}

// Pages written after the root was removed under the cache (its index still
// listing pages of the file that went with it) are restored at the next
// start: the file's identity is written into the new root too.
TEST_F(CacheRestoreTest, PagesWrittenAfterTheRootWasRemovedSurviveTheNextStart) {
  {
    auto m = open(config({dir().string()}));
    ASSERT_TRUE(m);
    run(m->file_overwritten("f", {1, 1}));
    ASSERT_TRUE(run(m->put(PageId("f", 0), bytes_of("before"))));
    fs::remove_all(root());
    ASSERT_TRUE(run(m->put(PageId("f", 1), bytes_of("after"))));
  }
  auto next = open(config({dir().string()}));
  ASSERT_TRUE(next);
  EXPECT_EQ(text_of(run(next->get(PageId("f", 1), 0, kPage))), "after");
  EXPECT_EQ(next->recorded_identity("f"), (FileIdentity{1, 1}));
}

// A child forked while a cache holds its roots (a pool worker, a daemon)
// inherits the locked descriptors; it must not keep the roots locked once
// the parent let go of them, or the parent's next cache and every later
// process would run without them for as long as the child lives. Both locks
// count: the one taken at opening and the one on a root made again.
TEST_F(CacheRestoreTest, AForkedChildDoesNotKeepTheRootsOfItsParent) {
  for (const bool made_again : {false, true}) {
    SCOPED_TRACE(made_again ? "root made again" : "root as opened");
    fs::remove_all(dir(0));
    auto first = open(config({dir(0).string()}));
    ASSERT_TRUE(first);
    run(first->file_overwritten("f", {1, 1}));
    if (made_again) {
      ASSERT_TRUE(run(first->put(PageId("f", 0), bytes_of("before"))));
      fs::remove_all(root(0));
      ASSERT_TRUE(run(first->put(PageId("f", 1), bytes_of("kept"))));
    }
    // started: the child has run its fork handlers; go: the parent is done.
    int started[2], go[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::alarm(30);
      char c = 's';
      (void)::write(started[1], &c, 1);
      (void)::read(go[0], &c, 1);  // alive until the parent is done
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(started[1]);
    char c;
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    ::close(started[0]);
    first.reset();
    log::CaptureScope logs;
    auto again = open(config({dir(0).string()}));
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->store_count(), 1u);
    EXPECT_TRUE(
        logs.find(log::Level::kWarn, "cache dir in use by another cache; running without it")
            .empty());
    if (made_again) {
      EXPECT_EQ(text_of(run(again->get(PageId("f", 1), 0, kPage))), "kept");
    }
  }
}

// A store root that restore cannot walk is reported once and the cache opens
// with what the other stores held.
TEST_F(CacheRestoreTest, ARestoreFailureIsLoggedAndTheCacheOpens) {
  plant_identity("kept", 1);
  plant("kept", "0", "page", 1);
  KorvaneConfig c = config({dir(0).string(), dir(1).string()});
  c.cache_uring_enabled = true;
  CacheOpenOptions options;
  options.uring.available = [] { return true; };
  // The first store's root is gone by the time restore walks it.
  const fs::path gone = root(0) / "gone";
  options.uring.make_store = [&](const fs::path& r) -> Result<std::shared_ptr<PageStore>> {
    return std::shared_ptr<PageStore>(std::make_shared<LocalPageStore>(r == root(0) ? gone : r));
  };
  log::CaptureScope logs;
  auto m = run(LocalCacheManager::open(c, options));
  ASSERT_TRUE(m.ok()) << m.error();
  const auto warns =
      logs.find(log::Level::kWarn, "cache restore failed; starting with empty cache");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "korvane_sdk::cache::manager");
  EXPECT_EQ(warns[0].field("error"), "internal error: restore cache dir " + gone.string());
  EXPECT_EQ((*m)->page_count(), 1u);
  EXPECT_TRUE((*m)->find(PageId("kept", 0)));
}

// Special files where the walk reads or removes (a pipe left by a tool, say)
// must not stop the opening: reading a pipe with no writer waits for good.
TEST_F(CacheRestoreTest, APipeInTheTreeDoesNotHoldUpTheOpening) {
  plant_identity("kept");
  plant("kept", "0", "page");
  fs::create_directories(file_dir("piped"));
  const fs::path identity_pipe = file_dir("piped") / ".identity";
  ASSERT_EQ(::mkfifo(identity_pipe.c_str(), 0600), 0);
  write_text(file_dir("piped") / "0", "p");
  const fs::path page_pipe = file_dir("kept") / "1";
  ASSERT_EQ(::mkfifo(page_pipe.c_str(), 0600), 0);

  const KorvaneConfig c = config({dir().string()});
  auto opening =
      std::async(std::launch::async, [&] { return run(LocalCacheManager::open(c, {})); });
  const bool done = opening.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!done) {
    // Lets a reader stuck on a pipe see its end, so that the test can end.
    for (const auto& p : {identity_pipe, page_pipe}) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  auto m = get_within(opening);
  ASSERT_TRUE(done) << "the opening waited on a pipe";
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)->page_count(), 1u);
  EXPECT_TRUE((*m)->find(PageId("kept", 0)));
  EXPECT_FALSE(fs::exists(file_dir("piped")));
  EXPECT_EQ(files_of("kept"), (std::vector<std::string>{".identity", "0"}));
}

}  // namespace
}  // namespace korvane::cache::testing
