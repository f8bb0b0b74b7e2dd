// Whole-file and range reads through the page cache against the fake
// cluster, with the cache enabled by properties as a user would: repeated
// reads served without ReadBlock, ranges that start and end inside pages,
// new versions of a file never served from the old one's pages, and two
// page sizes sharing one cache directory. Every case runs on both stores.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cache/manager.h"
#include "cache/store/uring/sys.h"
#include "context.h"
#include "fs/base_filesystem.h"
#include "io/file_in_stream.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "log/capture.h"
#include "metrics_registry.h"
#include "read_fixture.h"
#include "testing/support/cluster.h"
#include "testing/support/context.h"
#include "testing/support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using cache::LocalCacheManager;
using cache::PageId;
using testing::counter;
using testing::eventually;
using testing::pattern;
using testing::run_inside_runtime;

constexpr std::int64_t kBlock = 64 << 10;
// Pages of 10000 bytes do not divide the blocks: some pages straddle two.
constexpr std::uint64_t kPage = 10000;

struct StoreCase {
  const char* name;
  bool uring;
};

class FileReaderCacheTest : public fake::FakeClusterTest,
                            public ::testing::WithParamInterface<StoreCase> {
 protected:
  void SetUp() override {
    fake::FakeClusterTest::SetUp();
    if (GetParam().uring && !cache::uring::uring_available()) {
      GTEST_SKIP() << "io_uring is not available here";
    }
  }

  // The cache as a properties file turns it on, over `dir`.
  KorvaneConfig config(const fs::path& dir, std::uint64_t page_size = kPage,
                       bool background_stores = false) {
    KorvaneConfig c = KorvaneConfig::from_properties_str(
        "korvane.master.rpc.addresses=" + cluster().master_address(0) +
        "\nkorvane.user.metrics.collection.enabled=false"
        "\nkorvane.user.client.cache.enabled=true"
        "\nkorvane.user.client.cache.dirs=" +
        dir.string() + "\nkorvane.user.client.cache.page.size=" + std::to_string(page_size) +
        "\nkorvane.user.client.cache.async.write.enabled=" +
        (background_stores ? "true" : "false") + "\nkorvane.user.client.cache.uring.enabled=" +
        (GetParam().uring ? "true" : "false") + "\n");
    return c;
  }

  std::shared_ptr<FileSystemContext> connect(const KorvaneConfig& c) {
    auto made = testing::connect_with(c);
    if (!made) return nullptr;
    EXPECT_TRUE(made->cache_manager()) << "the cache did not open";
    return made->cache_manager() ? made : nullptr;
  }

  static LocalCacheManager& manager(const std::shared_ptr<FileSystemContext>& ctx) {
    return dynamic_cast<LocalCacheManager&>(*ctx->cache_manager());
  }

  std::string read_range(const std::shared_ptr<FileSystemContext>& ctx, const std::string& path,
                         std::uint64_t offset, std::uint64_t length) {
    auto got =
        run_inside_runtime(KorvaneFileReader::read_range_with_context(ctx, path, offset, length));
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? std::string(got->view()) : "<error>";
  }
  std::string read_file(const std::shared_ptr<FileSystemContext>& ctx, const std::string& path) {
    auto got = run_inside_runtime(KorvaneFileReader::read_file_with_context(ctx, path));
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? std::string(got->view()) : "<error>";
  }
  std::size_t block_reads() { return cluster().records("ReadBlock").size(); }

  testing::TempDir tmp_;
};

// Large pages of one result read in runs (those sharing a huge page of the
// result one after another, the runs side by side): every byte lands in its
// place, also for a range that starts and ends inside pages.
TEST_P(FileReaderCacheTest, LargePagesLandWholeInTheResult) {
  constexpr std::uint64_t kLargePage = 512 << 10;
  constexpr std::int64_t kLargeBlock = 2 << 20;
  const std::string data = pattern(3 * kLargeBlock + 12345);
  cluster().put_file("/large", data, kLargeBlock);
  auto ctx = connect(config(tmp_.path() / "large", kLargePage));
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(read_file(ctx, "/large") == data);  // fills the cache

  cluster().clear_records();
  const std::int64_t cached = counter(metric::kCacheBytesReadCache);
  EXPECT_TRUE(read_file(ctx, "/large") == data);
  const std::uint64_t offset = kLargePage / 2 + 7, length = 2 * kLargeBlock;
  EXPECT_TRUE(read_range(ctx, "/large", offset, length) == data.substr(offset, length));
  EXPECT_EQ(block_reads(), 0u);
  EXPECT_EQ(counter(metric::kCacheBytesReadCache) - cached,
            static_cast<std::int64_t>(data.size() + length));
  EXPECT_TRUE(run_inside_runtime(ctx->close()).ok());
}

