// Whole-file and range reads against the fake cluster: the bytes of every
// file shape and range, the refusals, the reconnects after an authentication
// failure on connect and short-circuit blocks (fail-over: the road tables of
// reader_test.cc).

#include "io/file_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/worker_pool.h"
#include "context.h"
#include "io/file_in_stream.h"
#include "io/file_writer.h"
#include "log/capture.h"
#include "metrics_registry.h"
#include "read_fixture.h"
#include "rt/task.h"
#include "testing/support/run.h"

namespace korvane {
namespace {

using testing::counter;
using testing::options_text;
using testing::pattern;
using testing::run_inside_runtime;

constexpr std::int64_t kBlock = 64 << 10;

class FileReaderTest : public testing::ContextReadTest {
 protected:
  Result<std::string> read_file(const std::shared_ptr<FileSystemContext>& ctx,
                                const std::string& path) {
    auto got = run_inside_runtime(KorvaneFileReader::read_file_with_context(ctx, path));
    if (!got) return got.error();
    return std::string(got->view());
  }
  Result<std::string> read_range(const std::shared_ptr<FileSystemContext>& ctx,
                                 const std::string& path, std::uint64_t offset,
                                 std::uint64_t length) {
    auto got =
        run_inside_runtime(KorvaneFileReader::read_range_with_context(ctx, path, offset, length));
    if (!got) return got.error();
    return std::string(got->view());
  }
};

TEST_F(FileReaderTest, WholeFilesAndRangesReturnTheFilesBytes) {
  const std::string data = pattern(3 * kBlock + 1000);
  cluster().put_file("/f", data, kBlock);
  cluster().put_file("/empty", "", kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);

  ASSERT_EQ(read_file(ctx, "/f").value_or("<error>"), data);
  EXPECT_EQ(read_file(ctx, "/empty").value_or("<error>"), "");

  const std::uint64_t n = data.size();
  struct Case {
    const char* name;
    std::uint64_t offset, length;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inside one block", 10, 100, data.substr(10, 100)},
      {"across two block boundaries", kBlock - 5, kBlock + 10,
       data.substr(kBlock - 5, kBlock + 10)},
      {"the last partial block", 3 * kBlock, 1000, data.substr(3 * kBlock)},
      {"past the end", n - 10, 100, data.substr(n - 10)},
      {"huge length", 1, UINT64_MAX, data.substr(1)},
      {"at the end", n, 10, ""},
      {"beyond the end", n + 5, 10, ""},
      {"length 0", 5, 0, ""},
  };
  for (const Case& c : cases) {
    cluster().clear_records();
    auto got = read_range(ctx, "/f", c.offset, c.length);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(cluster().records("ReadBlock").empty()) << c.name;
    }
  }
}

// Every block carries the file's UFS read options with its own offset in the
// file, so that a worker without the block can read it from the UFS.
TEST_F(FileReaderTest, BlockReadsCarryTheirUfsOptions) {
  const std::string data = pattern(2 * kBlock);
  cluster().put_file("/u", data, kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  cluster().keep_request_bytes(true);
  ASSERT_EQ(read_file(ctx, "/u").value_or("<error>"), data);
  std::vector<std::int64_t> offsets;
  for (const auto& record : cluster().records("ReadBlock")) {
    pb::block::ReadRequest request;
    ASSERT_FALSE(record.requests.empty());
    ASSERT_TRUE(request.ParseFromString(record.requests.front()));
    ASSERT_TRUE(request.has_ufs_read_options());
    EXPECT_EQ(request.ufs_read_options().opt_string_1(), cluster().status("/u")->ufs_path());
    EXPECT_EQ(request.ufs_read_options().opt_int64_3(), kBlock);
    offsets.push_back(request.ufs_read_options().opt_int64_2());
  }
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, kBlock}));
}

TEST_F(FileReaderTest, NoWorkerFailsEvenAnEmptyFile) {
  cluster().put_file("/empty", "", kBlock);
  cluster().set_worker_list({});
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  auto got = read_file(ctx, "/empty");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), SdkError::Kind::NoWorkerAvailable);
  EXPECT_EQ(got.error().message(), "no workers available for reading");
}

