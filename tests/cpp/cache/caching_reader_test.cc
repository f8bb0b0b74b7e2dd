#include "cache/caching_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cache/store/local.h"
#include "cache_testing.h"

namespace korvane::cache::testing {
namespace {

namespace asio = boost::asio;

// The wrapped reader: a file held in memory; records every range asked for.
class FakeFile final : public RangeReader, public RangeReaderInto {
 public:
  explicit FakeFile(std::string content) : content_(std::move(content)) {}

  asio::awaitable<Result<Bytes>> read_range(std::int64_t start, std::int64_t end) override {
    reads.emplace_back(start, end);
    if (during_read) co_await during_read();
    if (error) co_return *error;
    auto n = static_cast<std::size_t>(end - start);
    if (short_by) n -= short_by;
    co_return Bytes::copy_of(std::string_view(content_).substr(start, n + extra));
  }

  asio::awaitable<Result<std::uint64_t>> read_range_into(std::int64_t start, std::int64_t end,
                                                         std::span<std::byte> dst) override {
    reads.emplace_back(start, end);
    if (during_read) co_await during_read();
    if (error) co_return *error;
    EXPECT_EQ(dst.size(), static_cast<std::size_t>(end - start));
    const std::size_t n = static_cast<std::size_t>(end - start) - short_by;
    std::memcpy(dst.data(), content_.data() + start, n);
    co_return std::uint64_t{n};
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> reads;
  std::optional<SdkError> error;
  std::size_t short_by = 0;
  std::size_t extra = 0;  // bytes beyond the range (past the page)
  // Runs while a range is being read: what happens meanwhile elsewhere.
  std::function<asio::awaitable<void>()> during_read;

 private:
  std::string content_;
};

// 35 bytes: pages of 10 are [0,10) [10,20) [20,30) [30,35).
const std::string kContent = "0123456789abcdefghijABCDEFGHIJvwxyz";

class CachingReaderTest : public ::testing::Test {
 protected:
  CachingReaderTest() {
    CacheSettings s;
    s.page_size = 10;
    s.dir_capacity = 1000;
    manager_ = LocalCacheManager::create(s, {std::make_shared<LocalPageStore>(dir_.path() / "10")});
  }
  CachingReadContext context(bool store = true) {
    return {manager_,
            make_file_key("77"),
            static_cast<std::int64_t>(kContent.size()),
            store,
            /*store_in_background=*/false,
            /*version=*/std::nullopt};
  }
  std::string read(FakeFile& file, std::int64_t start, std::int64_t end, bool store = true) {
    auto r = run(read_through_cache(context(store), file, start, end));
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? text_of(*r) : "<error>";
  }

