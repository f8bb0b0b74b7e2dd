// The file input stream against the fake cluster: opening, sequential reads
// with odd buffers and carry-over, seeks (drained, dropped, clamped),
// positioned reads, early ends, oversize chunks and short circuit (fail-over
// and reconnects: the road tables of reader_test.cc).

#include "io/file_in_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/worker_pool.h"
#include "io/file_writer.h"
#include "log/capture.h"
#include "metrics_registry.h"
#include "read_fixture.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
using testing::counter;
using testing::options_text;
using testing::pattern;
using testing::read_fault;
using testing::run_inside_runtime;
using Stream = std::unique_ptr<KorvaneFileInStream>;

constexpr std::int64_t kBlock = 64 << 10;
constexpr std::int64_t kChunk = 16 << 10;

std::string text(const FileBytes& bytes) { return std::string(bytes.view()); }

// Sequential reads of `buffer` bytes until one returns 0; every read's
// count is kept. A read that fails ends the loop with its error.
struct Drained {
  std::string bytes;
  std::vector<std::size_t> counts;
};
asio::awaitable<Result<Drained>> drain(KorvaneFileInStream& stream, std::size_t buffer,
                                       std::size_t limit = SIZE_MAX) {
  Drained out;
  std::vector<std::byte> buf(buffer);
  while (out.bytes.size() < limit) {
    Result<std::size_t> n = co_await stream.read(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    out.counts.push_back(*n);
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

class FileInStreamTest : public testing::ContextReadTest {
 protected:
  Stream open(const std::shared_ptr<FileSystemContext>& ctx, const std::string& path) {
    auto opened = run_inside_runtime(KorvaneFileInStream::open(ctx, path));
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  // "/f": three full blocks and a partial one.
  void put_and_open() {
    data = pattern(3 * kBlock + 1000);
    cluster().put_file("/f", data, kBlock);
    ctx = connect();
    ASSERT_TRUE(ctx);
    stream = open(ctx, "/f");
    ASSERT_TRUE(stream);
    cluster().clear_records();
  }

  std::size_t read(std::size_t n, std::string* got = nullptr) {
    std::vector<std::byte> buf(n);
    auto r = run_inside_runtime(stream->read(buf));
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return 0;
    if (got != nullptr) got->assign(reinterpret_cast<const char*>(buf.data()), *r);
    return *r;
  }
  std::size_t block_reads() { return cluster().records("ReadBlock").size(); }

  Stream stream;
};

TEST_F(FileInStreamTest, OpeningChecksWhatThePathIs) {
  cluster().mkdir("/d");
  cluster().put_file("/empty", "", kBlock);
  auto ctx = connect();
  ASSERT_TRUE(ctx);
  auto writer = run_inside_runtime(KorvaneFileWriter::create(ctx, "/open", std::nullopt));
  ASSERT_TRUE(writer.ok()) << writer.error();

  struct Case {
    const char* path;
    SdkError::Kind kind;
    const char* display;
  };
  const Case kCases[] = {
      {"/d", SdkError::Kind::IsADirectory, "path is a directory: /d"},
      {"/open", SdkError::Kind::FileIncomplete, "file is incomplete: /open is incomplete"},
      {"/nope", SdkError::Kind::NotFound, nullptr},
  };
  for (const Case& c : kCases) {
    auto opened = run_inside_runtime(KorvaneFileInStream::open(ctx, c.path));
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.path << ": " << opened.error();
    if (c.display != nullptr) {
      EXPECT_EQ(opened.error().to_string(), c.display);
    }
  }
  EXPECT_TRUE(run_inside_runtime(writer.value()->cancel()).ok());

  // An empty file opens and reads nothing, every way.
  log::CaptureScope capture;
  Stream empty = open(ctx, "/empty");
  ASSERT_TRUE(empty);
  auto events = capture.find(log::Level::kDebug, "KorvaneFileInStream opened (context mode)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "korvane_sdk::io::file_in_stream");
  EXPECT_EQ(events[0].field("block_count"), "0");
  EXPECT_EQ(events[0].field("file_length"), "0");
  EXPECT_EQ(events[0].field("cache_enabled"), "false");
  std::vector<std::byte> buf(10);
  EXPECT_EQ(run_inside_runtime(empty->read(buf)).value_or(99), 0u);
  EXPECT_EQ(run_inside_runtime(empty->seek(10)).value_or(-1), 0);
  auto nothing = run_inside_runtime(empty->read_at(0, 10));
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_TRUE(cluster().records("ReadBlock").empty());

  // The second open of a completed file is the cache's.
  Stream again = open(ctx, "/empty");
  EXPECT_EQ(capture.find(log::Level::kDebug, "FileInfo cache hit").size(), 1u);
}

// Every buffer size reads the file's bytes; no read crosses a block
// boundary and a block is one ReadBlock stream carrying its UFS options.
TEST_F(FileInStreamTest, SequentialReadsReturnTheFileWithAnyBuffer) {
  data = pattern(3 * kBlock + 1000);
  cluster().put_file("/f", data, kBlock);
  ctx = connect();
  ASSERT_TRUE(ctx);
  cluster().keep_request_bytes(true);
  for (std::size_t buffer : {std::size_t{1}, std::size_t{1000}, std::size_t{kChunk},
                             std::size_t{kChunk + 1}, std::size_t{1} << 20}) {
    SCOPED_TRACE(buffer);
    cluster().clear_records();
    stream = open(ctx, "/f");
    ASSERT_TRUE(stream);
    auto got = run_inside_runtime(drain(*stream, buffer));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->bytes == data);
    std::int64_t offset = 0;
    for (std::size_t n : got->counts) {
      ASSERT_LE(offset % kBlock + static_cast<std::int64_t>(n), kBlock) << "at " << offset;
      offset += static_cast<std::int64_t>(n);
    }
    EXPECT_EQ(stream->position(), stream->file_length());
    EXPECT_EQ(stream->logical_position(), stream->file_length());
    EXPECT_EQ(stream->reader_block_id(), -1);

    const auto records = cluster().records("ReadBlock");
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < records.size(); ++i) {
      pb::block::ReadRequest first;
      ASSERT_TRUE(first.ParseFromString(records[i].requests.at(0)));
      EXPECT_EQ(first.block_id(), cluster().status("/f")->block_ids(static_cast<int>(i)));
      EXPECT_EQ(first.offset(), 0);
      EXPECT_EQ(first.length(), i < 3 ? kBlock : 1000);
      const auto& ufs = first.ufs_read_options();
      EXPECT_EQ(ufs.opt_string_1(), cluster().status("/f")->ufs_path());
      EXPECT_EQ(ufs.opt_int64_2(), static_cast<std::int64_t>(i) * kBlock);
      EXPECT_EQ(ufs.opt_int64_3(), kBlock);
      EXPECT_EQ(ufs.opt_int32_4(), 8);
    }
  }
}

// A chunk larger than the buffer: the rest waits in the carry-over, which
// the next reads serve without touching the block stream.
TEST_F(FileInStreamTest, CarryOverHoldsWhatDidNotFit) {
  ASSERT_NO_FATAL_FAILURE(put_and_open());
  log::CaptureScope capture;
  std::string got;
  ASSERT_EQ(read(100, &got), 100u);
  EXPECT_TRUE(got == data.substr(0, 100));
  EXPECT_EQ(stream->position(), kChunk);
  EXPECT_EQ(stream->logical_position(), 100);
  EXPECT_EQ(stream->carry_over_size(), kChunk - 100u);
  auto parked = capture.find(log::Level::kDebug,
                             "chunk larger than caller buffer — overflow parked in carry_over");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].field("chunk_len"), std::to_string(kChunk));
  EXPECT_EQ(parked[0].field("copied"), "100");
  EXPECT_EQ(parked[0].field("carried"), std::to_string(kChunk - 100));

  // An empty buffer changes nothing, carry-over or not.
  EXPECT_EQ(read(0), 0u);
  EXPECT_EQ(stream->carry_over_size(), kChunk - 100u);

  // A positioned read leaves every position alone, with a reader open.
  ASSERT_NE(stream->reader_block_id(), -1);
  auto at = run_inside_runtime(stream->read_at(kBlock - 10, 20));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_TRUE(text(*at) == data.substr(kBlock - 10, 20));
  EXPECT_EQ(stream->logical_position(), 100);
  EXPECT_EQ(stream->position(), kChunk);

  ASSERT_EQ(read(kChunk * 4, &got), kChunk - 100u);
  EXPECT_TRUE(got == data.substr(100, kChunk - 100));
  EXPECT_EQ(stream->logical_position(), kChunk);
  EXPECT_EQ(stream->position(), kChunk);
  EXPECT_EQ(block_reads(), 3u);  // the stream's block and the positioned read's two
}

// Each seek is a table row: what the stream did before, where it goes,
// whether the open block stream survives, and what reads next.
TEST_F(FileInStreamTest, SeeksDrainDropOrClamp) {
  data = pattern(3 * kBlock + 1000);
  cluster().put_file("/f", data, kBlock);
  ctx = connect();
  ASSERT_TRUE(ctx);
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  struct Case {
    const char* name;
    std::int64_t start;      // where a first seek puts the stream
    std::size_t first_read;  // bytes read (one read, buffer of this size) before the seek
    std::int64_t target;
    std::int64_t expected;
    bool reader_kept;  // the next read needs no new block stream
  };
  const Case kCases[] = {
      {"8191 forward drains", 0, kChunk, kChunk + 8191, kChunk + 8191, true},
      {"8192 forward reopens", 0, kChunk, kChunk + 8192, kChunk + 8192, false},
      {"a drain ending inside a chunk", 0, kChunk, kChunk + 100, kChunk + 100, true},
      {"small backwards", 0, kChunk, kChunk - 1, kChunk - 1, false},
      {"into the carry-over", 0, 100, 200, 200, false},
      {"to the logical position keeps all", 0, 100, 100, 100, true},
      {"near but in the next block", kBlock - kChunk - 100, kChunk, kBlock + 10, kBlock + 10,
       false},
      {"without a reader only moves", 0, 0, 5000, 5000, false},
      {"negative", 0, kChunk, -5, 0, false},
      {"past the end", 0, kChunk, n + 10, n, false},
      {"to the end", 0, kChunk, n, n, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    stream = open(ctx, "/f");
    ASSERT_TRUE(stream);
    ASSERT_EQ(run_inside_runtime(stream->seek(c.start)).value_or(-1), c.start);
    if (c.first_read > 0) {
      ASSERT_EQ(read(c.first_read), std::min<std::size_t>(c.first_read, kChunk));
    }
    cluster().clear_records();
    auto moved = run_inside_runtime(stream->seek(c.target));
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, c.expected);
    EXPECT_EQ(stream->logical_position(), c.expected);
    auto rest = run_inside_runtime(drain(*stream, 3000, 3000));
    ASSERT_TRUE(rest.ok()) << rest.error();
    EXPECT_TRUE(rest->bytes == data.substr(c.expected, 3000));
    if (c.expected < n) {
      EXPECT_EQ(block_reads(), c.reader_kept ? 0u : 1u);
    }
  }
}

TEST_F(FileInStreamTest, PositionedReadsAcrossBlocksAndPastTheEnd) {
  ASSERT_NO_FATAL_FAILURE(put_and_open());
  const std::uint64_t n = data.size();
  struct Case {
    const char* name;
    std::int64_t offset;
    std::uint64_t length;
    std::size_t fetches;
  };
  const Case kCases[] = {
      {"inside a block", 10, 100, 1},
      {"ending on the block boundary", kBlock - 50, 50, 1},
      {"one byte into the next block", kBlock - 50, 51, 2},
      {"three blocks", kBlock - 1, kBlock + 2, 3},
      {"past the end", static_cast<std::int64_t>(n) - 10, 100, 1},
      {"huge length", 1, UINT64_MAX, 4},
      {"at the end", static_cast<std::int64_t>(n), 10, 0},
      {"beyond the end", static_cast<std::int64_t>(n) + 5, 10, 0},
      {"length 0", 5, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster().clear_records();
    auto got = run_inside_runtime(stream->read_at(c.offset, c.length));
    ASSERT_TRUE(got.ok()) << got.error();
    const std::string expected =
        static_cast<std::uint64_t>(c.offset) >= n ? "" : data.substr(c.offset, c.length);
    EXPECT_TRUE(text(*got) == expected);
    EXPECT_EQ(block_reads(), c.fetches);
  }
  EXPECT_EQ(stream->position(), 0);
  auto negative = run_inside_runtime(stream->read_at(-1, 10));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().kind(), SdkError::Kind::InvalidArgument);
}

// A block stream that ends early is reopened in the same call, so a read
// returns 0 only at the end; one that yields nothing twice is an error.
TEST_F(FileInStreamTest, EarlyEndsReopenOnceWithinTheRead) {
  ASSERT_NO_FATAL_FAILURE(put_and_open());
  fake::Fault f = read_fault(fake::Fault::Action::kEndAfterBytes, 1000);
  cluster().add_fault(f);
  auto got = run_inside_runtime(drain(*stream, kChunk));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->bytes == data);
  EXPECT_EQ(block_reads(), 5u);  // the first block twice

  stream = open(ctx, "/f");
  f.bytes = 0;
  f.count = 2;
  cluster().add_fault(f);
  std::vector<std::byte> buf(100);
  auto failed = run_inside_runtime(stream->read(buf));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::BlockIo);
  EXPECT_EQ(failed.error().message(), "block stream ended early at offset 0 of block " +
                                          std::to_string(cluster().status("/f")->block_ids(0)));
  EXPECT_EQ(stream->position(), 0);
  // The next read opens the block again.
  std::string next;
  ASSERT_EQ(read(100, &next), 100u);
  EXPECT_TRUE(next == data.substr(0, 100));

  // A drain that meets an early end lands on the target without a reader.
  stream = open(ctx, "/f");
  f.bytes = kChunk;
  f.count = 1;
  cluster().add_fault(f);
  ASSERT_EQ(read(100), 100u);
  ASSERT_EQ(run_inside_runtime(stream->seek(kChunk + 50)).value_or(-1), kChunk + 50);
  EXPECT_EQ(stream->reader_block_id(), -1);
  ASSERT_EQ(read(100, &next), 100u);
  EXPECT_TRUE(next == data.substr(kChunk + 50, 100));
}