TEST_F(FileReaderTest, AMissingPathIsTheMastersNotFound) {
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  auto got = read_file(ctx, "/nope");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), SdkError::Kind::NotFound) << got.error();
}

// A file that is not completed (being written, or left so by a writer) and
// a directory are refused as the stream's open refuses them, by both calls:
// never an empty success, and no block is read.
TEST_F(FileReaderTest, UnreadablePathsAreRefusedLikeTheStreamsOpen) {
  cluster().mkdir("/d");
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  auto writer = run_inside_runtime(KorvaneFileWriter::create(ctx, "/open"));
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(run_inside_runtime((*writer)->write(std::as_bytes(std::span("abc", 3)))).ok());
  struct Case {
    const char* path;
    SdkError::Kind kind;
    const char* display;
  };
  const Case kCases[] = {
      {"/open", SdkError::Kind::FileIncomplete, "file is incomplete: /open is incomplete"},
      {"/d", SdkError::Kind::IsADirectory, "path is a directory: /d"},
      {"/", SdkError::Kind::IsADirectory, "path is a directory: /"},
  };
  for (const Case& c : kCases) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.path) + (whole ? " read_file" : " read_range"));
      // Twice: a second read meets no cached record that says otherwise.
      for (int i = 0; i < 2; ++i) {
        auto got = whole ? read_file(ctx, c.path) : read_range(ctx, c.path, 0, 10);
        ASSERT_FALSE(got.ok()) << "read " << got->size() << " bytes";
        EXPECT_EQ(got.error().kind(), c.kind) << got.error();
        EXPECT_EQ(got.error().to_string(), c.display);
      }
    }
  }
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
  EXPECT_TRUE(run_inside_runtime((*writer)->cancel()).ok());
}

// A configuration the reads cannot use is refused before any request, with
// the stream's open's words.
TEST_F(FileReaderTest, ABadConfigurationIsRefusedBeforeAnyRequest) {
  cluster().put_file("/f", pattern(100), kBlock);
  struct Case {
    const char* name;
    std::function<void(KorvaneConfig&)> change;
    const char* display;
  };
  const std::vector<Case> cases = {
      {"chunk size 0", [](KorvaneConfig& c) { c.chunk_size = 0; },
       "config error: chunk_size must be > 0"},
      {"block size 0", [](KorvaneConfig& c) { c.block_size = 0; },
       "config error: block_size must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvaneConfig config = this->config();
    c.change(config);
    auto ctx = connect(config);
    ASSERT_TRUE(ctx);
    cluster().clear_records();
    for (bool whole : {true, false}) {
      auto got = whole ? read_file(ctx, "/f") : read_range(ctx, "/f", 0, 10);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), SdkError::Kind::Config);
      EXPECT_EQ(got.error().to_string(), c.display);
    }
    EXPECT_TRUE(cluster().records("GetStatus").empty());
  }
  // A chunk above the default block size is no fault of a read: the file's
  // own blocks are asked for in pieces of at most their length.
  KorvaneConfig config = this->config();
  config.chunk_size = config.block_size + 1;
  auto ctx = connect(config);
  ASSERT_TRUE(ctx);
  auto whole = read_file(ctx, "/f");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, pattern(100));
}

// A read served from the file-information cache says so, once per hit.
TEST_F(FileReaderTest, ACacheHitIsLogged) {
  cluster().put_file("/f", pattern(100), kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  cluster().clear_records();
  log::CaptureScope capture;
  const char* kHit = "FileInfo cache hit — Arc clone, zero deep copy";
  ASSERT_TRUE(read_file(ctx, "/f").ok());
  EXPECT_TRUE(capture.find(log::Level::kDebug, kHit).empty()) << "the first read asks the master";
  ASSERT_TRUE(read_range(ctx, "/f", 1, 2).ok());
  auto hits = capture.find(log::Level::kDebug, kHit);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].target, "korvane_sdk::io::file_reader");
  EXPECT_EQ(hits[0].field("path"), "/f");
  EXPECT_EQ(cluster().records("GetStatus").size(), 1u);
}