TEST_P(FileReaderCacheTest, ARepeatedReadIsServedWithoutReadBlock) {
  const std::string data = pattern(3 * kBlock + 1000);
  const std::uint64_t pages = (data.size() + kPage - 1) / kPage;
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "stored in the background" : "stored before the read returns");
    const fs::path dir = tmp_.path() / (background ? "bg" : "fg");
    const std::string path = background ? "/bg" : "/fg";
    cluster().put_file(path, data, kBlock);
    auto ctx = connect(config(dir, kPage, background));
    ASSERT_TRUE(ctx);

    const std::int64_t external = counter(metric::kCacheBytesReadExternal);
    log::CaptureScope logs;
    ASSERT_EQ(read_file(ctx, path), data);
    EXPECT_GT(block_reads(), 0u);
    // Each page is fetched once when stores finish before the next segment;
    // a page that straddles two blocks may be fetched by both segments while
    // its background store is still on its way.
    const std::int64_t fetched = counter(metric::kCacheBytesReadExternal) - external;
    if (background) {
      EXPECT_GE(fetched, static_cast<std::int64_t>(data.size()));
    } else {
      EXPECT_EQ(fetched, static_cast<std::int64_t>(data.size()));
    }
    const auto segments = logs.find(log::Level::kDebug, "block segment read complete");
    ASSERT_EQ(segments.size(), 4u);
    for (const auto& event : segments) EXPECT_EQ(event.field("cache_enabled"), "true");
    // Each background store flushes its page to disk before publishing it: on a
    // busy disk twenty flushes can take longer than the usual bound.
    ASSERT_TRUE(
        eventually([&] { return manager(ctx).page_count() == pages; }, std::chrono::seconds(60)));

    cluster().clear_records();
    const std::int64_t cached = counter(metric::kCacheBytesReadCache);
    EXPECT_EQ(read_file(ctx, path), data);
    EXPECT_EQ(block_reads(), 0u);
    EXPECT_EQ(counter(metric::kCacheBytesReadCache) - cached,
              static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(run_inside_runtime(ctx->close()).ok());
  }
}

// What one context read is on disk with the file's identity, so the next
// context over the directory restores it and reads without a worker.
TEST_P(FileReaderCacheTest, PagesStoredByOneContextServeTheNextOne) {
  const std::string data = pattern(2 * kBlock + 99);
  cluster().put_file("/r", data, kBlock);
  {
    auto first = connect(config(tmp_.path()));
    ASSERT_TRUE(first);
    ASSERT_EQ(read_file(first, "/r"), data);
    EXPECT_TRUE(run_inside_runtime(first->close()).ok());
  }
  auto second = connect(config(tmp_.path()));
  ASSERT_TRUE(second);
  EXPECT_EQ(manager(second).page_count(), (data.size() + kPage - 1) / kPage);
  cluster().clear_records();
  EXPECT_EQ(read_file(second, "/r"), data);
  EXPECT_EQ(read_range(second, "/r", kBlock + 3, 5000), data.substr(kBlock + 3, 5000));
  EXPECT_EQ(block_reads(), 0u);
}

// Ranges that start and end inside pages, pages that straddle blocks and the
// file's short last page: the bytes are exact cold, warm and mixed.
TEST_P(FileReaderCacheTest, PartialPagesAreByteExact) {
  const std::string data = pattern(3 * kBlock + 1000);
  const std::uint64_t n = data.size();
  cluster().put_file("/p", data, kBlock);
  auto ctx = connect(config(tmp_.path()));
  ASSERT_TRUE(ctx);
  struct Range {
    const char* name;
    std::uint64_t offset, length;
  };
  const std::vector<Range> ranges = {
      {"inside one page", 3, 5},
      {"across a page boundary", kPage - 5, 10},
      {"a page across a block boundary", kBlock - 10, 20},
      {"into the short last page, past the end", n - 7, 100},
      {"many pages", 12345, 54321},
      {"the last byte", n - 1, 1},
  };
  for (const Range& r : ranges) {
    EXPECT_EQ(read_range(ctx, "/p", r.offset, r.length), data.substr(r.offset, r.length))
        << "cold: " << r.name;
  }
  cluster().clear_records();
  for (const Range& r : ranges) {
    EXPECT_EQ(read_range(ctx, "/p", r.offset, r.length), data.substr(r.offset, r.length))
        << "warm: " << r.name;
  }
  EXPECT_EQ(block_reads(), 0u);
  // The pages read so far and the missing ones between them, in one read.
  EXPECT_EQ(read_file(ctx, "/p"), data);
  // The last page is stored at its own length, cut at the end of the file.
  EXPECT_EQ(manager(ctx)
                .find(PageId(std::to_string(cluster().status("/p")->file_id()), (n - 1) / kPage))
                ->size,
            n % kPage);
}