  TempDir dir_;
  std::shared_ptr<LocalCacheManager> manager_;
};

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST_F(CachingReaderTest, MissesFetchWholePagesOnceAndHitsAreByteExact) {
  struct Case {
    std::int64_t start, end;
    Ranges fetched;  // on a cold cache
  };
  const Case cases[] = {
      {2, 7, {{0, 10}}},               // inside one page
      {5, 15, {{0, 10}, {10, 20}}},    // tail of one page, head of the next
      {28, 35, {{20, 30}, {30, 35}}},  // the last page is cut at the file's end
      {0, 35, {{0, 10}, {10, 20}, {20, 30}, {30, 35}}},
      {33, 34, {{30, 35}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.start << ", " << c.end << ")");
    for (std::uint64_t i = 0; i < 4; ++i) (void)run(manager_->delete_page(PageId("77", i)));
    FakeFile file(kContent);
    const std::string want = kContent.substr(c.start, c.end - c.start);
    MetricDeltas d;
    EXPECT_EQ(read(file, c.start, c.end), want);
    EXPECT_EQ(file.reads, c.fetched);
    std::int64_t fetched_bytes = 0;
    for (auto [s, e] : c.fetched) fetched_bytes += e - s;
    EXPECT_EQ(d[metric::kCacheBytesReadExternal], fetched_bytes);
    EXPECT_EQ(d[metric::kCacheBytesRequestedExternal], fetched_bytes);
    // Stored: the same range again reads nothing from the file.
    file.reads.clear();
    EXPECT_EQ(read(file, c.start, c.end), want);
    EXPECT_TRUE(file.reads.empty());
    EXPECT_EQ(d[metric::kCacheBytesReadExternal], fetched_bytes);
  }
}

// The form that reads into the caller's memory: the same pages fetched, the
// same bytes, hits straight from the store, and the same short-read error.
TEST_F(CachingReaderTest, ReadingIntoTheCallersMemory) {
  auto read_into = [&](FakeFile& file, std::int64_t start,
                       std::int64_t end) -> Result<std::string> {
    auto owner = std::make_shared<std::string>(static_cast<std::size_t>(end - start), '?');
    auto dst = std::as_writable_bytes(std::span<char>(owner->data(), owner->size()));
    auto r = run(read_through_cache_into(context(), file, start, end, dst, owner));
    if (!r) return r.error();
    EXPECT_EQ(*r, owner->size());
    return *owner;
  };
  // Pages 1 and 3 are cached; [5, 35) needs pages 0 (in part) and 2 (whole).
  ASSERT_TRUE(run(manager_->put(PageId("77", 1), bytes_of(kContent.substr(10, 10)))));
  ASSERT_TRUE(run(manager_->put(PageId("77", 3), bytes_of(kContent.substr(30, 5)))));
  FakeFile file(kContent);
  MetricDeltas d;
  EXPECT_EQ(read_into(file, 5, 35).value_or("<error>"), kContent.substr(5));
  EXPECT_EQ(file.reads, (Ranges{{0, 10}, {20, 30}}));
  EXPECT_EQ(d[metric::kCacheBytesReadExternal], 20);
  EXPECT_EQ(d[metric::kCacheBytesReadCache], 15);
  // Both fetched pages were stored whole.
  EXPECT_EQ(text_of(run(manager_->get(PageId("77", 0), 0, 10))), kContent.substr(0, 10));
  EXPECT_EQ(text_of(run(manager_->get(PageId("77", 2), 0, 10))), kContent.substr(20, 10));
  file.reads.clear();
  EXPECT_EQ(read_into(file, 0, 35).value_or("<error>"), kContent);
  EXPECT_TRUE(file.reads.empty());

  FakeFile shorter(kContent);
  shorter.short_by = 4;
  (void)run(manager_->delete_page(PageId("77", 2)));
  auto r = read_into(shorter, 20, 30);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "read_through_cache: short external read for page 2: got 6 of 10 bytes");
  EXPECT_FALSE(manager_->find(PageId("77", 2)));
}

TEST_F(CachingReaderTest, OnlyTheMissingPageIsFetched) {
  ASSERT_TRUE(run(manager_->put(PageId("77", 0), bytes_of(kContent.substr(0, 10)))));
  ASSERT_TRUE(run(manager_->put(PageId("77", 2), bytes_of(kContent.substr(20, 10)))));
  // A page shorter than the piece needs (stored before the file grew) misses.
  ASSERT_TRUE(run(manager_->put(PageId("77", 3), bytes_of("vw"))));
  FakeFile file(kContent);
  EXPECT_EQ(read(file, 5, 25), kContent.substr(5, 20));
  EXPECT_EQ(file.reads, (Ranges{{10, 20}}));
  file.reads.clear();
  EXPECT_EQ(read(file, 30, 35), "vwxyz");
  EXPECT_EQ(file.reads, (Ranges{{30, 35}}));
}

TEST_F(CachingReaderTest, ShortAndLongExternalReads) {
  FakeFile file(kContent);
  file.short_by = 3;
  MetricDeltas d;
  auto r = run(read_through_cache(context(), file, 12, 14));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "internal error: read_through_cache: short external read for page 1: got 7 of 10 "
            "bytes");
  EXPECT_EQ(d[metric::kCacheBytesReadExternal], 7);
  EXPECT_EQ(d[metric::kCacheBytesRequestedExternal], 10);
  EXPECT_FALSE(manager_->find(PageId("77", 1)));

  FakeFile longer(kContent);
  longer.extra = 4;
  EXPECT_EQ(read(longer, 12, 14), "cd");
  ASSERT_TRUE(manager_->find(PageId("77", 1)));
  EXPECT_EQ(manager_->find(PageId("77", 1))->size, 10u);  // cut to the page