TEST(FileReaderLayout, SizesThatBreakTheArithmeticAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> block_size;
    std::int64_t length;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"block size 0", 0, 10, "block size must be positive"},
      {"negative block size", -4, 0, "block size must be positive"},
      {"unset block size: 64 MiB", std::nullopt, (1ll << 24) * (64 << 20), nullptr},
      {"unset, one block more", std::nullopt, (1ll << 24) * (64 << 20) + 1,
       "file exceeds 16777216 blocks"},
      {"exactly 2^24 blocks", 1, 1 << 24, nullptr},
      {"one byte more", 1, (1 << 24) + 1, "file exceeds 16777216 blocks"},
      {"negative length", 1, -1, nullptr},
  };
  for (const Case& c : cases) {
    pb::file::FileInfo info;
    if (c.block_size) info.set_block_size_bytes(*c.block_size);
    info.set_length(c.length);
    Result<void> checked = KorvaneFileReader::check_layout(info);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().kind(), SdkError::Kind::InvalidArgument) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }
}

// A record whose block size cannot locate bytes fails only the reads that
// need bytes from it: a range that selects nothing is empty, as it is for
// any file.
TEST_F(FileReaderTest, ARangeSelectingNothingIsEmptyWhateverTheLayout) {
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->file_info_cache());
  auto record = [&](const std::string& path, std::int64_t block_size, std::int64_t length) {
    pb::file::FileInfo info;
    info.set_path(path);
    info.set_file_id(7 << 24);
    info.set_completed(true);
    info.set_block_size_bytes(block_size);
    info.set_length(length);
    if (length > 0) info.add_block_ids(7 << 24);
    FileInfoCache& cache = *ctx->file_info_cache();
    ASSERT_TRUE(
        cache.put(path, std::make_shared<const pb::file::FileInfo>(info), cache.fetch_ticket()));
  };
  record("/empty0", 0, 0);
  record("/empty-4", -4, 0);
  record("/ten0", 0, 10);

  struct Case {
    const char* name;
    std::function<Result<std::string>()> read;
    const char* error;  // nullptr: an empty result
  };
  const std::vector<Case> cases = {
      {"empty file, block size 0", [&] { return read_file(ctx, "/empty0"); }, nullptr},
      {"empty file, negative block size", [&] { return read_file(ctx, "/empty-4"); }, nullptr},
      {"range of an empty file", [&] { return read_range(ctx, "/empty0", 0, 100); }, nullptr},
      {"length 0", [&] { return read_range(ctx, "/ten0", 3, 0); }, nullptr},
      {"offset at the end", [&] { return read_range(ctx, "/ten0", 10, 5); }, nullptr},
      {"offset past the end", [&] { return read_range(ctx, "/ten0", 50, 5); }, nullptr},
      {"whole file with bytes", [&] { return read_file(ctx, "/ten0"); },
       "block size must be positive"},
      {"range with bytes", [&] { return read_range(ctx, "/ten0", 9, 5); },
       "block size must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = c.read();
    if (c.error == nullptr) {
      EXPECT_EQ(got.value_or("<error>"), "") << (got ? "" : got.error().to_string());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), SdkError::Kind::InvalidArgument);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
}