// Failures of the block stream: its error, and the next read starts afresh.
TEST_F(FileInStreamTest, AFailedBlockStreamIsDroppedWithItsError) {
  ASSERT_NO_FATAL_FAILURE(put_and_open());
  fake::Fault f = read_fault(fake::Fault::Action::kStatus, 0, 1, 13);
  cluster().add_fault(f);
  ASSERT_EQ(read(kChunk), static_cast<std::size_t>(kChunk));
  std::vector<std::byte> buf(kChunk);
  auto failed = run_inside_runtime(stream->read(buf));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::Grpc) << failed.error();
  EXPECT_EQ(stream->position(), kChunk);
  auto rest = run_inside_runtime(drain(*stream, kChunk));
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_TRUE(rest->bytes == data.substr(kChunk));

  // The same in a drain: the error, the position as it was, no reader.
  stream = open(ctx, "/f");
  cluster().add_fault(f);
  ASSERT_EQ(read(100), 100u);
  auto drained = run_inside_runtime(stream->seek(kChunk + 10));
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(stream->position(), kChunk);
  EXPECT_EQ(stream->carry_over_size(), 0u);
  EXPECT_EQ(stream->reader_block_id(), -1);

  // A read dropped while it waits drops its block stream; the next read
  // reopens at the position instead of taking a chunk queued for it.
  stream = open(ctx, "/f");
  f.action = fake::Fault::Action::kHang;
  cluster().add_fault(f);
  ASSERT_EQ(read(kChunk), static_cast<std::size_t>(kChunk));
  auto waited =
      run_inside_runtime(rt::with_timeout(stream->read(buf), std::chrono::milliseconds(100)));
  EXPECT_TRUE(waited.timed_out());
  EXPECT_EQ(stream->reader_block_id(), -1);
  std::string next;
  ASSERT_EQ(read(100, &next), 100u);
  EXPECT_TRUE(next == data.substr(kChunk, 100));

  // A seek dropped while it drains lands on its target without a reader.
  stream = open(ctx, "/f");
  cluster().add_fault(f);
  ASSERT_EQ(read(100), 100u);
  auto seeking = run_inside_runtime(
      rt::with_timeout(stream->seek(kChunk + 50), std::chrono::milliseconds(100)));
  EXPECT_TRUE(seeking.timed_out());
  EXPECT_EQ(stream->reader_block_id(), -1);
  EXPECT_EQ(stream->logical_position(), kChunk + 50);
  ASSERT_EQ(read(100, &next), 100u);
  EXPECT_TRUE(next == data.substr(kChunk + 50, 100));
}