  FakeFile failing(kContent);
  failing.error = SdkError::block_io("worker gone");
  auto e = run(read_through_cache(context(), failing, 0, 3));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "block IO error: worker gone");
}

TEST_F(CachingReaderTest, WithoutAManagerOrStoringTheCacheIsLeftAlone) {
  FakeFile file(kContent);
  CachingReadContext plain = context();
  plain.manager = nullptr;
  MetricDeltas d;
  auto r = run(read_through_cache(plain, file, 3, 27));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text_of(*r), kContent.substr(3, 24));
  EXPECT_EQ(file.reads, (Ranges{{3, 27}}));
  EXPECT_TRUE(d.changed().empty());

  file.reads.clear();
  EXPECT_EQ(read(file, 3, 12, /*store=*/false), kContent.substr(3, 9));
  EXPECT_EQ(file.reads, (Ranges{{0, 10}, {10, 20}}));
  EXPECT_EQ(manager_->page_count(), 0u);
}

TEST_F(CachingReaderTest, ReadersUseTheManagersPageSize) {
  // A configured page size of 0 is 1 MiB for the manager and every reader:
  // one page read, not one per byte.
  CacheSettings s;
  s.page_size = 0;
  s.dir_capacity = 1 << 22;
  auto m = LocalCacheManager::create(s, {std::make_shared<LocalPageStore>(dir_.path() / "z")});
  ASSERT_EQ(m->page_size(), 1u << 20);
  FakeFile file(kContent);
  CachingReadContext c = context();
  c.manager = m;
  auto reader =
      std::make_shared<CachingReader>(std::shared_ptr<RangeReader>(&file, [](RangeReader*) {}), c);
  auto r = run(reader->read_range(4, 9));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text_of(*r), "45678");
  EXPECT_EQ(file.reads, (Ranges{{0, 35}}));
}

// A page read from an older version of the file while another reader finds
// the file changed (and drops its pages) must not be kept: the cache would
// serve it as the new version's from then on.
TEST_F(CachingReaderTest, APageOfAVersionTheCacheHasLeftIsNotKept) {
  const std::string newer = "NEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNE";
  const FileIdentity old_version{35, 1}, new_version{35, 2};
  for (const bool into : {false, true}) {
    {
      SCOPED_TRACE(into ? "into the caller's memory" : "into a buffer");
      (void)run(manager_->invalidate_file("77"));
      run(manager_->file_overwritten("77", old_version));
      FakeFile old_file(kContent);
      old_file.during_read = [&]() -> asio::awaitable<void> {
        co_await manager_->file_overwritten("77", new_version);
      };
      CachingReadContext c = context();
      c.version = old_version;
      if (into) {
        std::string out(10, '?');
        auto dst = std::as_writable_bytes(std::span<char>(out.data(), out.size()));
        ASSERT_TRUE(run(read_through_cache_into(c, old_file, 0, 10, dst, nullptr)).ok());
      } else {
        ASSERT_TRUE(run(read_through_cache(c, old_file, 0, 10)).ok());
      }
      EXPECT_FALSE(manager_->find(PageId("77", 0))) << "the old version's page was kept";

      // A reader of the new version gets the new bytes.
      FakeFile new_file(newer);
      c.version = new_version;
      run(manager_->file_overwritten("77", new_version));
      EXPECT_EQ(text_of(run(read_through_cache(c, new_file, 0, 10)).value()), newer.substr(0, 10));
    }
  }
}

// A manager that answers a batch with the wrong number of buffers.
class MiscountingManager final : public NullManager {
 public:
  asio::awaitable<std::vector<Bytes>> get_batch(std::vector<PageReadRequest>) override {
    co_return std::vector<Bytes>{bytes_of("zzzzzzzzzz")};
  }
  asio::awaitable<std::vector<std::uint64_t>> get_batch_into(std::vector<PageReadInto>) override {
    co_return std::vector<std::uint64_t>{10};
  }
};

TEST_F(CachingReaderTest, ABatchOfTheWrongSizeIsAllMisses) {
  FakeFile file(kContent);
  CachingReadContext c = context();
  c.manager = std::make_shared<MiscountingManager>();
  auto r = run(read_through_cache(c, file, 0, 20));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text_of(*r), kContent.substr(0, 20));
  EXPECT_EQ(file.reads, (Ranges{{0, 10}, {10, 20}}));
}

}  // namespace
}  // namespace korvane::cache::testing