// The block id read is file_block_infos' when positive, else block_ids';
// a block with neither fails the read instead of moving later bytes up.
TEST_F(FileReaderTest, ABlockWithoutUsableIdFailsTheRead) {
  const std::string data = pattern(2 * kBlock);
  const fake::FakeCluster::FileInfo stored = cluster().put_file("/b", data, kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);

  auto read_with = [&](pb::file::FileInfo info) {
    KorvaneFileReader reader(ctx->config(), "/b",
                             std::make_shared<const pb::file::FileInfo>(std::move(info)),
                             ctx->router()->worker_snapshot(), ctx->io_services(), 0, data.size());
    run_inside_runtime(reader.prepare_page_cache());
    auto got = run_inside_runtime(reader.read_all_segments(allocate_heap_file_buffer));
    return std::make_pair(
        got ? Result<std::string>(std::string(got->view())) : Result<std::string>(got.error()),
        reader.cursor());
  };

  pb::file::FileInfo ids_only_in_infos = stored;
  ids_only_in_infos.clear_block_ids();
  auto [from_infos, _] = read_with(ids_only_in_infos);
  EXPECT_EQ(from_infos.value_or("<error>"), data);

  pb::file::FileInfo second_missing = stored;
  second_missing.clear_file_block_infos();
  second_missing.mutable_block_ids()->RemoveLast();
  auto [failed, cursor] = read_with(second_missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::Internal);
  EXPECT_EQ(failed.error().message(), "no valid block_id at index 1");
  EXPECT_EQ(cursor, 1u);  // the failed segment stays next
}