TEST_F(FileInStreamTest, OversizeChunksAreClampedToTheBlock) {
  ASSERT_NO_FATAL_FAILURE(put_and_open());
  fake::Fault f = read_fault(fake::Fault::Action::kExtraBytes, 300);
  f.count = -1;
  cluster().add_fault(f);
  log::CaptureScope capture;
  auto got = run_inside_runtime(drain(*stream, 5000));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->bytes == data);
  EXPECT_EQ(
      capture.find(log::Level::kWarn, "worker sent more bytes than requested; extra bytes ignored")
          .size(),
      4u);
  // Positioned reads as well.
  auto at = run_inside_runtime(stream->read_at(kBlock - 5, 10));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_TRUE(text(*at) == data.substr(kBlock - 5, 10));
}

// Records the master would not send, placed in the file-information cache:
// block ids found only in the block infos, a missing id, a zero block size.
TEST_F(FileInStreamTest, BlockIdsAndBlockSizesFromTheRecord) {
  data = pattern(2 * kBlock);
  const auto stored = cluster().put_file("/f", data, kBlock);
  ctx = connect();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->file_info_cache());
  const auto with = [&](const std::string& path, pb::file::FileInfo info) {
    FileInfoCache& cache = *ctx->file_info_cache();
    info.set_path(path);
    EXPECT_TRUE(cache.put(path, std::make_shared<const pb::file::FileInfo>(std::move(info)),
                          cache.fetch_ticket()));
    return open(ctx, path);
  };
  const auto read_at = [&](KorvaneFileInStream& s, std::int64_t offset, std::uint64_t length) {
    auto got = run_inside_runtime(s.read_at(offset, length));
    return got ? text(*got) : got.error().to_string();
  };

  pb::file::FileInfo infos_only = stored;
  infos_only.mutable_block_ids()->Set(1, 0);
  Stream s = with("/infos", infos_only);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_at(*s, kBlock - 2, 4), data.substr(kBlock - 2, 4));

  pb::file::FileInfo missing = infos_only;
  missing.clear_file_block_infos();
  s = with("/missing", missing);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_at(*s, 0, 10), data.substr(0, 10));
  EXPECT_EQ(read_at(*s, kBlock, 1), "internal error: no valid block_id at index 1");
  ASSERT_TRUE(run_inside_runtime(s->seek(kBlock)).ok());
  std::vector<std::byte> buf(10);
  auto failed = run_inside_runtime(s->read(buf));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no valid block_id at index 1");

  pb::file::FileInfo zero_block_size = stored;
  zero_block_size.set_block_size_bytes(0);
  s = with("/zero", zero_block_size);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_at(*s, 0, 10), "internal error: invalid block size 0");
  auto refused = run_inside_runtime(s->read(buf));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid block size 0");
}