TEST_P(FileReaderCacheTest, ANewVersionOfAFileIsNeverServedFromTheOldPages) {
  auto ctx = connect(config(tmp_.path()));
  ASSERT_TRUE(ctx);

  // Deleted and written again through this client: the new record, the new
  // bytes.
  const std::string first = pattern(kBlock + 100, 1);
  const std::string second = pattern(2 * kBlock + 300, 2);
  cluster().put_file("/w", first, kBlock);
  ASSERT_EQ(read_file(ctx, "/w"), first);
  ASSERT_TRUE(
      run_inside_runtime(BaseFileSystem::make(ctx)->delete_path("/w", DeleteOptions{})).ok());
  auto written = run_inside_runtime(KorvaneFileWriter::write_file(
      ctx, "/w", std::as_bytes(std::span<const char>(second.data(), second.size()))));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(ctx, "/w"), second);
  EXPECT_EQ(read_range(ctx, "/w", 10, 50), second.substr(10, 50));

  // Pages cached for the same file id under another length and modification
  // time (an earlier version, say restored from disk) are dropped by the
  // first read that sees the file's real identity.
  const std::string data = pattern(kBlock + 5000, 3);
  const auto status = cluster().put_file("/v", data, kBlock);
  const std::string key = std::to_string(status.file_id());
  LocalCacheManager& m = manager(ctx);
  run_inside_runtime(
      m.file_overwritten(key, {status.length(), status.last_modification_time_ms() - 1}));
  for (std::uint64_t i = 0; i * kPage < data.size(); ++i) {
    const std::size_t len = std::min<std::size_t>(kPage, data.size() - i * kPage);
    ASSERT_TRUE(
        run_inside_runtime(m.put(PageId(key, i), cache::Bytes::copy_of(std::string(len, 'x')))));
  }
  cluster().clear_records();
  EXPECT_EQ(read_file(ctx, "/v"), data);
  EXPECT_GT(block_reads(), 0u);
  EXPECT_EQ(m.recorded_identity(key),
            (cache::FileIdentity{status.length(), status.last_modification_time_ms()}));
  // The pages now hold this version.
  cluster().clear_records();
  EXPECT_EQ(read_file(ctx, "/v"), data);
  EXPECT_EQ(block_reads(), 0u);
}

// Each page size has its own store root below the directory; neither
// context ever reads the other's pages (with io_uring, the descriptor caches
// are shared by the whole process).
TEST_P(FileReaderCacheTest, TwoPageSizesOnOneDirectoryNeverShareBytes) {
  const std::string data = pattern(2 * kBlock + 777);
  cluster().put_file("/s", data, kBlock);
  auto small = connect(config(tmp_.path(), 4096));
  auto large = connect(config(tmp_.path(), kPage));
  ASSERT_TRUE(small && large);
  ASSERT_EQ(manager(small).store(0)->root(), tmp_.path() / "4096");
  ASSERT_EQ(manager(large).store(0)->root(), tmp_.path() / std::to_string(kPage));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold" : "warm");
    cluster().clear_records();
    for (const auto& ctx : {small, large}) {
      EXPECT_EQ(read_file(ctx, "/s"), data);
      EXPECT_EQ(read_range(ctx, "/s", 4096 + 17, 3 * 4096), data.substr(4096 + 17, 3 * 4096));
      EXPECT_EQ(read_range(ctx, "/s", kPage + 1, kPage), data.substr(kPage + 1, kPage));
    }
    if (round == 1) {
      EXPECT_EQ(block_reads(), 0u);
    }
  }
}