// A record that names one block at two places would have the first block's
// bytes read again where the second belongs: every road refuses it.
TEST_F(FileReaderTest, ARecordNamingABlockTwiceIsRefused) {
  const std::string data = pattern(2 * kBlock);
  const fake::FakeCluster::FileInfo stored = cluster().put_file("/d", data, kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  const std::int64_t first = stored.block_ids(0);
  struct Case {
    const char* name;
    std::function<void(pb::file::FileInfo&)> damage;
  };
  const std::vector<Case> cases = {
      {"in block_ids", [&](pb::file::FileInfo& info) { info.set_block_ids(1, first); }},
      {"in file_block_infos only",
       [&](pb::file::FileInfo& info) {
         info.clear_block_ids();
         info.mutable_file_block_infos(1)->mutable_block_info()->set_block_id(first);
       }},
      // Each list free of repeats, the two together naming the first block
      // at the second place too.
      {"block_ids' hole filled with it from file_block_infos",
       [&](pb::file::FileInfo& info) {
         info.set_block_ids(1, 0);
         info.mutable_file_block_infos(0)->mutable_block_info()->set_block_id(stored.block_ids(1));
         info.mutable_file_block_infos(1)->mutable_block_info()->set_block_id(first);
       }},
      {"block_ids too short, the rest from file_block_infos",
       [&](pb::file::FileInfo& info) {
         info.mutable_block_ids()->RemoveLast();
         info.mutable_file_block_infos()->DeleteSubrange(0, 1);
         info.mutable_file_block_infos(0)->mutable_block_info()->set_block_id(first);
       }},
  };
  using Road = std::function<Result<std::string>()>;
  auto read_at = [&](std::uint64_t offset, std::uint64_t length) -> Result<std::string> {
    auto stream = run_inside_runtime(KorvaneFileInStream::open(ctx, "/d"));
    if (!stream) return stream.error();
    auto got = run_inside_runtime((*stream)->read_at(offset, length));
    if (!got) return got.error();
    return std::string(got->view());
  };
  const std::vector<std::pair<const char*, Road>> roads = {
      {"read_file", [&] { return read_file(ctx, "/d"); }},
      {"read_range of the second block", [&] { return read_range(ctx, "/d", kBlock, 10); }},
      {"stream read_at of the second block", [&] { return read_at(kBlock, 10); }},
  };
  // The master answers every GetStatus of "/d" with `record`.
  auto answer_with = [&](const pb::file::FileInfo& record) {
    pb::file::GetStatusPResponse reply;
    *reply.mutable_file_info() = record;
    fake::Fault f;
    f.method = "GetStatus";
    f.path = "/d";
    f.count = -1;
    f.action = fake::Fault::Action::kRawResponse;
    f.raw = reply.SerializeAsString();
    cluster().clear_faults();
    cluster().add_fault(f);
  };
  for (const Case& c : cases) {
    pb::file::FileInfo damaged = stored;
    c.damage(damaged);
    answer_with(damaged);
    for (const auto& [name, read] : roads) {
      SCOPED_TRACE(std::string(c.name) + " / " + name);
      if (const auto& cache = ctx->file_info_cache()) cache->invalidate("/d");
      Result<std::string> got = read();
      ASSERT_FALSE(got.ok()) << "read the first block's bytes as the second's";
      EXPECT_EQ(got.error().kind(), SdkError::Kind::Internal) << got.error();
      EXPECT_EQ(got.error().message(),
                "file record names block " + std::to_string(first) + " twice");
    }
  }
  // The same holes filled with the right block read whole.
  pb::file::FileInfo filled = stored;
  filled.set_block_ids(1, 0);
  answer_with(filled);
  for (const auto& [name, read] : roads) {
    SCOPED_TRACE(name);
    if (const auto& cache = ctx->file_info_cache()) cache->invalidate("/d");
    Result<std::string> got = read();
    EXPECT_TRUE(got.ok()) << (got ? "" : got.error().to_string());
  }
  if (const auto& cache = ctx->file_info_cache()) cache->invalidate("/d");
  EXPECT_EQ(read_file(ctx, "/d").value_or("<error>"), data);
}

// A worker that sends more than asked for a block: the next block's bytes
// land where they belong.
TEST_F(FileReaderTest, ExtraBytesFromAWorkerNeverShiftData) {
  const std::string data = pattern(2 * kBlock + 7);
  cluster().put_file("/x", data, kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  fake::Fault f;
  f.method = "ReadBlock";
  f.action = fake::Fault::Action::kExtraBytes;
  f.bytes = 100;
  cluster().add_fault(f);
  EXPECT_EQ(read_file(ctx, "/x").value_or("<error>"), data);
}

// A block read that fails for any reason but authentication ends the read
// with its error: no other worker, no retry.
TEST_F(FileReaderTest, ABlockReadFailureEndsTheRead) {
  cluster().put_file("/f", pattern(2 * kBlock), kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    fake::Fault::Action action;
    int code;
    SdkError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"stream ends early", fake::Fault::Action::kEndAfterBytes, 0, SdkError::Kind::Internal},
      {"worker error", fake::Fault::Action::kStatus, 13, SdkError::Kind::Grpc},
  };
  for (const Case& c : cases) {
    fake::Fault f;
    f.method = "ReadBlock";
    f.action = c.action;
    f.code = c.code;
    f.bytes = 100;
    cluster().clear_records();
    cluster().add_fault(f);
    auto got = read_file(ctx, "/f");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error();
    EXPECT_EQ(cluster().records("ReadBlock").size(), 1u) << c.name;
  }
}

// A cached record that names blocks the workers no longer hold (the path
// was written again by another client) is dropped and fetched again, once.
TEST_F(FileReaderTest, AGoneBlockFetchesTheCachedRecordAgainOnce) {
  const std::string data = pattern(kBlock + 10, 5);
  const fake::FakeCluster::FileInfo stored = cluster().put_file("/r", data, kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx && ctx->file_info_cache());
  FileInfoCache& cache = *ctx->file_info_cache();
  pb::file::FileInfo stale = stored;
  stale.clear_ufs_path();  // or the worker would serve the path's UFS copy
  for (std::int64_t& id : *stale.mutable_block_ids()) id += 1000;
  for (auto& info : *stale.mutable_file_block_infos()) {
    info.mutable_block_info()->set_block_id(info.block_info().block_id() + 1000);
  }
  ASSERT_TRUE(
      cache.put("/r", std::make_shared<const pb::file::FileInfo>(stale), cache.fetch_ticket()));
  log::CaptureScope capture;
  EXPECT_EQ(read_file(ctx, "/r").value_or("<error>"), data);
  const char* kRefetch = "block not found with a cached file record; fetching the record again";
  ASSERT_EQ(capture.find(log::Level::kDebug, kRefetch).size(), 1u);
  EXPECT_EQ(cluster().records("GetStatus").size(), 1u);

  // A block still not found after the fresh record is the read's error.
  cluster().clear_records();
  fake::Fault gone = testing::read_fault(fake::Fault::Action::kStatus, 0, 0, 5);
  gone.count = 2;
  cluster().add_fault(gone);
  auto failed = read_file(ctx, "/r");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::NotFound);
  EXPECT_EQ(cluster().records("ReadBlock").size(), 2u);
  EXPECT_EQ(cluster().records("GetStatus").size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, kRefetch).size(), 2u);
}