// A stream's block reads carry the UFS read options built from its status,
// where an unset number reads as 0 and an unset cacheable flag as false.
TEST_F(FileInStreamTest, UfsReadOptionsFollowTheStatus) {
  const auto stored = cluster().put_file("/f", pattern(kBlock), kBlock);
  ctx = connect();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    std::function<void(pb::file::FileInfo&)> change;
    std::uint64_t block_index;
    const char* options;  // as options_text gives them
  };
  const std::vector<Case> cases = {
      {"as stored", [](pb::file::FileInfo&) {}, 2,
       "opt_string_1: \"/fake-ufs/f\" opt_int64_2: 131072 opt_int64_3: 65536 opt_int32_4: 8 "
       "opt_int64_5: 1 opt_bool_6: false"},
      {"no mount id, cacheable unset",
       [](pb::file::FileInfo& f) {
         f.clear_mount_id();
         f.clear_cacheable();
       },
       1,
       "opt_string_1: \"/fake-ufs/f\" opt_int64_2: 65536 opt_int64_3: 65536 opt_int32_4: 8 "
       "opt_int64_5: 0 opt_bool_6: true"},
      {"no block size", [](pb::file::FileInfo& f) { f.clear_block_size_bytes(); }, 1,
       "opt_string_1: \"/fake-ufs/f\" opt_int64_2: 0 opt_int64_3: 0 opt_int32_4: 8 "
       "opt_int64_5: 1 opt_bool_6: false"},
      {"empty UFS path", [](pb::file::FileInfo& f) { f.set_ufs_path(""); }, 0, "<none>"},
      {"no UFS path", [](pb::file::FileInfo& f) { f.clear_ufs_path(); }, 0, "<none>"},
  };
  ASSERT_EQ(stored.ufs_path(), "/fake-ufs/f");
  ASSERT_EQ(stored.mount_id(), 1);
  for (const Case& c : cases) {
    pb::file::FileInfo info = stored;
    c.change(info);
    FileInfoCache& cache = *ctx->file_info_cache();
    ASSERT_TRUE(cache.put("/f", std::make_shared<const pb::file::FileInfo>(std::move(info)),
                          cache.fetch_ticket()));
    Stream s = open(ctx, "/f");
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(options_text(s->ufs_options_for_block(c.block_index)), c.options) << c.name;
  }
}