// The file input stream: positioned reads always go through the cache, and
// sequential reads when sequential caching is on; every open drops pages of
// another version of the file.
TEST_P(FileReaderCacheTest, TheStreamReadsThroughTheCache) {
  const std::string data = pattern(2 * kBlock + 4321, 5);
  const auto status = cluster().put_file("/st", data, kBlock);
  const std::string key = std::to_string(status.file_id());
  KorvaneConfig c = config(tmp_.path());
  c.cache_sequential_read_enabled = true;
  auto ctx = connect(c);
  ASSERT_TRUE(ctx);
  LocalCacheManager& m = manager(ctx);
  // Stale pages of an earlier version of the file.
  run_inside_runtime(m.file_overwritten(key, {status.length() + 1, 1}));
  ASSERT_TRUE(
      run_inside_runtime(m.put(PageId(key, 0), cache::Bytes::copy_of(std::string(kPage, 'x')))));

  auto opened = run_inside_runtime(KorvaneFileInStream::open(ctx, "/st"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  KorvaneFileInStream& stream = **opened;
  EXPECT_TRUE(stream.cache_enabled());
  auto read_at = [&](std::int64_t offset, std::uint64_t length) {
    auto got = run_inside_runtime(stream.read_at(offset, length));
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? std::string(got->view()) : "<error>";
  };
  // Sequential reads in odd sizes, across pages and blocks.
  auto read_all = [&] {
    std::string out;
    std::vector<std::byte> buf(7777);
    for (;;) {
      auto n = run_inside_runtime(stream.read(buf));
      EXPECT_TRUE(n.ok()) << n.error();
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold" : "warm");
    cluster().clear_records();
    EXPECT_EQ(read_at(3, 5), data.substr(3, 5));
    EXPECT_EQ(read_at(kBlock - 100, kPage), data.substr(kBlock - 100, kPage));
    EXPECT_EQ(read_at(data.size() - 10, 100), data.substr(data.size() - 10));
    ASSERT_EQ(run_inside_runtime(stream.seek(0)).value_or(-1), 0);
    EXPECT_EQ(read_all(), data);
    EXPECT_EQ(stream.position(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(stream.reader_block_id(), -1) << "the block reader is never opened";
    if (round == 1) {
      EXPECT_EQ(block_reads(), 0u);
    }
  }

  // Without sequential caching, sequential reads take the block streams and
  // store nothing; positioned reads still use the cache.
  auto other = connect(config(tmp_.path() / "other"));
  ASSERT_TRUE(other);
  auto plain = run_inside_runtime(KorvaneFileInStream::open(other, "/st"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  std::vector<std::byte> buf(4096);
  ASSERT_EQ(run_inside_runtime((*plain)->read(buf)).value_or(0), 4096u);
  EXPECT_EQ(manager(other).page_count(), 0u);
  ASSERT_TRUE(run_inside_runtime((*plain)->read_at(0, 10)).ok());
  EXPECT_EQ(manager(other).page_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, FileReaderCacheTest,
                         ::testing::Values(StoreCase{"local", false}, StoreCase{"uring", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class FileReaderCacheSetupTest : public FileReaderCacheTest {};

// Which reads use the cache, and with which page size: a configured 0 is the
// manager's 1 MiB, never 1-byte pages; a file without a positive id never
// uses it.
TEST_P(FileReaderCacheSetupTest, TheReaderTakesTheManagersPageSizeAndOnlyPositiveIds) {
  const std::string data = pattern(3 * kBlock);
  const auto status = cluster().put_file("/z", data, kBlock);
  KorvaneConfig c = config(tmp_.path());
  c.cache_page_size = 0;
  auto ctx = connect(c);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->cache_manager()->page_size(), 1u << 20);

  struct Case {
    const char* name;
    std::int64_t file_id;
    bool cached;
  };
  for (const Case& k : {Case{"positive id", status.file_id(), true}, Case{"id 0", 0, false},
                        Case{"negative id", -4, false}}) {
    SCOPED_TRACE(k.name);
    auto record = std::make_shared<pb::file::FileInfo>(status);
    record->set_file_id(k.file_id);
    KorvaneFileReader reader(ctx->config(), "/z", record, ctx->router()->worker_snapshot(),
                             ctx->io_services(), 0, data.size());
    run_inside_runtime(reader.prepare_page_cache());
    EXPECT_EQ(reader.cache() != nullptr, k.cached);
    EXPECT_EQ(reader.cache_fill_mode().has_value(), k.cached);
    const std::int64_t requested = counter(metric::kCacheBytesRequestedExternal);
    cluster().clear_records();
    auto got = run_inside_runtime(reader.read_all_segments(allocate_heap_file_buffer));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->view(), data);
    EXPECT_EQ(block_reads(), 3u) << "one read per block, however the pages fall";
    EXPECT_EQ(counter(metric::kCacheBytesRequestedExternal) - requested,
              k.cached ? static_cast<std::int64_t>(data.size()) : 0);
  }
  EXPECT_EQ(manager(ctx).page_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, FileReaderCacheSetupTest,
                         ::testing::Values(StoreCase{"local", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