// Abandoning a read whose worker never answers cancels the block stream.
TEST_F(FileReaderTest, AnAbandonedReadCancelsItsBlockStream) {
  cluster().put_file("/f", pattern(kBlock), kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  fake::Fault f;
  f.method = "ReadBlock";
  f.action = fake::Fault::Action::kHang;
  cluster().add_fault(f);
  rt::Task<Result<FileBytes>> read =
      rt::spawn(KorvaneFileReader::read_file_with_context(ctx, "/f"));
  ASSERT_TRUE(testing::eventually([&] { return !cluster().records("ReadBlock").empty(); }));
  read.abort();
  EXPECT_TRUE(
      cluster().wait_done(fake::RecordFilter{.method = "ReadBlock", .server = {}, .since = 0}, 1));
  EXPECT_TRUE(cluster().records("ReadBlock").at(0).cancelled);
}

using TwoWorkerFileReaderTest = testing::TwoWorkerReadTest<FileReaderTest>;

// Rejected credentials while connecting (a pool connector that refuses
// once; a SASL rejection itself arrives as a gRPC error and fails over) and
// an expired session while reading: one reconnect each, then the read.
TEST_F(TwoWorkerFileReaderTest, AnAuthFailureReconnectsOnceAndReadsAgain) {
  ASSERT_NO_FATAL_FAILURE(put_and_connect(kBlock + 3, kBlock));

  auto refusals = std::make_shared<int>(1);
  auto pool =
      WorkerClientPool::make(ctx->config(),
                             [c = ctx->config(), refusals](
                                 std::string addr) -> boost::asio::awaitable<Result<WorkerClient>> {
                               if ((*refusals)-- > 0)
                                 co_return SdkError::authentication_failed("rejected");
                               co_return co_await WorkerClient::connect(std::move(addr), c);
                             });
  const auto read_with_pool = [&] {
    auto info = run_inside_runtime(ctx->file_info("/f"));
    EXPECT_TRUE(info.ok());
    IoServices services = ctx->io_services();
    services.worker_pool = pool;
    KorvaneFileReader reader(ctx->config(), "/f", *info, ctx->router()->worker_snapshot(),
                             std::move(services), 0, data.size());
    auto got = run_inside_runtime(reader.read_all_segments(allocate_heap_file_buffer));
    return got ? std::string(got->view()) : got.error().to_string();
  };
  log::CaptureScope capture;
  EXPECT_EQ(read_with_pool(), data);
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "authentication failed on connect, reconnecting").size(),
      1u);
  EXPECT_TRUE(
      capture.find(log::Level::kWarn, "worker connection failed, trying another worker").empty());

  ASSERT_EQ(cluster().expire_sessions(server(first)), 1u);
  const std::int64_t reconnects = counter(metric::kWorkerReconnectsTotal);
  EXPECT_EQ(read_with_pool(), data);
  EXPECT_EQ(counter(metric::kWorkerReconnectsTotal) - reconnects, 1);
  EXPECT_EQ(capture
                .find(log::Level::kDebug,
                      "auth failed during block read, requesting single-flight reconnect")
                .size(),
            1u);
}