TEST_F(FileInStreamTest, ShortCircuitBlocksAreReadFromTheBlockFiles) {
  data = pattern(3 * kBlock + 1000);
  cluster().put_file("/s", data, kBlock);
  KorvaneConfig c = config();
  c.short_circuit_enabled = true;
  ctx = connect(c);
  ASSERT_TRUE(ctx);
  stream = open(ctx, "/s");
  ASSERT_TRUE(stream);
  cluster().clear_records();

  // A read near the end of a block stops there.
  ASSERT_TRUE(run_inside_runtime(stream->seek(kBlock - 10)).ok());
  std::string got;
  ASSERT_EQ(read(100, &got), 10u);
  EXPECT_TRUE(got == data.substr(kBlock - 10, 10));
  EXPECT_EQ(stream->short_circuit_block_id(), cluster().status("/s")->block_ids(0));

  ASSERT_TRUE(run_inside_runtime(stream->seek(0)).ok());
  auto all = run_inside_runtime(drain(*stream, 5000));
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_TRUE(all->bytes == data);
  const std::int64_t hits = counter(metric::kShortCircuitDecisionHit);
  auto at = run_inside_runtime(stream->read_at(kBlock - 1, kBlock + 2));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_TRUE(text(*at) == data.substr(kBlock - 1, kBlock + 2));
  EXPECT_EQ(counter(metric::kShortCircuitDecisionHit) - hits, 3);
  EXPECT_TRUE(cluster().records("ReadBlock").empty());

  // A block file that cannot be opened: gRPC for that block, in the same
  // call, positioned or sequential (each on a fresh factory, which would
  // otherwise remember the failure).
  const std::int64_t second = cluster().status("/s")->block_ids(1);
  ASSERT_TRUE(std::filesystem::remove(cluster().data_dir() / "blocks" / "worker0" /
                                      std::to_string(second)));
  stream = open(connect(c), "/s");
  ASSERT_TRUE(stream);
  const std::int64_t fallbacks = counter(metric::kShortCircuitDecisionFallbackOpen);
  auto middle = run_inside_runtime(stream->read_at(kBlock - 1, kBlock + 2));
  ASSERT_TRUE(middle.ok()) << middle.error();
  EXPECT_TRUE(text(*middle) == data.substr(kBlock - 1, kBlock + 2));
  EXPECT_EQ(counter(metric::kShortCircuitDecisionFallbackOpen) - fallbacks, 1);
  EXPECT_EQ(cluster().records("ReadBlock").size(), 1u);

  stream = open(connect(c), "/s");
  ASSERT_TRUE(stream);
  log::CaptureScope capture;
  ASSERT_TRUE(run_inside_runtime(stream->seek(kBlock - 10)).ok());
  auto sequential = run_inside_runtime(drain(*stream, 5000, kChunk));
  ASSERT_TRUE(sequential.ok()) << sequential.error();
  EXPECT_EQ(sequential->counts.front(), 10u);  // the rest of the first block, mapped
  EXPECT_TRUE(sequential->bytes == data.substr(kBlock - 10, sequential->bytes.size()));
  EXPECT_EQ(stream->short_circuit_block_id(), -1);
  EXPECT_EQ(stream->reader_block_id(), second);
  auto events = capture.find(log::Level::kDebug,
                             "short-circuit sequential open failed, falling back to gRPC");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("block_id"), std::to_string(second));
  EXPECT_EQ(cluster().records("ReadBlock").size(), 2u);
  // The rest of that block comes from its reader: the factory, which refused
  // the block, is not asked again at each read.
  const std::int64_t asked = counter(metric::kShortCircuitNegCacheHits);
  auto rest = run_inside_runtime(drain(*stream, kChunk, kBlock - (sequential->bytes.size() - 10)));
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(counter(metric::kShortCircuitNegCacheHits) - asked, 0);
  EXPECT_EQ(
      capture.find(log::Level::kDebug, "short-circuit sequential open failed, falling back to gRPC")
          .size(),
      1u);

  // The file's short last block keeps its length against the minimum size.
  c.short_circuit_min_block_size = 1;
  stream = open(connect(c), "/s");
  ASSERT_TRUE(stream);
  cluster().clear_records();
  auto tail = run_inside_runtime(stream->read_at(3 * kBlock, 1000));
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_TRUE(text(*tail) == data.substr(3 * kBlock));
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
}

