#include "cache/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "cache/store/layout.h"
#include "cache/store/local.h"
#include "cache_testing.h"
#include "config/korvane_config.h"
#include "log/capture.h"
#include "rt/event.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "testing/support/eventually.h"

namespace korvane::cache::testing {
namespace {

namespace asio = boost::asio;

// A local store whose writes can be held at a gate, or made to fail.
class ScriptedStore final : public PageStore {
 public:
  explicit ScriptedStore(fs::path root) : local_(std::move(root)) {}

  asio::awaitable<Result<void>> put(const PageId& page, Bytes data) override {
    ++puts_started;
    if (gate) co_await gate->wait();
    if (fail_puts) co_return SdkError::internal("write temp page file");
    auto r = co_await local_.put(page, std::move(data));
    ++puts_written;
    if (written_gate) co_await written_gate->wait();
    co_return r;
  }
  asio::awaitable<Result<std::uint64_t>> get(const PageId& p, std::uint64_t off,
                                             std::span<std::byte> buf) override {
    ++gets_started;
    if (read_gate) co_await read_gate->wait();
    if (fail_gets) co_return SdkError::internal("read page file");
    co_return co_await local_.get(p, off, buf);
  }
  asio::awaitable<Result<void>> delete_page(const PageId& p) override {
    return local_.delete_page(p);
  }
  const fs::path& root() const noexcept override { return local_.root(); }
  asio::awaitable<Result<void>> write_identity(std::string_view f, FileIdentity id) override {
    ++identity_writes_started;
    if (identity_gate) co_await identity_gate->wait();
    co_return co_await local_.write_identity(f, id);
  }
  asio::awaitable<std::optional<FileIdentity>> read_identity(std::string_view f) override {
    return local_.read_identity(f);
  }
  asio::awaitable<Result<void>> delete_identity(std::string_view f) override {
    ++identity_deletes_started;
    if (identity_delete_gate) co_await identity_delete_gate->wait();
    co_return co_await local_.delete_identity(f);
  }

  std::shared_ptr<rt::Event> gate;
  std::shared_ptr<rt::Event> written_gate;  // after the page file is written
  std::shared_ptr<rt::Event> read_gate;
  std::shared_ptr<rt::Event> identity_gate;
  std::shared_ptr<rt::Event> identity_delete_gate;
  std::atomic<int> identity_writes_started{0};
  std::atomic<int> identity_deletes_started{0};
  std::atomic<int> gets_started{0};
  bool fail_puts = false;
  bool fail_gets = false;
  std::atomic<int> puts_started{0};
  std::atomic<int> puts_written{0};

 private:
  LocalPageStore local_;
};

class CacheManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalCacheManager> make(std::uint64_t capacity,
                                          EvictionPolicy policy = EvictionPolicy::Lru,
                                          std::optional<rt::Clock::duration> ttl = {},
                                          std::size_t dirs = 1, std::uint64_t async_threads = 16) {
    CacheSettings s;
    s.page_size = 16;
    s.dir_capacity = capacity;
    s.eviction_policy = policy;
    s.ttl = ttl;
    s.async_write_threads = async_threads;
    std::vector<std::shared_ptr<PageStore>> stores;
    for (std::size_t i = 0; i < dirs; ++i) {
      auto store = std::make_shared<ScriptedStore>(dir_.path() / std::to_string(i) / "16");
      stores_.push_back(store);
      stores.push_back(store);
    }
    return LocalCacheManager::create(s, stores, clock_.fn());
  }
  fs::path file_of(const PageId& p, std::size_t store = 0) {
    return page_path(stores_[store]->root(), p);
  }
  static bool put(LocalCacheManager& m, const PageId& p, std::string_view data) {
    return run(m.put(p, bytes_of(data)));
  }
  static std::string get(LocalCacheManager& m, const PageId& p, std::uint64_t off = 0,
                         std::uint64_t len = 16) {
    return text_of(run(m.get(p, off, len)));
  }