TEST_F(FileReaderTest, ShortCircuitBlocksAreReadFromTheBlockFiles) {
  const std::string data = pattern(2 * kBlock + 11);
  cluster().put_file("/s", data, kBlock);
  KorvaneConfig c = config();
  c.short_circuit_enabled = true;
  auto ctx = connect(c);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->short_circuit());

  const std::int64_t hits = counter(metric::kShortCircuitDecisionHit);
  EXPECT_EQ(read_file(ctx, "/s").value_or("<error>"), data);
  EXPECT_EQ(read_range(ctx, "/s", kBlock - 3, 6).value_or("<error>"), data.substr(kBlock - 3, 6));
  EXPECT_EQ(counter(metric::kShortCircuitDecisionHit) - hits, 5);
  EXPECT_TRUE(cluster().records("ReadBlock").empty());

  // A block file that cannot be opened falls back to gRPC for that block.
  const std::int64_t second = cluster().status("/s")->block_ids(1);
  ASSERT_TRUE(std::filesystem::remove(cluster().data_dir() / "blocks" / "worker0" /
                                      std::to_string(second)));
  auto fresh = connect(c);
  ASSERT_TRUE(fresh);
  const std::int64_t fallbacks = counter(metric::kShortCircuitDecisionFallbackOpen);
  EXPECT_EQ(read_file(fresh, "/s").value_or("<error>"), data);
  EXPECT_EQ(counter(metric::kShortCircuitDecisionFallbackOpen) - fallbacks, 1);
  EXPECT_EQ(cluster().records("ReadBlock").size(), 1u);
  cluster().clear_records();

  // Without the factory every block is a counted skip, read over gRPC.
  auto plain = connect();
  ASSERT_TRUE(plain);
  const std::int64_t skipped = counter(metric::kShortCircuitDecisionSkipped);
  EXPECT_EQ(read_file(plain, "/s").value_or("<error>"), data);
  EXPECT_EQ(counter(metric::kShortCircuitDecisionSkipped) - skipped, 3);
  EXPECT_EQ(cluster().records("ReadBlock").size(), 3u);

  // The short last block counts with its own length against the minimum.
  c.short_circuit_min_block_size = kBlock;
  auto strict = connect(c);
  ASSERT_TRUE(strict);
  const std::int64_t below = counter(metric::kShortCircuitDecisionSkipped);
  EXPECT_EQ(read_range(strict, "/s", 2 * kBlock, 11).value_or("<error>"), data.substr(2 * kBlock));
  EXPECT_EQ(counter(metric::kShortCircuitDecisionSkipped) - below, 1);
}

// Large short-circuit reads are copied out of the mapping in pieces by several
// threads: every byte lands in its place, also at odd offsets and lengths.
TEST_F(FileReaderTest, LargeShortCircuitReadsLandWhole) {
  constexpr std::int64_t kBig = (std::int64_t{16} << 20) + 12345;
  const std::string data = pattern(kBig + 7);
  cluster().put_file("/big", data, kBig);
  KorvaneConfig c = config();
  c.short_circuit_enabled = true;
  auto ctx = connect(c);
  ASSERT_TRUE(ctx);
  const std::int64_t hits = counter(metric::kShortCircuitDecisionHit);
  EXPECT_TRUE(read_file(ctx, "/big").value_or("<error>") == data);
  const std::uint64_t offset = 3, length = (std::uint64_t{9} << 20) + 5;
  EXPECT_TRUE(read_range(ctx, "/big", offset, length).value_or("<error>") ==
              data.substr(offset, length));
  EXPECT_EQ(counter(metric::kShortCircuitDecisionHit) - hits, 3);
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
}

// The result is the allocator's memory, asked for once with the exact size.
TEST_F(FileReaderTest, TheResultIsTheCallersAllocation) {
  const std::string data = pattern(kBlock + 5);
  cluster().put_file("/a", data, kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  std::vector<std::size_t> asked;
  auto owner = std::make_shared<std::vector<std::byte>>();
  FileBufferAllocator allocate = [&](std::size_t n) -> Result<FileBufferAllocation> {
    asked.push_back(n);
    owner->resize(n);
    return FileBufferAllocation{owner->data(), owner};
  };
  auto got = run_inside_runtime(
      KorvaneFileReader::read_range_with_context(ctx, "/a", 3, UINT64_MAX, allocate));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(asked, std::vector<std::size_t>{data.size() - 3});
  EXPECT_EQ(got->owner(), owner);
  EXPECT_EQ(got->view(), data.substr(3));

  FileBufferAllocator refusing = [](std::size_t) -> Result<FileBufferAllocation> {
    return SdkError::internal("no memory");
  };
  auto refused = run_inside_runtime(KorvaneFileReader::read_file_with_context(ctx, "/a", refusing));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "no memory");
}