// A record of the largest length, in one-byte blocks: the blocks at its
// start still have their exact length, which a short-circuit read needs
// (a block taken for empty refuses every byte as out of range). The length
// arithmetic must not overflow on the way (a sanitizer build flags it).
TEST_F(FileInStreamTest, BlocksOfAFileOfTheLargestLengthKeepTheirLength) {
  const auto stored = cluster().put_file("/f", "ab", 1);
  KorvaneConfig c = config();
  c.short_circuit_enabled = true;
  ctx = connect(c);
  ASSERT_TRUE(ctx && ctx->file_info_cache());
  pb::file::FileInfo largest = stored;
  largest.set_path("/largest");
  largest.set_length(std::numeric_limits<std::int64_t>::max());
  FileInfoCache& cache = *ctx->file_info_cache();
  ASSERT_TRUE(cache.put("/largest", std::make_shared<const pb::file::FileInfo>(largest),
                        cache.fetch_ticket()));
  stream = open(ctx, "/largest");
  ASSERT_TRUE(stream);
  cluster().clear_records();

  auto at = run_inside_runtime(stream->read_at(0, 2));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(text(*at), "ab");
  std::string got;
  ASSERT_EQ(read(2, &got), 1u);  // a block is one byte
  EXPECT_EQ(got, "a");
  ASSERT_EQ(read(2, &got), 1u);
  EXPECT_EQ(got, "b");
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
}

}  // namespace
}  // namespace korvane