  TempDir dir_;
  ManualClock clock_;
  std::vector<std::shared_ptr<ScriptedStore>> stores_;
};

TEST_F(CacheManagerTest, StoresAndServesPages) {
  auto m = make(1000);
  MetricDeltas d;
  ASSERT_TRUE(put(*m, PageId("1", 0), "hello world"));
  EXPECT_EQ(slurp(file_of(PageId("1", 0))), "hello world");
  EXPECT_EQ(get(*m, PageId("1", 0)), "hello world");
  EXPECT_EQ(get(*m, PageId("1", 0), 6, 3), "wor");
  EXPECT_EQ(d[metric::kCacheBytesReadCache], 14);
  EXPECT_EQ(d[metric::kCacheBytesWrittenCache], 11);
  EXPECT_EQ(m->cached_pages_of("1"), std::vector<std::uint64_t>{0});

  // get_into copies what exists; len 0 and misses count nothing.
  std::string buf(10, '#');
  EXPECT_EQ(run(m->get_into(PageId("1", 0), 7, std::as_writable_bytes(std::span(buf)))), 4u);
  EXPECT_EQ(buf, "orld######");
  MetricDeltas quiet;
  EXPECT_EQ(get(*m, PageId("1", 0), 0, 0), "");
  EXPECT_EQ(get(*m, PageId("1", 9)), "");
  EXPECT_TRUE(quiet.changed().empty());

  ASSERT_TRUE(put(*m, PageId("1", 2), "two"));
  auto batch =
      run(m->get_batch({{PageId("1", 0), 0, 5}, {PageId("1", 1), 0, 5}, {PageId("1", 2), 1, 5}}));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(text_of(batch[0]), "hello");
  EXPECT_EQ(text_of(batch[1]), "");
  EXPECT_EQ(text_of(batch[2]), "wo");
  EXPECT_TRUE(run(m->get_batch({})).empty());
}

TEST_F(CacheManagerTest, RefusesEmptyOversizedAndDuplicatePages) {
  auto m = make(1000);
  MetricDeltas d;
  EXPECT_FALSE(put(*m, PageId("1", 0), ""));
  EXPECT_FALSE(put(*m, PageId("1", 0), std::string(17, 'x')));  // page size 16
  EXPECT_TRUE(d.changed().empty());
  ASSERT_TRUE(put(*m, PageId("1", 0), std::string(16, 'x')));
  MetricDeltas again;
  EXPECT_FALSE(put(*m, PageId("1", 0), "y"));
  EXPECT_EQ(again.changed(), std::vector<std::string>{"Client.CachePutBenignRacingErrors"});
  EXPECT_EQ(again[metric::kCachePutBenignRacingErrors], 1);
}

TEST_F(CacheManagerTest, EvictsByPolicyWhenTheStoreIsFull) {
  // Room for two 10-byte pages. Page A is put first, then B; then the reads
  // below; then C must evict one of them.
  struct Case {
    EvictionPolicy policy;
    std::vector<std::string> reads;
    std::string victim;
  };
  const Case cases[] = {
      {EvictionPolicy::Lru, {}, "A"},     // least recently put
      {EvictionPolicy::Lru, {"A"}, "B"},  // A read after B was put
      {EvictionPolicy::Lfu, {"A"}, "B"},  // B read least often
      {EvictionPolicy::Lfu, {"B", "B", "A"}, "A"},
      {EvictionPolicy::Lfu, {"A", "B"}, "?"},  // a tie: either goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << debug_text(c.policy) << " reads " << c.reads.size() << " victim " << c.victim);
    stores_.clear();
    auto m = make(20, c.policy);
    ASSERT_TRUE(put(*m, PageId("A", 0), std::string(10, 'a')));
    ASSERT_TRUE(put(*m, PageId("B", 0), std::string(10, 'b')));
    for (const auto& r : c.reads) EXPECT_EQ(get(*m, PageId(r, 0)).size(), 10u);
    MetricDeltas d;
    ASSERT_TRUE(put(*m, PageId("C", 0), std::string(10, 'c')));
    EXPECT_EQ(d[metric::kCachePagesEvicted], 1);
    EXPECT_EQ(d[metric::kCacheBytesEvicted], 10);
    EXPECT_EQ(m->page_count(), 2u);
    EXPECT_EQ(m->used_bytes(0), 20u);
    const bool a_gone = !m->find(PageId("A", 0));
    const bool b_gone = !m->find(PageId("B", 0));
    EXPECT_NE(a_gone, b_gone);
    if (c.victim != "?") {
      EXPECT_TRUE(c.victim == "A" ? a_gone : b_gone);
    }
    const std::string victim = a_gone ? "A" : "B";
    // Its file is gone, and so is its file's entry (it was the last page).
    EXPECT_FALSE(fs::exists(file_of(PageId(victim, 0))));
    EXPECT_TRUE(m->cached_pages_of(victim).empty());
  }
}

// A read that finds a page in the index just as a put of another page
// evicts it ranks the page again after it has left (here the clock read
// between the two runs the evicting put). Offered later as a victim, that
// rank frees nothing and must remove nothing: the file at the page's name
// may by then be a new copy that a put of the page has written and is about
// to index.
TEST_F(CacheManagerTest, APageRankedAgainAfterItsEvictionIsNotEvictedTwice) {
  const PageId x("x", 0), y("y", 0), w("w", 0);
  const auto stripe = [](const PageId& p) { return page_hash(p) & 0x3FF; };
  ASSERT_NE(stripe(x), stripe(y));  // the evicting put runs while the read holds x
  ASSERT_NE(stripe(x), stripe(w));  // and the last put while the put of x holds it
  CacheSettings s;
  s.page_size = 16;
  s.dir_capacity = 16;  // one page
  s.eviction_policy = EvictionPolicy::Lru;
  s.ttl = std::chrono::hours(1);  // a read asks the clock between lookup and ranking
  auto store = std::make_shared<ScriptedStore>(dir_.path() / "0" / "16");
  stores_.push_back(store);
  std::atomic<bool> evict_on_clock{false};
  std::shared_ptr<LocalCacheManager> m;
  m = LocalCacheManager::create(s, {store}, [&] {
    if (evict_on_clock.exchange(false)) {
      EXPECT_TRUE(put(*m, y, std::string(16, 'y')));
    }
    return clock_.now();
  });

  ASSERT_TRUE(put(*m, x, std::string(16, 'x')));
  evict_on_clock = true;
  EXPECT_EQ(get(*m, x), "");  // evicted under the read
  ASSERT_FALSE(m->find(x));

  // x is put again (evicting y) and waits, written, before it is indexed...
  store->written_gate = std::make_shared<rt::Event>();
  auto again = rt::spawn(m->put(x, bytes_of(std::string(16, 'X'))));
  ASSERT_TRUE(korvane::testing::eventually([&] { return store->puts_written == 3; }));
  // ...while a put of w finds the store full with nothing indexed to evict.
  MetricDeltas d;
  EXPECT_FALSE(put(*m, w, std::string(16, 'w')));
  EXPECT_EQ(d[metric::kCachePagesEvicted], 0);
  store->written_gate->set();
  EXPECT_TRUE(run(again.join()));

  ASSERT_TRUE(m->find(x));
  EXPECT_EQ(slurp(file_of(x)), std::string(16, 'X')) << "an indexed page lost its file";
  EXPECT_EQ(get(*m, x), std::string(16, 'X'));
  EXPECT_EQ(m->used_bytes(0), 16u);
}

TEST_F(CacheManagerTest, AnOversizedPageEmptiesTheStoreBeforeItFails) {
  auto m = make(12);
  run(m->file_overwritten("A", {1, 1}));
  ASSERT_TRUE(put(*m, PageId("A", 0), "aaaaa"));
  ASSERT_TRUE(put(*m, PageId("B", 0), "bbbbb"));
  ASSERT_TRUE(fs::exists(identity_path(stores_[0]->root(), "A")));
  MetricDeltas d;
  EXPECT_FALSE(put(*m, PageId("C", 0), std::string(13, 'c')));  // fits a page, not the store
  EXPECT_EQ(d[metric::kCachePutInsufficientSpaceErrors], 1);
  EXPECT_EQ(d[metric::kCachePutErrors], 1);
  EXPECT_EQ(d[metric::kCachePagesEvicted], 2);
  EXPECT_EQ(m->page_count(), 0u);
  EXPECT_EQ(m->used_bytes(0), 0u);
  EXPECT_FALSE(fs::exists(file_of(PageId("A", 0))));
  EXPECT_FALSE(fs::exists(file_of(PageId("B", 0))));
  EXPECT_FALSE(fs::exists(identity_path(stores_[0]->root(), "A")));
}

TEST_F(CacheManagerTest, IdentityIsWrittenWithAFilesFirstPageOnly) {
  auto m = make(1000);
  run(m->file_overwritten("9", {100, 7}));
  ASSERT_TRUE(put(*m, PageId("9", 0), "p0"));
  const auto id_file = identity_path(stores_[0]->root(), "9");
  EXPECT_EQ(slurp(id_file), "100,7");
  // Later pages leave the identity on disk as it is (the same one, written
  // otherwise), and write it back where it went missing.
  write_text(id_file, " 100,7\n");
  ASSERT_TRUE(put(*m, PageId("9", 1), "p1"));
  EXPECT_EQ(slurp(id_file), " 100,7\n");
  fs::remove(id_file);
  ASSERT_TRUE(put(*m, PageId("9", 2), "p2"));
  EXPECT_EQ(slurp(id_file), "100,7");

  // The same identity again changes nothing; a new one drops every page.
  log::CaptureScope logs;
  run(m->file_overwritten("9", {100, 7}));
  EXPECT_EQ(m->page_count(), 3u);
  run(m->file_overwritten("9", {200, 8}));
  EXPECT_EQ(m->page_count(), 0u);
  EXPECT_EQ(m->recorded_identity("9"), (FileIdentity{200, 8}));
  EXPECT_EQ(logs.find(log::Level::kWarn, "file overwritten; invalidating cached pages").size(), 1u);
  EXPECT_FALSE(fs::exists(file_of(PageId("9", 0))));
}

TEST_F(CacheManagerTest, DeleteRemovesOnceAndCountsTheSecondTry) {
  auto m = make(1000);
  ASSERT_TRUE(put(*m, PageId("5", 0), "x"));
  run(m->file_overwritten("5", {1, 2}));
  ASSERT_TRUE(run(stores_[0]->write_identity("5", {1, 2})).ok());
  MetricDeltas d;
  EXPECT_TRUE(run(m->delete_page(PageId("5", 0))));
  EXPECT_FALSE(run(m->delete_page(PageId("5", 0))));
  EXPECT_EQ(d[metric::kCacheDeleteNonExistingPageErrors], 1);
  EXPECT_FALSE(fs::exists(file_of(PageId("5", 0))));
  EXPECT_FALSE(fs::exists(identity_path(stores_[0]->root(), "5")));
  EXPECT_EQ(m->used_bytes(0), 0u);
  // Invalidating a file with nothing cached logs nothing.
  log::CaptureScope logs;
  run(m->invalidate_file("5"));
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(CacheManagerTest, ExpiredPagesAreDiscardedWithTheirFiles) {
  auto m = make(1000, EvictionPolicy::Lru, std::chrono::seconds(1));
  run(m->file_overwritten("3", {1, 1}));
  ASSERT_TRUE(put(*m, PageId("3", 0), "old"));
  const auto id_file = identity_path(stores_[0]->root(), "3");
  ASSERT_TRUE(fs::exists(id_file));
  clock_.advance(std::chrono::seconds(1));  // equal to the ttl: not expired
  EXPECT_EQ(get(*m, PageId("3", 0)), "old");
  clock_.advance(std::chrono::milliseconds(1));
  MetricDeltas d;
  EXPECT_EQ(get(*m, PageId("3", 0)), "");
  EXPECT_EQ(d[metric::kCachePagesDiscarded], 1);
  EXPECT_EQ(d[metric::kCacheBytesDiscarded], 3);
  EXPECT_EQ(m->used_bytes(0), 0u);
  // The file goes too (disk use stays within the capacity), and the identity
  // with the file's last page.
  EXPECT_FALSE(fs::exists(file_of(PageId("3", 0))));
  EXPECT_FALSE(fs::exists(id_file));
  EXPECT_EQ(get(*m, PageId("3", 0)), "");
  EXPECT_EQ(d[metric::kCachePagesDiscarded], 1);

  // The sweep deletes what expired and keeps the rest.
  ASSERT_TRUE(put(*m, PageId("3", 1), "a"));
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(put(*m, PageId("3", 2), "b"));
  run(m->expire_pages());
  EXPECT_FALSE(m->find(PageId("3", 1)));
  EXPECT_TRUE(m->find(PageId("3", 2)));
  EXPECT_FALSE(fs::exists(file_of(PageId("3", 1))));
}

TEST_F(CacheManagerTest, TheSweepTaskRunsOnItsOwn) {
  auto m = make(1000, EvictionPolicy::Lru, std::chrono::seconds(1));
  ASSERT_TRUE(put(*m, PageId("s", 0), "x"));
  clock_.advance(std::chrono::seconds(5));
  LocalCacheManager::spawn_ttl_task(m);  // first sweep one period (1 s) from now
  // The sweep drops the page from the index first and removes its file after
  // (on the blocking pool): wait for both, within a bound.
  const fs::path file = file_of(PageId("s", 0));
  run([](LocalCacheManager& m, fs::path file) -> asio::awaitable<void> {
    for (int i = 0; i < 1000 && (m.page_count() > 0 || fs::exists(file)); ++i) {
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
  }(*m, file));
  EXPECT_EQ(m->page_count(), 0u);
  EXPECT_FALSE(fs::exists(file_of(PageId("s", 0))));
}

// Many tasks putting, reading and deleting pages of a store that holds only a
// few: afterwards the accounting matches the index, and the files on disk
// are exactly the indexed pages.
TEST_F(CacheManagerTest, ConcurrentUseKeepsIndexAccountingAndDiskInStep) {
  for (EvictionPolicy policy : {EvictionPolicy::Lru, EvictionPolicy::Lfu}) {
    SCOPED_TRACE(debug_text(policy));
    stores_.clear();
    auto m = make(60, policy);
    run([](std::shared_ptr<LocalCacheManager> m) -> asio::awaitable<void> {
      std::vector<rt::Task<void>> tasks;
      for (unsigned seed = 1; seed <= 8; ++seed) {
        tasks.push_back(rt::spawn(
            [](std::shared_ptr<LocalCacheManager> m, unsigned seed) -> asio::awaitable<void> {
              std::minstd_rand rng(seed);
              for (int op = 0; op < 150; ++op) {
                const PageId page(std::to_string(rng() % 4), rng() % 6);
                switch (rng() % 4) {
                  case 0:
                  case 1: {
                    Bytes data = Bytes::copy_of(std::string(1 + rng() % 16, 'a' + seed));
                    (void)co_await m->put(page, std::move(data));
                    break;
                  }
                  case 2:
                    (void)co_await m->get(page, 0, 16);
                    break;
                  default:
                    (void)co_await m->delete_page(page);
                }
              }
            }(m, seed)));
      }
      for (auto& t : tasks) co_await t.join();
    }(m));

    // A page whose file an eviction removed while a put of it ran again is
    // dropped by its next read; read every page once.
    for (int f = 0; f < 4; ++f) {
      for (int i = 0; i < 6; ++i) (void)get(*m, PageId(std::to_string(f), i));
    }
    std::uint64_t indexed_bytes = 0;
    std::vector<std::string> indexed_files;
    for (int f = 0; f < 4; ++f) {
      for (int i = 0; i < 6; ++i) {
        const PageId p(std::to_string(f), i);
        if (auto info = m->find(p)) {
          indexed_bytes += info->size;
          indexed_files.push_back(fs::relative(file_of(p), stores_[0]->root()).string());
          EXPECT_EQ(fs::file_size(file_of(p)), info->size) << indexed_files.back();
        }
      }
    }
    EXPECT_EQ(m->used_bytes(0), indexed_bytes);
    EXPECT_LE(indexed_bytes, 60u);
    std::vector<std::string> on_disk;
    for (const auto& p : tree(stores_[0]->root())) {
      if (fs::is_regular_file(stores_[0]->root() / p) && !p.ends_with(".identity")) {
        on_disk.push_back(p);
      }
    }
    std::sort(indexed_files.begin(), indexed_files.end());
    EXPECT_EQ(on_disk, indexed_files);
  }
}

TEST(CacheManagerSettings, SweepPeriodCapacityAndPageSize) {
  using std::chrono::seconds;
  EXPECT_EQ(LocalCacheManager::sweep_period(seconds(5)), seconds(5));
  EXPECT_EQ(LocalCacheManager::sweep_period(seconds(3600)), seconds(60));
  EXPECT_EQ(LocalCacheManager::sweep_period(std::chrono::milliseconds(10)), seconds(1));
  EXPECT_EQ(dir_capacity_for(20ull << 30), 20401094656u);
  EXPECT_EQ(dir_capacity_for(100), 95u);
  EXPECT_EQ(dir_capacity_for(UINT64_MAX), 17524406870024073216u);  // computed in double

  KorvaneConfig config;
  config.cache_page_size = 0;
  config.cache_ttl_seconds = 0;
  const auto s = CacheSettings::from_config(config);
  EXPECT_EQ(s.page_size, 1u << 20);
  EXPECT_FALSE(s.ttl);
  config.cache_ttl_seconds = UINT64_MAX;  // saturates, never wraps
  EXPECT_GT(*CacheSettings::from_config(config).ttl, std::chrono::hours(24 * 365 * 100));
}

TEST_F(CacheManagerTest, GaugesShowCapacityPerStore) {
  auto m = make(95, EvictionPolicy::Lfu, {}, 2);
  m->init_gauges();
  EXPECT_EQ(gauge(metric::kCacheSpaceAvailable), 190);
  EXPECT_EQ(gauge(metric::kCacheSpaceUsed), 0);
  EXPECT_EQ(gauge(metric::kCacheState), 2);
  ASSERT_TRUE(put(*m, PageId("g", 0), "1234"));
  EXPECT_EQ(gauge(metric::kCachePages), 1);
  EXPECT_EQ(gauge(metric::kCacheSpaceUsed), 4);
  EXPECT_EQ(gauge(metric::kCacheSpaceAvailable), 186);
}

TEST_F(CacheManagerTest, APageWhoseFileVanishedLeavesTheIndex) {
  auto m = make(100);
  ASSERT_TRUE(put(*m, PageId("v", 0), "abcdef"));
  ASSERT_TRUE(put(*m, PageId("v", 1), "ghijkl"));
  fs::remove(file_of(PageId("v", 0)));        // a /tmp cleaner
  write_text(file_of(PageId("v", 1)), "gh");  // truncated
  EXPECT_EQ(get(*m, PageId("v", 0), 2, 3), "");
  EXPECT_EQ(get(*m, PageId("v", 1)), "");
  EXPECT_EQ(m->page_count(), 0u);
  EXPECT_EQ(m->used_bytes(0), 0u);
  EXPECT_FALSE(fs::exists(file_of(PageId("v", 1))));
  // Stored again, not refused as already cached.
  EXPECT_TRUE(put(*m, PageId("v", 0), "abcdef"));
  EXPECT_EQ(get(*m, PageId("v", 0), 2, 3), "cde");
}

TEST_F(CacheManagerTest, StoreFailuresAreLoggedCountedAndMissed) {
  auto m = make(100);
  ASSERT_TRUE(put(*m, PageId("r", 0), "cached"));
  stores_[0]->fail_puts = true;
  stores_[0]->fail_gets = true;
  MetricDeltas d;
  log::CaptureScope logs;
  EXPECT_FALSE(put(*m, PageId("w", 0), "data"));
  EXPECT_EQ(d[metric::kCachePutStoreWriteErrors], 1);
  EXPECT_EQ(d[metric::kCachePutErrors], 1);
  EXPECT_EQ(m->used_bytes(0), 6u);  // the failed put's reservation is back
  EXPECT_FALSE(m->find(PageId("w", 0)));
  EXPECT_EQ(logs.find(log::Level::kWarn, "put: failed to write page to store").size(), 1u);

  EXPECT_EQ(get(*m, PageId("r", 0)), "");
  EXPECT_EQ(d[metric::kCacheGetStoreReadErrors], 1);
  EXPECT_EQ(d[metric::kCacheGetErrors], 1);
  EXPECT_EQ(d[metric::kCacheBytesReadCache], 0);
  const auto warned = logs.find(log::Level::kWarn, "get: failed to read page from store");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "internal error: read page file");
  EXPECT_TRUE(m->find(PageId("r", 0)));  // a read failure does not drop the page
}

// Starts a put of `page`, cancels it once `reached()` holds and waits for
// its end.
template <class Reached>
void cancel_put_when(LocalCacheManager& m, const PageId& page, std::string data, Reached reached) {
  run([](LocalCacheManager& m, const PageId& page, std::string data,
         Reached reached) -> asio::awaitable<void> {
    asio::cancellation_signal cancel;
    auto done = std::make_shared<rt::Event>();
    // No co_await inside the spawning expression: g++ 12 mishandles the
    // handler temporary there.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, m.put(page, bytes_of(data)),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [done](std::exception_ptr, bool) { done->set(); }));
    for (int i = 0; i < 5000 && !reached(); ++i) co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(reached());
    cancel.emit(asio::cancellation_type::terminal);
    co_await done->wait();
  }(m, page, std::move(data), std::move(reached)));
}

TEST_F(CacheManagerTest, ACancelledPutLeavesNeitherReservationNorFiles) {
  auto m = make(20);
  ASSERT_TRUE(put(*m, PageId("old", 0), std::string(15, 'o')));
  stores_[0]->gate = std::make_shared<rt::Event>();  // never opened
  // The put evicts "old", then waits in the store; it is cancelled there.
  cancel_put_when(*m, PageId("new", 0), std::string(10, 'n'),
                  [&store = *stores_[0]] { return store.puts_started == 2; });
  EXPECT_EQ(m->used_bytes(0), 0u);
  EXPECT_EQ(m->page_count(), 0u);
  EXPECT_FALSE(fs::exists(file_of(PageId("old", 0))));
  EXPECT_FALSE(fs::exists(file_of(PageId("new", 0))));
}

// A put stopped once its page is indexed (here while it persists the file's
// identity) leaves the page on its file's list, so that an overwrite of the
// file still drops it instead of serving the old bytes.
TEST_F(CacheManagerTest, APutStoppedAfterIndexingLeavesThePageWhereInvalidationFindsIt) {
  auto m = make(100);
  run(m->file_overwritten("f", {1, 1}));
  stores_[0]->identity_gate = std::make_shared<rt::Event>();  // never opened
  cancel_put_when(*m, PageId("f", 0), "old",
                  [&store = *stores_[0]] { return store.identity_writes_started == 1; });
  ASSERT_TRUE(m->find(PageId("f", 0)));
  EXPECT_EQ(m->cached_pages_of("f"), std::vector<std::uint64_t>{0});

  run(m->file_overwritten("f", {2, 2}));
  EXPECT_EQ(m->page_count(), 0u);
  EXPECT_EQ(m->used_bytes(0), 0u);
  EXPECT_FALSE(fs::exists(file_of(PageId("f", 0))));
}

// A page read from one version of a file whose store write is still under
// way when the file is found changed is refused once written, and its file
// removed: it would otherwise be served as the new version's.
TEST_F(CacheManagerTest, APutOfAVersionTheCacheLeftWhileItWroteIsRefused) {
  auto m = make(100);
  run(m->file_overwritten("f", {1, 1}));
  auto gate = std::make_shared<rt::Event>();
  stores_[0]->gate = gate;
  const PageId page("f", 0);  // outlives the put, which holds a reference
  auto put = rt::spawn(m->put(page, bytes_of("old"), FileIdentity{1, 1}));
  ASSERT_TRUE(korvane::testing::eventually([&] { return stores_[0]->puts_started == 1; }));
  run(m->file_overwritten("f", {2, 2}));
  gate->set();
  EXPECT_FALSE(run(put.join()));
  EXPECT_FALSE(m->find(PageId("f", 0)));
  EXPECT_EQ(m->used_bytes(0), 0u);
  EXPECT_FALSE(fs::exists(file_of(PageId("f", 0))));
  // The version the cache records is stored.
  stores_[0]->gate.reset();
  EXPECT_TRUE(run(m->put(PageId("f", 0), bytes_of("new"), FileIdentity{2, 2})));
  EXPECT_EQ(get(*m, PageId("f", 0)), "new");
}

// Caches page 0 of file "f" (identity 1,1) in a store with room for one
// such page, then starts a put of `g` that evicts it and stops that put at
// the removal of f's identity, until `gate` opens.
rt::Task<bool> evict_f_until(LocalCacheManager& m, ScriptedStore& store, const PageId& g,
                             std::shared_ptr<rt::Event> gate) {
  run(m.file_overwritten("f", {1, 1}));
  EXPECT_TRUE(run(m.put(PageId("f", 0), bytes_of(std::string(10, 'a')))));
  store.identity_delete_gate = std::move(gate);
  auto evicting = rt::spawn(m.put(g, bytes_of(std::string(10, 'g'))));
  EXPECT_TRUE(korvane::testing::eventually([&] { return store.identity_deletes_started == 1; }));
  return evicting;
}

// What a process starting from the files below `root` restores.
std::shared_ptr<LocalCacheManager> restored_from(const fs::path& root, ManualClock& clock) {
  CacheSettings s;
  s.page_size = 16;
  s.dir_capacity = 12;
  auto m = LocalCacheManager::create(s, {std::make_shared<LocalPageStore>(root)}, clock.fn());
  (void)run(m->restore());
  return m;
}

// A file whose last page was just evicted is cached again while the removal
// of its identity file is still under way: the identity must be on disk
// afterwards, or the next process throws the new page away at restore.
TEST_F(CacheManagerTest, AFileCachedAgainWhileItsIdentityIsRemovedKeepsItOnDisk) {
  auto m = make(12);
  auto gate = std::make_shared<rt::Event>();
  const PageId g("g", 0);  // outlives the put, which holds a reference
  auto evicting = evict_f_until(*m, *stores_[0], g, gate);
  ASSERT_TRUE(put(*m, PageId("f", 1), "b"));
  gate->set();
  EXPECT_TRUE(run(evicting.join()));
  EXPECT_EQ(slurp(identity_path(stores_[0]->root(), "f")), "1,1");

  m.reset();
  auto next = restored_from(stores_[0]->root(), clock_);
  EXPECT_EQ(get(*next, PageId("f", 1)), "b");
  EXPECT_EQ(next->recorded_identity("f"), (FileIdentity{1, 1}));
}

// An identity whose write is still under way when the file's last page is
// evicted must not outlive the page: the eviction's removal of the identity
// may come first, and a long-lived process would then gather one orphaned
// identity file per file that went through the cache. Both writers: the
// put of the file's first page, and the write-back after an eviction whose
// file was cached again meanwhile.
TEST_F(CacheManagerTest, AnIdentityWrittenWhileItsFilesLastPageIsEvictedGoesWithIt) {
  const PageId g("g", 0), h("h", 0), f0("f", 0), f1("f", 1);  // outlive the tasks
  const auto identity_file = [&] { return identity_path(stores_[0]->root(), "f"); };
  {
    SCOPED_TRACE("the put of the first page");
    stores_.clear();
    auto m = make(12);  // one 10-byte page
    run(m->file_overwritten("f", {1, 1}));
    auto write_gate = std::make_shared<rt::Event>();
    stores_[0]->identity_gate = write_gate;
    auto putting = rt::spawn(m->put(f0, bytes_of(std::string(10, 'a'))));
    ASSERT_TRUE(
        korvane::testing::eventually([&] { return stores_[0]->identity_writes_started == 1; }));
    ASSERT_TRUE(put(*m, g, std::string(10, 'g')));  // evicts f0, f's last page
    ASSERT_TRUE(m->cached_pages_of("f").empty());
    write_gate->set();
    EXPECT_TRUE(run(putting.join()));
    EXPECT_FALSE(fs::exists(identity_file())) << "an identity outlived its file's pages";
  }
  {
    SCOPED_TRACE("the write-back after an eviction");
    stores_.clear();
    auto m = make(12);
    auto delete_gate = std::make_shared<rt::Event>();
    auto evicting = evict_f_until(*m, *stores_[0], g, delete_gate);
    ASSERT_TRUE(put(*m, f1, "b"));  // cached again: the write-back follows
    auto write_gate = std::make_shared<rt::Event>();
    stores_[0]->identity_gate = write_gate;
    delete_gate->set();
    ASSERT_TRUE(
        korvane::testing::eventually([&] { return stores_[0]->identity_writes_started == 3; }));
    stores_[0]->identity_delete_gate.reset();
    ASSERT_TRUE(put(*m, h, "hh"));  // evicts f1, f's last page (g holds its room)
    ASSERT_TRUE(m->cached_pages_of("f").empty());
    write_gate->set();
    EXPECT_TRUE(run(evicting.join()));
    EXPECT_FALSE(fs::exists(identity_file())) << "an identity outlived its file's pages";
  }
}

// The identity written back after an eviction must be that of the pages on
// disk: written while an overwrite is still dropping them, the new identity
// would make a process that starts from this disk serve them as the new
// version's.
TEST_F(CacheManagerTest, NoIdentityIsWrittenBackWhileAnOverwriteDropsThePages) {
  auto m = make(12);
  auto identity_gate = std::make_shared<rt::Event>();
  const PageId g("g", 0), f1("f", 1);  // outlive the tasks, which hold references
  auto evicting = evict_f_until(*m, *stores_[0], g, identity_gate);
  ASSERT_TRUE(run(m->put(f1, bytes_of("o"), FileIdentity{1, 1})));
  // A read of the old page holds it while the overwrite waits to drop it.
  auto read_gate = std::make_shared<rt::Event>();
  stores_[0]->read_gate = read_gate;
  auto reading = rt::spawn(m->get(f1, 0, 16));
  ASSERT_TRUE(korvane::testing::eventually([&] { return stores_[0]->gets_started == 1; }));
  auto overwriting = rt::spawn(m->file_overwritten("f", {2, 2}));
  ASSERT_TRUE(korvane::testing::eventually([&] {
    return m->recorded_identity("f") == FileIdentity{2, 2};
  }));
  identity_gate->set();
  EXPECT_TRUE(run(evicting.join()));
  // The disk as a crash at this point would leave it.
  const fs::path copy = dir_.path() / "copy";
  fs::copy(stores_[0]->root(), copy, fs::copy_options::recursive);
  read_gate->set();
  run(reading.join());
  run(overwriting.join());

  auto next = restored_from(copy, clock_);
  run(next->file_overwritten("f", {2, 2}));
  EXPECT_EQ(get(*next, f1), "") << "a page of the old version passed for the new one";
}

// A page of the new version cached while an overwrite still drops the old
// pages writes no identity then; once the old pages are gone the new
// identity must reach the disk, or the next process loses the page (to the
// old identity left beside it, or to no identity at all).
TEST_F(CacheManagerTest, APageCachedWhileAnOverwriteDropsTheOldOnesKeepsTheNewIdentity) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> old_pages;
    // The new page is put once the overwrite has taken the old pages off
    // the file's list (the last one's removal then takes the identity), or
    // while the list still holds them.
    bool after_old_pages_unlisted;
  };
  for (const Case& c :
       {Case{"old pages still listed", {0, 1}, false}, Case{"old pages unlisted", {0}, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = std::make_shared<ScriptedStore>(dir.path() / "16");
    CacheSettings s;
    s.page_size = 16;
    s.dir_capacity = 100;
    auto m = LocalCacheManager::create(s, {store}, clock_.fn());
    run(m->file_overwritten("f", {1, 1}));
    for (std::uint64_t i : c.old_pages) ASSERT_TRUE(put(*m, PageId("f", i), "old"));

    // The overwrite stops at its first page removal (a read holds page 0),
    // or at the removal of the identity.
    auto read_gate = std::make_shared<rt::Event>();
    auto identity_gate = std::make_shared<rt::Event>();
    store->read_gate = read_gate;
    store->identity_delete_gate = identity_gate;
    const PageId old0("f", 0), fresh("f", 7);  // outlive the tasks, which hold references
    auto reading = rt::spawn(m->get(old0, 0, 16));
    ASSERT_TRUE(korvane::testing::eventually([&] { return store->gets_started == 1; }));
    auto overwriting = rt::spawn(m->file_overwritten("f", {2, 2}));
    ASSERT_TRUE(korvane::testing::eventually([&] {
      return m->recorded_identity("f") == FileIdentity{2, 2};
    }));
    if (c.after_old_pages_unlisted) {
      read_gate->set();
      ASSERT_TRUE(
          korvane::testing::eventually([&] { return store->identity_deletes_started == 1; }));
    }
    ASSERT_TRUE(run(m->put(fresh, bytes_of("new"), FileIdentity{2, 2})));
    read_gate->set();
    identity_gate->set();
    run(reading.join());
    run(overwriting.join());
    EXPECT_EQ(slurp(identity_path(store->root(), "f")), "2,2");

    m.reset();
    auto next = restored_from(store->root(), clock_);
    run(next->file_overwritten("f", {2, 2}));
    EXPECT_EQ(get(*next, fresh), "new");
  }
}

// A batch read into the caller's memory that its caller abandons goes on
// until its store reads end, holding the memory through the requests' keep.
TEST_F(CacheManagerTest, AnAbandonedBatchReadKeepsTheCallersMemoryUntilItsReadsEnd) {
  auto m = make(100);
  ASSERT_TRUE(put(*m, PageId("b", 0), "first page"));
  ASSERT_TRUE(put(*m, PageId("b", 1), "second one"));
  auto gate = std::make_shared<rt::Event>();
  stores_[0]->read_gate = gate;
  auto memory = std::make_shared<std::string>(20, '?');
  std::weak_ptr<std::string> watch = memory;
  auto bytes = std::as_writable_bytes(std::span(memory->data(), memory->size()));
  std::vector<PageReadInto> requests{{PageId("b", 0), 0, bytes.first(10), memory},
                                     {PageId("b", 1), 0, bytes.subspan(10), memory}};
  memory.reset();
  run([](LocalCacheManager& m, ScriptedStore& store,
         std::vector<PageReadInto> requests) -> asio::awaitable<void> {
    asio::cancellation_signal cancel;
    auto done = std::make_shared<rt::Event>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, m.get_batch_into(std::move(requests)),
                   asio::bind_cancellation_slot(
                       cancel.slot(),
                       [done](std::exception_ptr, std::vector<std::uint64_t>) { done->set(); }));
    for (int i = 0; i < 5000 && store.gets_started < 2; ++i) {
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store.gets_started, 2);
    cancel.emit(asio::cancellation_type::terminal);
    co_await done->wait();
  }(*m, *stores_[0], std::move(requests)));
  EXPECT_FALSE(watch.expired()) << "the reads still under way keep the memory";
  gate->set();
  EXPECT_TRUE(korvane::testing::eventually([&] { return watch.expired(); }));
}

TEST_F(CacheManagerTest, AsyncPutsBeyondThePermitsAreDropped) {
  auto m = make(100, EvictionPolicy::Lru, {}, 1, /*async_threads=*/1);
  auto gate = std::make_shared<rt::Event>();
  stores_[0]->gate = gate;
  MetricDeltas d;
  m->put_async(PageId("a", 0), bytes_of("first"));
  m->put_async(PageId("a", 1), bytes_of("second"));
  EXPECT_EQ(d[metric::kCachePutAsyncRejectionErrors], 1);
  gate->set();
  // The first one completes; wait for it with a bounded wait.
  run([](LocalCacheManager& m) -> asio::awaitable<void> {
    for (int i = 0; i < 5000 && !m.find(PageId("a", 0)); ++i) {
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
  }(*m));
  EXPECT_TRUE(m->find(PageId("a", 0)));
  EXPECT_FALSE(m->find(PageId("a", 1)));
  EXPECT_EQ(stores_[0]->puts_started.load(), 1);
}

}  // namespace
}  // namespace korvane::cache::testing