// A large result is asked for on the thread that waits for the read, even
// when the record's answer lands on a gRPC thread that runs the read's next
// steps itself: a caller that fills its own memory (Python bytes) may only
// allocate it on its own thread, and would otherwise get the bytes copied.
TEST_F(FileReaderTest, ALargeResultIsAllocatedOnTheWaitingThread) {
  const std::string data = pattern(kLargeResultBytes + 7);
  cluster().put_file("/large", data, kBlock);
  KorvaneConfig c = config();
  c.file_info_cache_ttl = std::chrono::milliseconds(0);  // every read asks the master
  auto ctx = connect(c);
  ASSERT_TRUE(ctx);
  for (const bool whole : {true, false}) {
    std::thread::id asked_on;
    FileBufferAllocator allocate = [&](std::size_t n) {
      asked_on = std::this_thread::get_id();
      return allocate_heap_file_buffer(n);
    };
    auto got = run_inside_runtime(
        whole ? KorvaneFileReader::read_file_with_context(ctx, "/large", allocate)
              : KorvaneFileReader::read_range_with_context(ctx, "/large", 1, UINT64_MAX, allocate));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->view(), std::string_view(data).substr(whole ? 0 : 1)) << "whole " << whole;
    EXPECT_EQ(asked_on, std::this_thread::get_id()) << "whole " << whole;
  }
}

// What a block read tells the worker about the file's UFS copy, from the
// record as the master sent it: unset fields take their defaults or stay
// out, and a file without a UFS path sends no options at all.
TEST_F(FileReaderTest, UfsReadOptionsFollowTheRecord) {
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    std::function<void(pb::file::FileInfo&)> fill;
    std::uint64_t block_index;
    const char* options;  // as options_text gives them
  };
  const std::vector<Case> cases = {
      {"no UFS path", [](pb::file::FileInfo&) {}, 0, "<none>"},
      {"empty UFS path", [](pb::file::FileInfo& f) { f.set_ufs_path(""); }, 0, "<none>"},
      {"only the path: 64 MiB blocks, no mount id, cacheable",
       [](pb::file::FileInfo& f) { f.set_ufs_path("/u"); }, 2,
       "opt_string_1: \"/u\" opt_int64_2: 134217728 opt_int64_3: 67108864 opt_bool_6: false"},
      {"every field, not cacheable",
       [](pb::file::FileInfo& f) {
         f.set_ufs_path("/u");
         f.set_block_size_bytes(4096);
         f.set_mount_id(7);
         f.set_cacheable(false);
       },
       3,
       "opt_string_1: \"/u\" opt_int64_2: 12288 opt_int64_3: 4096 opt_int64_5: 7 opt_bool_6: true"},
      {"cacheable, mount id 0",
       [](pb::file::FileInfo& f) {
         f.set_ufs_path("/u");
         f.set_block_size_bytes(4096);
         f.set_mount_id(0);
         f.set_cacheable(true);
       },
       0, "opt_string_1: \"/u\" opt_int64_2: 0 opt_int64_3: 4096 opt_int64_5: 0 opt_bool_6: false"},
  };
  for (const Case& c : cases) {
    pb::file::FileInfo info;
    info.set_length(1);
    c.fill(info);
    KorvaneFileReader reader(ctx->config(), "/u",
                             std::make_shared<const pb::file::FileInfo>(std::move(info)),
                             ctx->router()->worker_snapshot(), ctx->io_services(), 0, 1);
    EXPECT_EQ(options_text(reader.ufs_options_for_block(c.block_index)), c.options) << c.name;
  }
}

}  // namespace
}  // namespace korvane
