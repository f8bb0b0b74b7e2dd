// KorvaneFileWriter against the fake cluster: what the master and the
// workers see for every write type, block ids and chunking over several
// blocks, cancel and drop clean-up, the rules after a failed write, the
// close bound, and new streams around workers that refuse connects or have
// gone silent. The pure helpers (options, ids) are checked without a
// cluster.

#include "io/file_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/master.h"
#include "client/master_pool.h"
#include "client/worker_pool.h"
#include "context.h"
#include "fake_cluster/fixture.h"
#include "fs/base_filesystem.h"
#include "io/worker_health.h"
#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "log/capture.h"
#include "metrics_registry.h"
#include "rt/task.h"
#include "testing/support/cluster.h"
#include "testing/support/eventually.h"
#include "testing/support/faults.h"
#include "testing/support/matchers.h"
#include "testing/support/patience.h"
#include "testing/support/wait_limit.h"

namespace korvane {
namespace {

using korvane::testing::join_within;

namespace pbf = pb::file;
namespace pbb = pb::block;
using korvane::testing::IsOk;
using testing::run_inside_runtime;

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST(FileWriterHelpers, BlockIdsKeepTheUpper40BitsOfTheFileId) {
  EXPECT_EQ(file_block_id(5 << 24, 0), 5 << 24);
  EXPECT_EQ(file_block_id(5 << 24, 2), (5 << 24) + 2);
  EXPECT_EQ(file_block_id((5 << 24) | 0x123, 1), (5 << 24) | 1);
  EXPECT_EQ(file_block_id(-1, 3), static_cast<std::int64_t>(0xFFFFFFFFFF000003ull));
}

TEST(FileWriterHelpers, CreateOptions) {
  KorvaneConfig config;
  config.block_size = 4096;
  config.write_type = WriteType::CacheThrough;
  pbf::CreateFilePOptions zero_block;
  zero_block.set_block_size_bytes(0);
  pbf::CreateFilePOptions full;
  full.set_block_size_bytes(512);
  full.set_recursive(false);
  full.mutable_mode()->set_owner_bits(6);
  full.mutable_mode()->set_group_bits(4);
  full.mutable_mode()->set_other_bits(0);
  full.set_write_type(4);
  full.set_opt_int64_6(9);
  struct Case {
    const char* name;
    std::optional<pbf::CreateFilePOptions> given;
    std::string expected;
  };
  const Case kCases[] = {
      {"no options: the configured size and write type", std::nullopt,
       "block_size_bytes: 4096 recursive: true mode { owner_bits: 7 group_bits: 5 other_bits: 5 "
       "} write_type: 3"},
      {"options without a write type send none; size 0 is the configured one", zero_block,
       "block_size_bytes: 4096 recursive: true mode { owner_bits: 7 group_bits: 5 other_bits: 5 "
       "}"},
      {"the caller's values", full,
       "block_size_bytes: 512 recursive: false mode { owner_bits: 6 group_bits: 4 other_bits: 0 "
       "} write_type: 4 opt_int64_6: 9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writer_create_options(config, c.given).ShortDebugString(), c.expected);
  }
}

class FileWriterTest : public fake::FakeClusterTest {
 protected:
  static constexpr std::int64_t kBlock = 1024;
  static constexpr std::uint64_t kChunk = 256;
  static constexpr const char* kDropUnprovenWarning =
      "Drop cleanup: the incomplete file at the path is not known to be this writer's — it is "
      "left, and its path stays taken until it is deleted";
  static constexpr const char* kDropUnaskedWarning =
      "Drop cleanup: could not ask the master about the incomplete file — it is left, and its "
      "path stays taken until it is deleted";
  // The worker waits of the tests whose silent or frozen worker must fail
  // soon, without measuring how soon. The bound caps the connects to the
  // live workers as well, and their flushes, which a sanitizer's build makes
  // many times slower.
  static constexpr std::chrono::milliseconds kSilenceBound =
      std::chrono::milliseconds(2000) * testing::kSanitizerSlowdown;

  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.workers = 2;
    return o;
  }

  void SetUp() override {
    fake::FakeClusterTest::SetUp();
    KorvaneConfig config = testing::config_for(cluster());
    config.metrics_enabled = false;
    config.block_size = kBlock;
    config.chunk_size = kChunk;
    auto made = run_inside_runtime(FileSystemContext::connect(config));
    if (!made.ok()) throw std::runtime_error(made.error().to_string());
    context_ = *made;
  }
  void TearDown() override {
    context_.reset();
    fake::FakeClusterTest::TearDown();
  }

  std::unique_ptr<KorvaneFileWriter> create(const std::string& path,
                                            std::optional<std::int32_t> write_type = 1) {
    std::optional<pbf::CreateFilePOptions> o;
    if (write_type) {
      o.emplace();
      o->set_write_type(*write_type);
    }
    auto w = run_inside_runtime(KorvaneFileWriter::create(context_, path, o));
    if (!w.ok()) throw std::runtime_error(w.error().to_string());
    return std::move(*w);
  }

  // Another writer takes the path: the file there is deleted and, unless
  // `rewrite` is false, a complete file "other" is written in its place.
  ::testing::AssertionResult replace_at(const std::string& path, bool rewrite = true) {
    auto deleted =
        run_inside_runtime(BaseFileSystem::make(context_)->delete_path(path, DeleteOptions{}));
    if (!deleted.ok()) return ::testing::AssertionFailure() << deleted.error();
    if (!rewrite) return ::testing::AssertionSuccess();
    auto other =
        run_inside_runtime(KorvaneFileWriter::write_file(context_, path, bytes_of("other")));
    if (!other.ok()) return ::testing::AssertionFailure() << other.error();
    return ::testing::AssertionSuccess();
  }

  // The master applies, late, the completion of the file at `path` that a
  // writer's attempt asked for (its answer lost on the way back).
  ::testing::AssertionResult complete_late(const std::string& path, std::size_t length) {
    auto completed = run_inside_runtime(context_->master_pool()->pick()->complete_file(
        path, static_cast<std::int64_t>(length), std::nullopt));
    if (!completed.ok()) return ::testing::AssertionFailure() << completed.error();
    return ::testing::AssertionSuccess();
  }

  // Holds the master's calls of `method` after the first `skip` until
  // while_held releases them.
  void hold(const std::string& method, std::int64_t skip = 0) {
    fake::Fault f;
    f.method = method;
    f.skip = skip;
    f.action = fake::Fault::Action::kHold;
    cluster().add_fault(f);
  }

  // Once `arrived` calls of `method` have reached the master, the last one
  // held, runs `meanwhile` with no fault scripted, then lets the held call
  // go on, also when the call never came (the operation that waits for it
  // must end before the test does).
  ::testing::AssertionResult while_held(
      const std::string& method, std::size_t arrived,
      const std::function<::testing::AssertionResult()>& meanwhile) {
    // A call is recorded as it arrives, a moment before it takes its hold:
    // the hold must be taken before the faults are cleared.
    const bool came = testing::eventually([&] {
      if (cluster().records(method).size() < arrived) return false;
      for (const fake::Fault& f : cluster().faults()) {
        if (f.action == fake::Fault::Action::kHold && f.method == method) return false;
      }
      return true;
    });
    cluster().clear_faults();
    ::testing::AssertionResult done =
        came ? meanwhile() : ::testing::AssertionFailure() << method << " was never held";
    cluster().release_held();
    return done;
  }

  // A GetStatus answer for `path` that names an incomplete file without a
  // file id, to every call.
  static fake::Fault anonymous_status(const std::string& path) {
    pbf::GetStatusPResponse anonymous;
    anonymous.mutable_file_info()->set_path(path);
    anonymous.mutable_file_info()->set_completed(false);
    fake::Fault status;
    status.method = "GetStatus";
    status.path = path;
    status.count = -1;
    status.action = fake::Fault::Action::kRawResponse;
    status.raw = anonymous.SerializeAsString();
    return status;
  }

  // Writes `data` in pieces of the given sizes (the last piece takes the rest).
  void write_in_pieces(KorvaneFileWriter& w, const std::string& data,
                       const std::vector<std::size_t>& pieces) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n =
          i < pieces.size() ? std::min(pieces[i], data.size() - at) : data.size() - at;
      auto r = run_inside_runtime(w.write(bytes_of(data).subspan(at, n)));
      ASSERT_TRUE(r.ok()) << r.error();
      at += n;
    }
  }

  struct Stream {
    pbb::WriteCommand open;
    std::vector<std::size_t> chunks;
    std::size_t flushes = 0;
  };
  std::vector<Stream> streams() {
    std::vector<Stream> out;
    for (const fake::CallRecord& r : cluster().records("WriteBlock")) {
      Stream s;
      for (std::size_t i = 0; i < r.requests.size(); ++i) {
        pbb::WriteRequest q;
        EXPECT_TRUE(q.ParseFromString(r.requests[i]));
        if (i == 0) s.open = q.command();
        if (q.has_chunk()) s.chunks.push_back(q.chunk().data().size());
        if (i > 0 && q.has_command() && q.command().flush()) ++s.flushes;
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  template <class M>
  std::vector<M> requests(const std::string& method) {
    std::vector<M> out;
    for (const fake::CallRecord& r : cluster().records(method)) {
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(r.requests.at(0)));
    }
    return out;
  }

  // The options of the Remove requests the master saw, in order.
  std::string removes() {
    std::string out;
    for (const auto& r : requests<pbf::RemovePRequest>("Remove")) {
      out += r.options().ShortDebugString() + ";";
    }
    return out;
  }

  // Waits until the worker has finished every block stream seen so far: the
  // fake worker commits a block when its request side ends and takes it back
  // when it then learns the call was cancelled, so a cancelled block is only
  // surely absent once its call is over.
  void streams_settled() {
    fake::RecordFilter f;
    f.method = "WriteBlock";
    // Only a hang fails this: a sanitizer's pauses can hold the worker's
    // side of a cancellation for many seconds.
    ASSERT_TRUE(cluster().wait_done(f, cluster().records(f).size(), std::chrono::seconds(60)));
  }

  void refuse_second_block_stream() {
    fake::Fault f;
    f.method = "WriteBlock";
    f.skip = 1;
    f.action = fake::Fault::Action::kStatus;
    f.code = 9;
    f.message = "no space";
    cluster().add_fault(f);
  }

  static std::int64_t in_progress() {
    return metrics_gauge(metric::kBlocksWrittenInProgress)->load();
  }

  static std::string server(int i) { return "worker" + std::to_string(i); }

  static std::optional<pbf::CreateFilePOptions> write_type_option(std::int32_t write_type) {
    pbf::CreateFilePOptions o;
    o.set_write_type(write_type);
    return o;
  }

  // A new context of the suite's configuration whose worker waits are
  // bounded by `bound`: its pool remembers no worker and holds no client.
  // One client per worker, so that the one a test warms is the one a write
  // uses.
  // `clock`: the routing's and the pool's clock (empty: the steady clock).
  std::shared_ptr<FileSystemContext> connect_bounded(
      std::chrono::milliseconds bound, MonotonicClock clock = {},
      std::chrono::nanoseconds write_trial_wait = std::chrono::nanoseconds::zero()) {
    KorvaneConfig config = context_->config();
    config.worker_pool_size = 1;
    config.write_stall_timeout = bound;
    config.read_stall_timeout = bound;
    // A connect gets the whole bound: a shorter connect or SASL time-out
    // would fail a slow connect to a live worker first.
    config.connect_timeout = std::max<Duration>(config.connect_timeout, bound);
    config.auth_timeout = std::max<Duration>(config.auth_timeout, bound);
    ContextOptions options;
    if (clock) options.router.clock = std::move(clock);
    options.write_trial_wait = write_trial_wait;
    auto made = run_inside_runtime(FileSystemContext::connect(config, std::move(options)));
    if (!made.ok()) throw std::runtime_error(made.error().to_string());
    return *made;
  }

  // The worker (by server index) that the context routes the writer's first
  // block to while no worker counts as failed.
  int routed_worker(const KorvaneFileWriter& w) {
    const std::int64_t block = file_block_id(w.file_info().file_id(), 0);
    auto target = context_->router()->worker_snapshot().select_worker_for_block(block);
    EXPECT_TRUE(target.ok());
    return target.ok() ? static_cast<int>(target->id()) - 1 : 0;
  }

  // The block ids of the WriteBlock streams that reached worker i, in order
  // (-1: a UFS stream).
  // The streams opened on worker `i` (not the pool's questions, which
  // name no block).
  std::vector<std::int64_t> blocks_written_on(int i) {
    std::vector<std::int64_t> ids;
    for (const fake::CallRecord& r : cluster().records("WriteBlock", server(i))) {
      pbb::WriteRequest q;
      if (!r.requests.empty() && q.ParseFromString(r.requests.front()) && q.has_command()) {
        ids.push_back(q.command().block_id());
      }
    }
    return ids;
  }

  // The new streams (cache blocks, UFS streams) that writers set out to open
  // on the worker at `address`.
  static std::size_t streams_tried_on(const log::CaptureScope& capture,
                                      const std::string& address) {
    std::size_t tried = 0;
    for (const char* opening :
         {"opening new cache block writer", "opening UFS stream for CACHE_THROUGH/THROUGH"}) {
      for (const log::CapturedEvent& e : capture.find(log::Level::kDebug, opening)) {
        if (e.field("worker") == address) ++tried;
      }
    }
    return tried;
  }

  // Four write_file calls under `prefix`, while worker `avoided` counts as
  // silent: each lands whole on the other worker, and none of their streams
  // is even tried on `avoided` (no connect to fail over from).
  void expect_writes_go_around(const std::string& prefix, const std::string& data, int avoided,
                               std::int32_t write_type = 1) {
    log::CaptureScope capture;
    const std::vector<std::int64_t> before = blocks_written_on(avoided);
    const std::size_t elsewhere = blocks_written_on(1 - avoided).size();
    for (int i = 0; i < 4; ++i) {
      const std::string path = prefix + "-" + std::to_string(i);
      auto written = run_inside_runtime(KorvaneFileWriter::write_file(
          context_, path, bytes_of(data), write_type_option(write_type)));
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(cluster().read_file(path), data);
    }
    EXPECT_EQ(blocks_written_on(avoided), before);
    EXPECT_GE(blocks_written_on(1 - avoided).size(), elsewhere + 4);
    EXPECT_EQ(streams_tried_on(capture, cluster().worker_address(avoided)), 0u);
  }

  // The pool's questions to worker i (ReadBlock of block -1), arrived there.
  // The pool's questions to worker `i`: reads of block -1, and write
  // streams whose first request is no command.
  std::size_t questions_on(int i) {
    std::size_t questions = 0;
    for (const fake::CallRecord& r : cluster().records("ReadBlock", server(i))) {
      pbb::ReadRequest q;
      if (!r.requests.empty() && q.ParseFromString(r.requests.front()) && q.block_id() < 0) {
        ++questions;
      }
    }
    for (const fake::CallRecord& r : cluster().records("WriteBlock", server(i))) {
      pbb::WriteRequest q;
      if (!r.requests.empty() && q.ParseFromString(r.requests.front()) && !q.has_command()) {
        ++questions;
      }
    }
    return questions;
  }

  std::shared_ptr<FileSystemContext> context_;
};

// Every write type: the CreateFile request, the block and UFS streams the
// workers saw (ids, chunk sizes, flags), CompleteFile and persistence, and
// the stored bytes.
TEST_F(FileWriterTest, EveryWriteTypeOnTheWire) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> write_type;
    bool cache, ufs, async;
  };
  const Case kCases[] = {
      {"must cache", 1, true, false, false},   {"try cache", 2, true, false, false},
      {"cache through", 3, true, true, false}, {"through", 4, false, true, false},
      {"async through", 5, true, false, true}, {"none given", std::nullopt, true, false, false},
  };
  const std::string data = pattern(2500);  // blocks of 1024, 1024, 452
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster().clear_records();
    const std::string path = "/wt/file" + std::to_string(n++);
    auto w = create(path, c.write_type);
    const std::int64_t file_id = w->file_info().file_id();
    write_in_pieces(*w, data, {300, 1000, 1200});
    auto closed = run_inside_runtime(w->close());
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_EQ(w->bytes_written(), data.size());

    auto created = requests<pbf::CreateFilePRequest>("CreateFile");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].options().has_write_type(), c.write_type.has_value());
    EXPECT_EQ(created[0].options().block_size_bytes(), kBlock);
    EXPECT_TRUE(created[0].options().recursive());

    std::vector<Stream> blocks, ufs;
    for (Stream& s : streams()) (s.open.request_type() == 1 ? ufs : blocks).push_back(s);
    if (c.cache) {
      ASSERT_EQ(blocks.size(), 3u);
      const std::vector<std::vector<std::size_t>> kChunks = {
          {256, 256, 256, 256}, {256, 256, 256, 256}, {256, 196}};
      for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(blocks[b].open.block_id(), file_id + b);
        EXPECT_EQ(blocks[b].open.space_to_reserve(), kBlock);
        EXPECT_EQ(blocks[b].open.async_through(), c.async);
        EXPECT_EQ(blocks[b].chunks, kChunks[b]) << "block " << b;
        EXPECT_EQ(cluster().block(file_id + b), data.substr(b * kBlock, kBlock));
      }
      EXPECT_EQ(w->committed_blocks(),
                (std::vector<std::int64_t>{file_id, file_id + 1, file_id + 2}));
    } else {
      EXPECT_TRUE(blocks.empty());
    }
    if (c.ufs) {
      ASSERT_EQ(ufs.size(), 1u);
      EXPECT_EQ(ufs[0].open.ufs_create_options().ufs_path(), w->file_info().ufs_path());
      EXPECT_EQ(ufs[0].chunks,
                (std::vector<std::size_t>{256, 44, 256, 256, 256, 232, 256, 256, 256, 256, 176}));
      EXPECT_EQ(cluster().ufs_file(w->file_info().ufs_path()), data);
    } else {
      EXPECT_TRUE(ufs.empty());
    }

    auto completed = requests<pbf::CompleteFilePRequest>("CompleteFile");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].options().ufs_length(), 2500);
    const auto& op = completed[0].options().common_options().operation_id();
    EXPECT_TRUE(op.has_most_significant_bits() && op.has_least_significant_bits());
    EXPECT_EQ((op.most_significant_bits() >> 12) & 0xF, 4) << "a version-4 UUID";
    EXPECT_EQ(cluster().records("ScheduleAsyncPersistence").size(), c.async ? 1u : 0u);
    EXPECT_EQ(cluster().read_file(path), data);
  }
}

TEST_F(FileWriterTest, EmptyFileAndWriteFile) {
  cluster().clear_records();
  auto w = create("/wt/empty");
  ASSERT_TRUE(run_inside_runtime(w->write({})).ok());  // nothing at all
  ASSERT_TRUE(run_inside_runtime(w->close()).ok());
  EXPECT_TRUE(cluster().records("WriteBlock").empty());
  auto completed = requests<pbf::CompleteFilePRequest>("CompleteFile");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_FALSE(completed[0].options().has_ufs_length());
  // A THROUGH file with nothing written still reports its length, 0.
  auto through = create("/wt/empty-through", 4);
  ASSERT_TRUE(run_inside_runtime(through->close()).ok());
  completed = requests<pbf::CompleteFilePRequest>("CompleteFile");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_TRUE(completed[1].options().has_ufs_length());
  EXPECT_EQ(completed[1].options().ufs_length(), 0);
  // A second close warns and keeps the first outcome; writes refuse.
  EXPECT_TRUE(run_inside_runtime(w->close()).ok());
  EXPECT_EQ(run_inside_runtime(w->write(bytes_of("x"))).error().to_string(),
            "block IO error: cannot write to a completed or cancelled file");

  const std::string data = pattern(3000);
  auto written =
      run_inside_runtime(KorvaneFileWriter::write_file(context_, "/wt/one-call", bytes_of(data)));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, data.size());
  EXPECT_EQ(cluster().read_file("/wt/one-call"), data);
}

// cancel: the open block is cancelled, the recorded (closed) blocks are
// removed on the master, once; the writer refuses afterwards and close never
// claims the file was completed. A dropped writer does the same clean-up from
// a thread outside the runtime.
TEST_F(FileWriterTest, CancelAndDropRemoveTheRecordedBlocks) {
  const std::string data = pattern(2500);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "cancel");
    log::CaptureScope capture;
    cluster().clear_records();
    auto w = create(drop ? "/wt/dropped" : "/wt/cancelled");
    const std::int64_t id = w->file_info().file_id();
    const std::int64_t streams_before = in_progress();
    write_in_pieces(*w, data, {});
    EXPECT_EQ(in_progress() - streams_before, 1) << "the third block is open";
    if (drop) {
      join_within(std::thread([w = std::move(w)]() mutable { w.reset(); }));
      fake::RecordFilter f;
      f.method = "Remove";
      ASSERT_TRUE(cluster().wait_done(f, 1));
      EXPECT_EQ(capture
                    .find(log::Level::kWarn,
                          "KorvaneFileWriter dropped without close()/cancel() — performing "
                          "best-effort cleanup")
                    .size(),
                1u);
    } else {
      EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
      EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
      EXPECT_EQ(run_inside_runtime(w->write(bytes_of("x"))).error().message(),
                "cannot write to a completed or cancelled file");
      for (int i = 0; i < 2; ++i) {
        auto closed = run_inside_runtime(w->close());
        ASSERT_FALSE(closed.ok());
        EXPECT_EQ(closed.error().to_string(), "block IO error: file was not completed");
      }
    }
    auto removed = requests<pbf::RemoveBlocksPRequest>("RemoveBlocks");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(
        std::vector<std::int64_t>(removed[0].block_ids().begin(), removed[0].block_ids().end()),
        (std::vector<std::int64_t>{id, id + 1}));
    EXPECT_EQ(removes(), "recursive: false korvane_only: false unchecked: true;")
        << "then the incomplete file itself";
    streams_settled();
    EXPECT_FALSE(cluster().block(id).has_value());
    EXPECT_FALSE(cluster().block(id + 1).has_value());
    EXPECT_FALSE(cluster().block(id + 2).has_value()) << "the open block commits nothing";
    EXPECT_EQ(in_progress(), streams_before);
    EXPECT_TRUE(cluster().records("CompleteFile").empty());
  }
}

// A write that fails leaves the writer failed: the next write says the same,
// close cleans up without CompleteFile and says why (every time), cancel
// succeeds.
TEST_F(FileWriterTest, AFailedWriteIsFinal) {
  const std::string data = pattern(2500);
  for (bool finish_with_close : {true, false}) {
    SCOPED_TRACE(finish_with_close ? "close" : "cancel");
    cluster().clear_records();
    auto w = create(finish_with_close ? "/wt/failed-close" : "/wt/failed-cancel");
    const std::int64_t id = w->file_info().file_id();
    refuse_second_block_stream();
    const std::int64_t streams_before = in_progress();
    auto failed = run_inside_runtime(w->write(bytes_of(data)));
    EXPECT_EQ(in_progress(), streams_before) << "the failed block's stream was cancelled";
    cluster().clear_faults();
    ASSERT_FALSE(failed.ok());
    // The worker's own refusal, whichever request of the block met it first.
    EXPECT_EQ(failed.error().message(),
              "WriteBlock server error for block_id=" + std::to_string(id + 1) +
                  ": code: 'The system is not in a state required for the operation's "
                  "execution', message: \"no space\"");
    auto again = run_inside_runtime(w->write(bytes_of("more")));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), failed.error().to_string());
    if (finish_with_close) {
      const std::string expected = "block IO error: cannot complete file after a failed write: " +
                                   failed.error().to_string();
      for (int i = 0; i < 2; ++i) {
        auto closed = run_inside_runtime(w->close());
        ASSERT_FALSE(closed.ok());
        EXPECT_EQ(closed.error().to_string(), expected);
      }
      EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
    } else {
      EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
    }
    EXPECT_TRUE(cluster().records("CompleteFile").empty());
    auto removed = requests<pbf::RemoveBlocksPRequest>("RemoveBlocks");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(
        std::vector<std::int64_t>(removed[0].block_ids().begin(), removed[0].block_ids().end()),
        std::vector<std::int64_t>{id})
        << "only the block that closed; the failed one is abandoned";
  }
}

// Every way a write can be abandoned removes the incomplete file with its
// blocks, so the path can be written again: cancel (with and without blocks),
// a drop on a thread outside the runtime, a failed write then cancel or
// close, write_file whose write fails (cleaned up before it returns, and
// also when its caller gives up while the clean-up runs).
TEST_F(FileWriterTest, AnAbandonedWriteFreesItsPath) {
  enum class How {
    kCancel,
    kCancelEmpty,
    kDrop,
    kFailedCancel,
    kFailedClose,
    kWriteFile,
    kWriteFileGivenUp
  };
  struct Case {
    const char* name;
    How how;
    std::size_t remove_blocks;
  };
  const Case kCases[] = {
      {"cancel", How::kCancel, 1},
      {"cancel before any byte", How::kCancelEmpty, 0},
      {"drop", How::kDrop, 1},
      {"failed write, cancel", How::kFailedCancel, 1},
      {"failed write, close", How::kFailedClose, 1},
      {"write_file fails", How::kWriteFile, 1},
      {"write_file fails, its caller gives up during the clean-up", How::kWriteFileGivenUp, 1},
  };
  const std::string data = pattern(2500);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/wt/again" + std::to_string(n++);
    cluster().clear_records();
    if (c.how == How::kWriteFile) {
      refuse_second_block_stream();
      auto written =
          run_inside_runtime(KorvaneFileWriter::write_file(context_, path, bytes_of(data)));
      ASSERT_FALSE(written.ok());
    } else if (c.how == How::kWriteFileGivenUp) {
      refuse_second_block_stream();
      fake::Fault slow;
      slow.method = "RemoveBlocks";
      slow.delay_ms = 1000;
      cluster().add_fault(slow);
      rt::Task<Result<std::uint64_t>> call =
          rt::spawn(KorvaneFileWriter::write_file(context_, path, bytes_of(data)));
      ASSERT_TRUE(
          testing::eventually([&] { return cluster().counters("RemoveBlocks").in_flight > 0; }));
      call.abort();
      fake::RecordFilter f;
      f.method = "Remove";
      ASSERT_TRUE(cluster().wait_done(f, 1)) << "the clean-up went with its caller";
    } else {
      auto w = create(path);
      if (c.how == How::kFailedCancel || c.how == How::kFailedClose) refuse_second_block_stream();
      if (c.how != How::kCancelEmpty) {
        const bool ok = run_inside_runtime(w->write(bytes_of(data))).ok();
        EXPECT_EQ(ok, c.how == How::kCancel || c.how == How::kDrop);
      }
      if (c.how == How::kDrop) {
        join_within(std::thread([w = std::move(w)]() mutable { w.reset(); }));
        fake::RecordFilter f;
        f.method = "Remove";
        ASSERT_TRUE(cluster().wait_done(f, 1));
      } else if (c.how == How::kFailedClose) {
        EXPECT_FALSE(run_inside_runtime(w->close()).ok());
      } else {
        EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
      }
    }
    cluster().clear_faults();
    EXPECT_EQ(cluster().records("RemoveBlocks").size(), c.remove_blocks);
    EXPECT_EQ(removes(), "recursive: false korvane_only: false unchecked: true;");
    EXPECT_TRUE(cluster().records("CompleteFile").empty());
    EXPECT_FALSE(cluster().status(path).has_value());
    auto again = run_inside_runtime(KorvaneFileWriter::write_file(context_, path, bytes_of("ok")));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(cluster().read_file(path), "ok");
  }
}

// A configuration the writes cannot use is refused before CreateFile, with
// the stream's open's words: nothing is left at the master.
TEST_F(FileWriterTest, ABadConfigurationCreatesNothing) {
  struct Case {
    const char* name;
    std::uint64_t block_size, chunk_size;
    const char* display;
  };
  const Case kCases[] = {
      {"chunk size 0", kBlock, 0, "config error: chunk_size must be > 0"},
      {"block size 0", 0, kChunk, "config error: block_size must be > 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KorvaneConfig config = context_->config();
    config.block_size = c.block_size;
    config.chunk_size = c.chunk_size;
    auto made = run_inside_runtime(FileSystemContext::connect(config));
    ASSERT_TRUE(made.ok()) << made.error();
    cluster().clear_records();
    auto created = run_inside_runtime(KorvaneFileWriter::create(*made, "/wt/bad-config"));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().to_string(), c.display);
    auto written =
        run_inside_runtime(KorvaneFileWriter::write_file(*made, "/wt/bad-config", bytes_of("x")));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), c.display);
    EXPECT_TRUE(cluster().records("CreateFile").empty());
    EXPECT_FALSE(cluster().status("/wt/bad-config").has_value());
  }
}

// A chunk above the default block size is no fault of a write: each block
// then goes as one chunk of its own length, whether the data comes in one
// call or in pieces that wait in the block's pending buffer, and however far
// the chunk size exceeds the block (the buffer never needs more than a block).
TEST_F(FileWriterTest, AChunkAboveTheBlockSizeSendsEachBlockWhole) {
  const std::string data = pattern(2 * kBlock + 500);
  const std::uint64_t kChunks[] = {3 * kBlock, std::uint64_t{1} << 62};
  int n = 0;
  for (const std::uint64_t chunk : kChunks) {
    for (const bool in_pieces : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << chunk << ", in pieces " << in_pieces);
      KorvaneConfig config = context_->config();
      config.chunk_size = chunk;
      auto made = run_inside_runtime(FileSystemContext::connect(config));
      ASSERT_TRUE(made.ok()) << made.error();
      cluster().clear_records();
      const std::string path = "/wt/big-chunk" + std::to_string(n++);
      if (in_pieces) {
        auto w = run_inside_runtime(KorvaneFileWriter::create(*made, path));
        ASSERT_TRUE(w.ok()) << w.error();
        for (std::size_t at = 0; at < data.size(); at += 700) {
          const std::string piece = data.substr(at, 700);
          ASSERT_TRUE(run_inside_runtime((*w)->write(bytes_of(piece))).ok());
        }
        ASSERT_TRUE(run_inside_runtime((*w)->close()).ok());
      } else {
        auto written =
            run_inside_runtime(KorvaneFileWriter::write_file(*made, path, bytes_of(data)));
        ASSERT_TRUE(written.ok()) << written.error();
      }
      EXPECT_EQ(cluster().read_file(path), data);
      EXPECT_EQ(cluster().status(path)->block_size_bytes(), kBlock);
      std::vector<std::vector<std::size_t>> chunks;
      for (const Stream& s : streams()) chunks.push_back(s.chunks);
      EXPECT_EQ(chunks, (std::vector<std::vector<std::size_t>>{{1024}, {1024}, {500}}));
    }
  }
}

// Nor do a chunk and a block both far above the data: the pieces wait in a
// buffer sized by what they hold, never by the chunk or the block (which no
// memory could hold), and the block goes whole at the close.
TEST_F(FileWriterTest, AHugeChunkInAHugeBlockBuffersOnlyTheData) {
  const std::string data = pattern(2 * kBlock + 500);
  KorvaneConfig config = context_->config();
  config.block_size = std::uint64_t{1} << 62;
  config.chunk_size = std::uint64_t{1} << 62;
  auto made = run_inside_runtime(FileSystemContext::connect(config));
  ASSERT_TRUE(made.ok()) << made.error();
  cluster().clear_records();
  auto w = run_inside_runtime(KorvaneFileWriter::create(*made, "/wt/huge-chunk"));
  ASSERT_TRUE(w.ok()) << w.error();
  for (std::size_t at = 0; at < data.size(); at += 700) {
    auto written = run_inside_runtime((*w)->write(bytes_of(data.substr(at, 700))));
    ASSERT_TRUE(written.ok()) << written.error();
  }
  auto closed = run_inside_runtime((*w)->close());
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(cluster().read_file("/wt/huge-chunk"), data);
  EXPECT_EQ(cluster().status("/wt/huge-chunk")->block_size_bytes(), std::int64_t{1} << 62);
  std::vector<std::vector<std::size_t>> chunks;
  for (const Stream& s : streams()) chunks.push_back(s.chunks);
  EXPECT_EQ(chunks, (std::vector<std::vector<std::size_t>>{{data.size()}}));
}

// A worker that stops reading the last block's stream: close gives up at the
// channel's request time-out, cleans up (the first block, which closed, is
// removed) and sends no CompleteFile; a later close says the same.
TEST_F(FileWriterTest, CloseTimeOutIsAFailure) {
  KorvaneConfig config = testing::config_for(cluster());
  config.metrics_enabled = false;
  config.block_size = kBlock;
  config.chunk_size = kChunk;
  // The master's calls share this bound: long enough that a busy machine
  // does not make them time out and retry.
  config.request_timeout = std::chrono::seconds(2);
  auto impatient = run_inside_runtime(FileSystemContext::connect(config));
  ASSERT_TRUE(impatient.ok()) << impatient.error();
  auto made = run_inside_runtime(KorvaneFileWriter::create(*impatient, "/wt/slow"));
  ASSERT_TRUE(made.ok()) << made.error();
  KorvaneFileWriter& w = **made;
  const std::int64_t id = w.file_info().file_id();
  fake::Fault f;
  f.method = "WriteBlock";
  f.skip = 1;
  f.action = fake::Fault::Action::kStallReads;
  cluster().add_fault(f);
  cluster().clear_records();
  ASSERT_TRUE(run_inside_runtime(w.write(bytes_of(pattern(kBlock + 3)))).ok());
  auto closed = run_inside_runtime(w.close());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << closed.error();
  EXPECT_NE(closed.error().message().find("no flush acknowledgement within 2000ms for block_id=" +
                                          std::to_string(id + 1)),
            std::string::npos)
      << closed.error();
  EXPECT_EQ(run_inside_runtime(w.close()).error().to_string(), closed.error().to_string());
  EXPECT_TRUE(cluster().records("CompleteFile").empty());
  auto removed = requests<pbf::RemoveBlocksPRequest>("RemoveBlocks");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::vector<std::int64_t>(removed[0].block_ids().begin(), removed[0].block_ids().end()),
            std::vector<std::int64_t>{id});
  streams_settled();
  EXPECT_FALSE(cluster().block(id + 1).has_value());
}

// A worker that acknowledges slowly has not failed: the flushes that end a
// cache block and the UFS stream wait for everything the stream carried to
// be stored, for as long as any answer of a worker may take.
TEST_F(FileWriterTest, SlowFlushAcknowledgementsStillComplete) {
  auto w = create("/wt/slow-acks", 3);  // one cache block and the UFS stream
  fake::Fault f;
  f.method = "WriteBlock";
  f.count = -1;
  f.action = fake::Fault::Action::kSlowAck;
  f.delay_ms = 6000;  // well within the write bound (the 20 s request time-out)
  cluster().add_fault(f);
  const std::string data = pattern(kBlock / 2);
  ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(data))).ok());
  auto closed = run_inside_runtime(w->close());
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(cluster().read_file("/wt/slow-acks"), data);
  EXPECT_EQ(cluster().ufs_file(w->file_info().ufs_path()), data);
}

// A worker that stops reading mid-block shows at the write that cannot go on:
// once the request queue and the connection's buffers are full, the write
// fails at the channel's request time-out instead of leaving the stall to
// close. The writer is failed from then on and the block is abandoned.
TEST_F(FileWriterTest, AStalledWorkerFailsTheWriteThatCannotProceed) {
  // The time-out also bounds every call before the stall: the master's (and
  // their reconnects), the worker's connect and the stream's response head.
  // Until the stream has reached the worker with its head, a failure means
  // the machine was too slow for the premise, unless the attempt is the last.
  testing::with_growing_timeouts(std::chrono::milliseconds(300), [&](auto timeout, bool last) {
    SCOPED_TRACE(timeout.count());
    KorvaneConfig config = testing::config_for(cluster());
    config.metrics_enabled = false;
    config.block_size = 64 << 20;
    config.chunk_size = 1 << 20;
    config.request_timeout = timeout;
    auto made = run_inside_runtime(FileSystemContext::connect(config));
    if (!made.ok() && !last) return false;
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made.ok()) return true;
    const std::string path = "/wt/stalled-" + std::to_string(timeout.count());
    auto created = run_inside_runtime(KorvaneFileWriter::create(*made, path));
    if (!created.ok() && !last) return false;
    EXPECT_TRUE(created.ok()) << created.error();
    if (!created.ok()) return true;
    KorvaneFileWriter& w = **created;
    const std::int64_t id = w.file_info().file_id();
    fake::Fault f;
    f.method = "WriteBlock";
    f.action = fake::Fault::Action::kStallReads;
    cluster().add_fault(f);
    cluster().clear_records();
    const std::int64_t streams_before = in_progress();
    // Less than a block, so no flush: only the sends can wait.
    const std::string data((63 << 20) + 5, 's');
    auto written = run_inside_runtime(w.write(bytes_of(data)));
    EXPECT_FALSE(written.ok());
    if (written.ok()) return true;
    // The stall is the block stream's, once the worker has it and its head
    // came in time.
    const bool stream_reached_worker = !cluster().records("WriteBlock").empty();
    const bool counts =
        last || (stream_reached_worker && !testing::head_came_late(written.error()));
    if (counts) {
      EXPECT_EQ(written.error().grpc_code(), GrpcStatus::kDeadlineExceeded);
      EXPECT_EQ(
          written.error().message().rfind(
              "[Deadline expired before operation could complete] the worker took no data "
              "within " +
                  std::to_string(timeout.count()) + "ms for block_id=" + std::to_string(id) + " (",
              0),
          0u)
          << written.error();
      EXPECT_EQ(in_progress(), streams_before) << "the stalled block's stream was cancelled";
    }
    auto closed = run_inside_runtime(w.close());
    EXPECT_FALSE(closed.ok());
    if (counts && !closed.ok()) {
      EXPECT_EQ(closed.error().to_string(),
                "block IO error: cannot complete file after a failed write: " +
                    written.error().to_string());
      EXPECT_TRUE(cluster().records("CompleteFile").empty());
    }
    cluster().clear_faults();
    streams_settled();
    EXPECT_FALSE(cluster().block(id).has_value());
    return counts;
  });
}

// A worker that fails the UFS stream once close flushes it: close cancels the UFS stream and the
// open block, removes the recorded block and returns the stream's error without CompleteFile.
TEST_F(FileWriterTest, UfsStreamFailingAtClose) {
  auto w = create("/wt/ufs-refused", 3);
  const std::int64_t id = w->file_info().file_id();
  // Block 0's stream is closed before the next two open: block 1's and the
  // UFS stream, which may reach the worker in either order. The fault takes
  // both, but only the UFS stream reads six requests (the command and five
  // chunks; block 1 has one chunk), so its flush alone meets the status.
  fake::Fault f;
  f.method = "WriteBlock";
  f.skip = 1;
  f.count = 2;
  f.action = fake::Fault::Action::kStatus;
  f.after_requests = 6;
  f.code = 9;
  f.message = "ufs unavailable";
  cluster().add_fault(f);
  cluster().clear_records();
  log::CaptureScope capture;
  ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(pattern(kBlock + 10)))).ok());
  auto closed = run_inside_runtime(w->close());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(
      capture.find(log::Level::kWarn, "failed to flush UFS stream during close, cancelling").size(),
      1u);
  EXPECT_TRUE(cluster().records("CompleteFile").empty());
  auto removed = requests<pbf::RemoveBlocksPRequest>("RemoveBlocks");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::vector<std::int64_t>(removed[0].block_ids().begin(), removed[0].block_ids().end()),
            std::vector<std::int64_t>{id});
  streams_settled();
  EXPECT_FALSE(cluster().block(id + 1).has_value());
}

// A worker that acknowledges fewer bytes than its stream carried has not
// stored the rest, and one that acknowledges more holds bytes this stream
// never sent: either way close fails, sends no CompleteFile and cleans up,
// for a cache block and for the UFS stream alike.
TEST_F(FileWriterTest, AnAcknowledgementOtherThanWhatWasSentFailsClose) {
  struct Case {
    const char* name;
    std::int32_t write_type;
    std::int64_t short_by;  // negative: acknowledged beyond the data
    const char* acknowledged;
  };
  const Case kCases[] = {
      {"cache block", 1, 7, "acknowledged 3 of 10 bytes"},
      {"UFS stream", 4, 7, "acknowledged 3 of 10 bytes"},
      {"cache-through, either stream", 3, 7, "acknowledged 3 of 10 bytes"},
      {"cache block, beyond the data", 1, -5, "acknowledged 15 of 10 bytes"},
      {"UFS stream, beyond the data", 4, -5, "acknowledged 15 of 10 bytes"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster().clear_records();
    const std::string path = "/wt/short-ack" + std::to_string(n++);
    auto w = create(path, c.write_type);
    // The first stream to reach a worker acknowledges the wrong amount
    // (with cache-through either one: both carry the 10 bytes).
    fake::Fault f;
    f.method = "WriteBlock";
    f.action = fake::Fault::Action::kShortAck;
    f.bytes = c.short_by;
    cluster().add_fault(f);
    ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(pattern(10)))).ok());
    auto closed = run_inside_runtime(w->close());
    cluster().clear_faults();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind(), SdkError::Kind::BlockIo) << closed.error();
    EXPECT_NE(closed.error().to_string().find(c.acknowledged), std::string::npos) << closed.error();
    EXPECT_TRUE(cluster().records("CompleteFile").empty());
    EXPECT_FALSE(cluster().status(path).has_value());
  }
}

// A worker that forgot the sessions of its pooled connections (they expired,
// or it restarted) refuses every stream on them. The write that meets the
// refusal fails, but the pool must not keep handing out those connections:
// later writes authenticate afresh, for a cache block and a UFS stream alike.
TEST_F(FileWriterTest, AWorkerThatForgotItsSessionsRefusesOneWriteNotAllLater) {
  KorvaneConfig config = testing::config_for(cluster());
  config.metrics_enabled = false;
  config.block_size = kBlock;
  config.chunk_size = kChunk;
  config.worker_pool_size = 1;
  auto context = run_inside_runtime(FileSystemContext::connect(config));
  ASSERT_TRUE(context.ok()) << context.error();
  cluster().set_require_auth(true);
  for (std::int32_t write_type : {1, 4}) {
    SCOPED_TRACE(write_type);
    pbf::CreateFilePOptions options;
    options.set_write_type(write_type);
    auto write = [&](const std::string& path) {
      return run_inside_runtime(
          KorvaneFileWriter::write_file(*context, path, bytes_of(path), options));
    };
    // Every worker has a pooled connection.
    for (int i = 0; i < 4; ++i) {
      auto r = write("/wt/session/warm" + std::to_string(write_type) + "-" + std::to_string(i));
      ASSERT_TRUE(r.ok()) << r.error();
    }
    ASSERT_GT(cluster().expire_sessions(), 0u);
    // At most one refused write per worker, then every write succeeds.
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
      const std::string path =
          "/wt/session/" + std::to_string(write_type) + "-" + std::to_string(i);
      auto r = write(path);
      if (!r.ok()) {
        EXPECT_EQ(r.error().grpc_code(), GrpcStatus::kUnauthenticated) << r.error();
        ++refused;
        continue;
      }
      EXPECT_EQ(cluster().read_file(path), path);
    }
    EXPECT_LE(refused, 2);
  }
  cluster().set_require_auth(false);
}

// The clean-up of an abandoned writer removes its own file only: once the
// path names another file (the incomplete one was deleted and the path written
// anew), or nothing, cancel and a dropped writer send no delete for it.
TEST_F(FileWriterTest, CleanUpLeavesAnotherFileAtThePathAlone) {
  for (bool drop : {false, true}) {
    for (bool rewritten : {true, false}) {
      SCOPED_TRACE(std::string(drop ? "drop" : "cancel") +
                   (rewritten ? ", rewritten" : ", deleted"));
      const std::string path =
          std::string("/wt/replaced") + (drop ? "-dropped" : "") + (rewritten ? "" : "-deleted");
      auto w = create(path);
      ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(pattern(kBlock + 10)))).ok());
      ASSERT_TRUE(replace_at(path, rewritten));
      cluster().clear_records();
      if (drop) {
        join_within(std::thread([w = std::move(w)]() mutable { w.reset(); }));
        // The dropped writer's clean-up ends with the master's word on the path.
        fake::RecordFilter asked;
        asked.method = "GetStatus";
        ASSERT_TRUE(cluster().wait_done(asked, 1));
      } else {
        ASSERT_TRUE(run_inside_runtime(w->cancel()).ok());
      }
      EXPECT_EQ(cluster().records("RemoveBlocks").size(), 1u);  // its own blocks, by id
      EXPECT_TRUE(cluster().records("Remove").empty());
      if (rewritten) {
        EXPECT_EQ(cluster().read_file(path), "other");
      } else {
        EXPECT_FALSE(cluster().status(path).has_value());
      }
    }
  }
}

// A block whose stream fails at its close, after its flush was acknowledged,
// may still hold the data on its worker: the clean-up removes it by id.
TEST_F(FileWriterTest, ABlockWhoseCloseFailedIsRemovedByTheCleanUp) {
  const std::string path = "/wt/close-refused";
  auto w = create(path, 1);
  const std::int64_t id = w->file_info().file_id();
  fake::Fault f;
  f.method = "WriteBlock";
  f.action = fake::Fault::Action::kStatus;
  f.code = 13;
  f.after_requests = 3;  // the command, the one chunk and the flush
  cluster().add_fault(f);
  cluster().clear_records();
  ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(pattern(10)))).ok());
  auto closed = run_inside_runtime(w->close());
  cluster().clear_faults();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(cluster().records("CompleteFile").empty());
  auto removed = requests<pbf::RemoveBlocksPRequest>("RemoveBlocks");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::vector<std::int64_t>(removed[0].block_ids().begin(), removed[0].block_ids().end()),
            std::vector<std::int64_t>{id});
  EXPECT_FALSE(cluster().status(path).has_value());
}

// Master failures while finishing: the file operation's error is returned,
// the clean-up after it only logged. Every matching call fails, so the master
// client's retries do not hide the fault.
TEST_F(FileWriterTest, MasterFailuresWhileFinishing) {
  struct Case {
    const char* name;
    std::int32_t write_type;
    const char* failing;  // the master method that fails
    bool cancel;          // finish with cancel instead of close
    bool close_ok;
    std::string removes;  // the Remove requests' options, in order
    std::size_t remove_blocks;
  };
  const Case kCases[] = {
      {"complete after the UFS stream closed", 3, "CompleteFile", false, false,
       "recursive: false korvane_only: true unchecked: true;", 0},
      // The master holds the writer's file still incomplete: discarded, so
      // that the path can be written again, by the delete alone (the master
      // drops the blocks of the file it deletes).
      {"complete, cache only", 1, "CompleteFile", false, false,
       "recursive: false korvane_only: false unchecked: true;", 0},
      {"persistence is only a warning", 5, "ScheduleAsyncPersistence", false, true, "", 0},
      {"remove_blocks falls back to a delete", 1, "RemoveBlocks", true, true,
       "recursive: false korvane_only: false unchecked: true;", 1},
      {"the file's delete is only a warning", 1, "Remove", true, true,
       "recursive: false korvane_only: false unchecked: true;", 1},
  };
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster().clear_records();
    auto w = create("/wt/master-fault" + std::to_string(n++), c.write_type);
    ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(data))).ok());
    fake::Fault f;
    f.method = c.failing;
    f.action = fake::Fault::Action::kStatus;
    f.count = -1;
    f.code = 13;
    f.message = "master says no";
    cluster().add_fault(f);
    auto finished = c.cancel ? run_inside_runtime(w->cancel()) : run_inside_runtime(w->close());
    cluster().clear_faults();
    EXPECT_EQ(finished.ok(), c.close_ok) << (finished.ok() ? "" : finished.error().to_string());
    if (!finished.ok()) {
      EXPECT_NE(finished.error().to_string().find("master says no"), std::string::npos);
    }
    EXPECT_EQ(removes(), c.removes);
    EXPECT_EQ(cluster().records("RemoveBlocks").size() > 0, c.remove_blocks > 0);
  }
}

// A CompleteFile that took effect although its answer was lost: the retry
// finds the file already completed and the master refuses it. The file is
// this writer's and complete, so close succeeds and nothing is removed (a
// Korvane-only delete after a closed UFS stream would drop the finished file).
// A retry that finds the file still incomplete keeps the error.
TEST_F(FileWriterTest, ACompletionWhoseAnswerWasLostIsNotUndone) {
  struct Case {
    const char* name;
    std::int32_t write_type;
    bool applied;  // the lost attempt took effect
  };
  const Case kCases[] = {
      {"cache only", 1, true},
      {"after the UFS stream closed", 3, true},
      {"through", 4, true},
      {"not applied: the retry completes it", 1, false},
  };
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/wt/lost-complete" + std::to_string(n++);
    auto w = create(path, c.write_type);
    ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(data))).ok());
    cluster().clear_records();
    fake::Fault f;
    f.method = "CompleteFile";
    f.action = fake::Fault::Action::kStatus;
    f.code = 14;
    f.applied = c.applied;
    cluster().add_fault(f);
    auto closed = run_inside_runtime(w->close());
    cluster().clear_faults();
    EXPECT_TRUE(closed.ok()) << closed.error();
    EXPECT_EQ(cluster().records("CompleteFile").size(), 2u);
    EXPECT_EQ(removes(), "");
    EXPECT_TRUE(cluster().records("RemoveBlocks").empty());
    auto info = cluster().status(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->completed());
    EXPECT_EQ(cluster().read_file(path), data);
  }
}

// The check after a lost answer reads the path: a file completed there by
// someone else (the path deleted and written anew meanwhile) is not taken for
// this writer's, and the refusal stands. Nor is that file removed: after a
// closed UFS stream the Korvane-only delete would drop the other writer's
// entry, and with it a file that lives only in Korvane.
TEST_F(FileWriterTest, ALostCompletionIsJudgedByTheFileId) {
  struct Case {
    const char* name;
    std::int32_t write_type;
  };
  const Case kCases[] = {{"cache only", 1}, {"after the UFS stream closed", 3}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/wt/lost-other" + std::to_string(n++);
    auto w = create(path, c.write_type);
    ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(pattern(10)))).ok());
    ASSERT_TRUE(replace_at(path));
    cluster().clear_records();
    fake::Fault lost;
    lost.method = "CompleteFile";
    lost.action = fake::Fault::Action::kStatus;
    lost.code = 14;
    cluster().add_fault(lost);
    fake::Fault refused = lost;
    refused.code = 9;
    refused.message = "File " + path + " has already been completed";
    cluster().add_fault(refused);
    auto closed = run_inside_runtime(w->close());
    cluster().clear_faults();
    ASSERT_FALSE(closed.ok());
    EXPECT_NE(closed.error().to_string().find("already been completed"), std::string::npos);
    EXPECT_EQ(removes(), "");
    EXPECT_EQ(cluster().read_file(path), "other");
  }
}

// Refused before any byte moves: a block size the arithmetic cannot use
// (the master's record says 0), and a context that knows no worker. The
// writer is then failed like after any failed write, and nothing reached a
// worker.
TEST_F(FileWriterTest, RefusedBeforeAnyByteMoves) {
  struct Case {
    const char* name;
    bool zero_block;
    SdkError::Kind kind;
    std::string message;
  };
  const Case kCases[] = {
      {"zero block size", true, SdkError::Kind::InvalidArgument, "block size must be positive"},
      {"no workers", false, SdkError::Kind::NoWorkerAvailable, "no workers available for writing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KorvaneConfig config = context_->config();
    if (!c.zero_block) cluster().set_worker_list({});
    auto made = run_inside_runtime(FileSystemContext::connect(config));
    ASSERT_TRUE(made.ok()) << made.error();
    cluster().clear_records();
    if (c.zero_block) {
      pbf::CreateFilePResponse answer;
      answer.mutable_file_info()->set_file_id(7 << 24);
      answer.mutable_file_info()->set_block_size_bytes(0);
      fake::Fault f;
      f.method = "CreateFile";
      f.action = fake::Fault::Action::kRawResponse;
      f.raw = answer.SerializeAsString();
      cluster().add_fault(f);
    }
    auto w =
        run_inside_runtime(KorvaneFileWriter::create(*made, std::string("/wt/refused-") + c.name));
    ASSERT_TRUE(w.ok()) << w.error();
    auto written = run_inside_runtime((*w)->write(bytes_of("abc")));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), c.kind);
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(run_inside_runtime((*w)->close()).error().message(),
              "cannot complete file after a failed write: " + written.error().to_string());
    EXPECT_TRUE(cluster().records("WriteBlock").empty());
  }
}

// A new block stream whose connect is refused has sent nothing: the block
// goes to the worker routed next, once, and the write succeeds there. With
// every worker refusing, the write fails with the second connect's error,
// after two tries.
TEST_F(FileWriterTest, ARefusedConnectSendsTheBlockToTheNextWorkerOnce) {
  struct Case {
    const char* name;
    bool every_worker;  // else only the routed one
  };
  const Case kCases[] = {{"the routed worker stopped", false}, {"every worker stopped", true}};
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/wt/refused-connect-" + std::to_string(n++);
    auto w = create(path);
    const std::int64_t block = file_block_id(w->file_info().file_id(), 0);
    const int refused = routed_worker(*w);
    std::vector<int> stopped = {refused};
    if (c.every_worker) stopped.push_back(1 - refused);
    for (int i : stopped) {
      context_->worker_pool()->invalidate(cluster().worker_address(i));
      cluster().stop(server(i));
    }
    log::CaptureScope capture;
    auto written = run_inside_runtime(w->write(bytes_of(data)));
    auto closed = written.ok() ? run_inside_runtime(w->close()) : written;

    const auto retried = capture.find(
        log::Level::kWarn, "worker connect failed for a new stream, trying another worker");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].field("worker"), cluster().worker_address(refused));
    EXPECT_EQ(retried[0].field("block_id"), std::to_string(block));
    std::size_t tries = 0;
    for (const log::CapturedEvent& e :
         capture.find(log::Level::kDebug, "opening new cache block writer")) {
      if (e.field("block_id") == std::to_string(block)) ++tries;
    }
    EXPECT_EQ(tries, 2u);
    if (c.every_worker) {
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(closed.error().kind(), SdkError::Kind::Transport) << closed.error();
      EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
      EXPECT_FALSE(cluster().status(path).has_value());
    } else {
      ASSERT_TRUE(closed.ok()) << closed.error();
      EXPECT_EQ(cluster().read_file(path), data);
      std::size_t blocks = 0;
      for (const fake::StoredBlock& stored : cluster().blocks()) {
        if (file_block_id(stored.id, 0) != file_block_id(block, 0)) continue;
        ++blocks;
        EXPECT_NE(stored.worker, refused) << stored.id;
      }
      EXPECT_EQ(blocks, 2u);
    }
    for (int i : stopped) cluster().start(server(i));
  }
}

// A failed CompleteFile is judged by what the master holds at the path
// afterwards: the writer's own incomplete file is discarded (the path is
// free to be written again), a file completed all the same stays, and the
// error says so. When the master cannot be asked, the file stays until a
// cancel() after the failed close discards it. The discard deletes by path,
// so it deletes only what the master names with the writer's file id, asked
// once, just before (nothing is sent between the ask and the delete): not
// another writer's file put at the path before the ask, nor an incomplete
// file whose status carries no id. A lost CompleteFile that the master
// applies late, while the discard runs, leaves the whole file or nothing,
// never a file without its blocks: no RemoveBlocks is sent.
TEST_F(FileWriterTest, AFailedCompletionLeavesThePathFreeOrSaysWhy) {
  enum class Meanwhile {
    kNothing,
    kStatusFails,         // GetStatus fails too while closing
    kStatusWithoutId,     // GetStatus of the path answers a file without an id
    kReplacedBeforeAsk,   // the path deleted and written anew before the master is asked
    kCompletedBeforeAsk,  // the file completed late, before the master is asked
    kCompletedAfterAsk,   // the file completed late, after the master was asked
  };
  // What the path holds after the close.
  enum class Left { kNothing, kCompleted, kOther, kIncomplete };
  struct Case {
    const char* name;
    int code;      // CompleteFile's answer, on every attempt (14: lost, retried)
    bool applied;  // the master completes the file before answering
    Meanwhile meanwhile;
    Left left;
    const char* says;  // in the close error ({} is the path); nullptr: close succeeds
  };
  const Case kCases[] = {
      {.name = "not applied: discarded",
       .code = 14,
       .applied = false,
       .meanwhile = Meanwhile::kNothing,
       .left = Left::kNothing,
       .says = "injected"},
      {.name = "refused, completed all the same",
       .code = 3,
       .applied = true,
       .meanwhile = Meanwhile::kNothing,
       .left = Left::kCompleted,
       .says = "completed all the same; it is left as it is"},
      {.name = "the master cannot tell: cancel discards",
       .code = 14,
       .applied = false,
       .meanwhile = Meanwhile::kStatusFails,
       .left = Left::kNothing,
       .says = "injected"},
      {.name = "another writer's file at the path before the ask: left",
       .code = 14,
       .applied = false,
       .meanwhile = Meanwhile::kReplacedBeforeAsk,
       .left = Left::kOther,
       .says = "injected"},
      {.name = "a status without a file id: not known to be the writer's",
       .code = 14,
       .applied = false,
       .meanwhile = Meanwhile::kStatusWithoutId,
       .left = Left::kIncomplete,
       .says = "injected (the master holds an incomplete file at {} that is not known to be this "
               "writer's; it is left as it is)"},
      {.name = "refused, completed late before the ask: left whole",
       .code = 3,
       .applied = false,
       .meanwhile = Meanwhile::kCompletedBeforeAsk,
       .left = Left::kCompleted,
       .says = "(the master holds {} completed all the same; it is left as it is)"},
      {.name = "answers lost, completed late before the ask: the close succeeds",
       .code = 14,
       .applied = false,
       .meanwhile = Meanwhile::kCompletedBeforeAsk,
       .left = Left::kCompleted,
       .says = nullptr},
      {.name = "completed late after the ask: deleted whole",
       .code = 14,
       .applied = false,
       .meanwhile = Meanwhile::kCompletedAfterAsk,
       .left = Left::kNothing,
       .says = "injected"},
  };
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/wt/completion-" + std::to_string(n++);
    auto w = create(path);
    ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(data))).ok());
    fake::Fault complete;
    complete.method = "CompleteFile";
    complete.action = fake::Fault::Action::kStatus;
    complete.code = c.code;
    complete.count = -1;
    complete.applied = c.applied;
    complete.message = "injected";
    cluster().add_fault(complete);
    if (c.meanwhile == Meanwhile::kStatusFails) {
      fake::Fault status = complete;
      status.method = "GetStatus";
      status.applied = false;
      cluster().add_fault(status);
    }
    if (c.meanwhile == Meanwhile::kStatusWithoutId) {
      cluster().add_fault(anonymous_status(path));
    }
    if (c.meanwhile == Meanwhile::kReplacedBeforeAsk ||
        c.meanwhile == Meanwhile::kCompletedBeforeAsk) {
      hold("GetStatus");
    }
    if (c.meanwhile == Meanwhile::kCompletedAfterAsk) hold("Remove");
    cluster().clear_records();
    rt::Task<Result<void>> closing = rt::spawn(w->close());
    switch (c.meanwhile) {
      case Meanwhile::kReplacedBeforeAsk:
        EXPECT_TRUE(while_held("GetStatus", 1, [&] { return replace_at(path); }));
        break;
      case Meanwhile::kCompletedBeforeAsk:
        EXPECT_TRUE(while_held("GetStatus", 1, [&] { return complete_late(path, data.size()); }));
        break;
      case Meanwhile::kCompletedAfterAsk:
        EXPECT_TRUE(while_held("Remove", 1, [&] { return complete_late(path, data.size()); }));
        break;
      default:
        break;
    }
    auto closed = run_inside_runtime(closing.join());
    // One ask decides, and the delete follows it (the master client asks
    // again only to retry a failed GetStatus).
    if (c.meanwhile != Meanwhile::kStatusFails) {
      EXPECT_EQ(cluster().records("GetStatus").size(), 1u);
    }
    if (c.says == nullptr) {
      EXPECT_TRUE(closed.ok()) << closed.error();
    } else {
      ASSERT_FALSE(closed.ok());
      EXPECT_NE(closed.error().to_string().find(fmt::format(fmt::runtime(c.says), path)),
                std::string::npos)
          << closed.error();
    }
    if (c.meanwhile == Meanwhile::kStatusFails) {
      // Left while the master could not be asked; a cancel discards it.
      EXPECT_TRUE(cluster().status(path).has_value());
      cluster().clear_faults();
      EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
    }
    cluster().clear_faults();
    // Blocks removed ahead of a completion that lands late would leave a
    // completed file that reads back wrong.
    EXPECT_TRUE(cluster().records("RemoveBlocks").empty());
    auto info = cluster().status(path);
    EXPECT_EQ(info.has_value(), c.left != Left::kNothing);
    switch (c.left) {
      case Left::kCompleted:
        ASSERT_TRUE(info.has_value());
        EXPECT_TRUE(info->completed());
        EXPECT_EQ(cluster().read_file(path), data);
        EXPECT_EQ(removes(), "");
        continue;
      case Left::kOther:
        EXPECT_EQ(cluster().read_file(path), "other");
        // Only the test's own delete, none of the writer's.
        EXPECT_EQ(removes(), "recursive: false korvane_only: false unchecked: false;");
        continue;
      case Left::kIncomplete:
        ASSERT_TRUE(info.has_value());
        EXPECT_FALSE(info->completed());
        EXPECT_EQ(removes(), "");
        continue;
      case Left::kNothing:
        break;
    }
    auto again = run_inside_runtime(KorvaneFileWriter::write_file(context_, path, bytes_of(data)));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(cluster().read_file(path), data);
  }
}

// A close abandoned while its CompleteFile was under way leaves the discard
// to the writer's destruction, and the master may still apply the lost
// completion at any moment. The discard asks first and deletes only the
// writer's own incomplete file, with no RemoveBlocks: a completion landing
// before the ask leaves the whole file, one landing after it goes with the
// delete. An incomplete file not known to be the writer's, or one the master
// could not be asked about, is left, with a WARN that says so: nothing else
// will free its path.
TEST_F(FileWriterTest, AnAbandonedCloseLeavesTheWholeFileOrNothing) {
  enum class Meanwhile {
    kNothing,
    kCompletedBeforeAsk,  // the file completed late, before the discard asks
    kCompletedAfterAsk,   // the file completed late, after the discard asked
    kStatusWithoutId,     // GetStatus of the path answers a file without an id
    kStatusFails,         // GetStatus fails, every attempt
  };
  enum class Left { kNothing, kCompleted, kIncomplete };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    Left left;
    const char* last_call;          // the discard's last master call
    const char* warning = nullptr;  // the WARN that says why the file is left
  };
  const Case kCases[] = {
      {.name = "still incomplete: deleted",
       .meanwhile = Meanwhile::kNothing,
       .left = Left::kNothing,
       .last_call = "Remove"},
      {.name = "completed before the discard asks: left whole",
       .meanwhile = Meanwhile::kCompletedBeforeAsk,
       .left = Left::kCompleted,
       .last_call = "GetStatus"},
      {.name = "completed after the discard asked: deleted whole",
       .meanwhile = Meanwhile::kCompletedAfterAsk,
       .left = Left::kNothing,
       .last_call = "Remove"},
      {.name = "a status without a file id: left, with a warning",
       .meanwhile = Meanwhile::kStatusWithoutId,
       .left = Left::kIncomplete,
       .last_call = "GetStatus",
       .warning = kDropUnprovenWarning},
      {.name = "the master cannot be asked: left, with a warning",
       .meanwhile = Meanwhile::kStatusFails,
       .left = Left::kIncomplete,
       .last_call = "GetStatus",
       .warning = kDropUnaskedWarning},
  };
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/wt/abandoned-close-" + std::to_string(n++);
    auto w = create(path);
    ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(data))).ok());
    // The close is abandoned while its CompleteFile waits at the master,
    // which never applies that attempt itself.
    hold("CompleteFile");
    rt::Task<Result<void>> closing = rt::spawn(w->close());
    ASSERT_TRUE(testing::eventually([&] { return !cluster().records("CompleteFile").empty(); }));
    closing.abort();
    EXPECT_THROW(run_inside_runtime(closing.join()), rt::TaskAborted);
    // Cancelled at the master too, so no release below lets it apply.
    fake::RecordFilter completion;
    completion.method = "CompleteFile";
    ASSERT_TRUE(cluster().wait_done(completion, 1));
    cluster().clear_faults();
    cluster().clear_records();
    if (c.meanwhile == Meanwhile::kCompletedBeforeAsk) hold("GetStatus");
    if (c.meanwhile == Meanwhile::kCompletedAfterAsk) hold("Remove");
    if (c.meanwhile == Meanwhile::kStatusWithoutId) cluster().add_fault(anonymous_status(path));
    if (c.meanwhile == Meanwhile::kStatusFails) {
      cluster().add_fault(testing::status_fault("GetStatus", GrpcStatus::kUnavailable, -1));
    }
    log::CaptureScope capture;
    w.reset();
    if (c.meanwhile == Meanwhile::kCompletedBeforeAsk) {
      EXPECT_TRUE(while_held("GetStatus", 1, [&] { return complete_late(path, data.size()); }));
    } else if (c.meanwhile == Meanwhile::kCompletedAfterAsk) {
      EXPECT_TRUE(while_held("Remove", 1, [&] { return complete_late(path, data.size()); }));
    }
    fake::RecordFilter last;
    last.method = c.last_call;
    ASSERT_TRUE(cluster().wait_done(last, 1));
    // The task's last step: its WARN, or its last call. The master client
    // retries a GetStatus that fails, so only a hang reaches the bound.
    if (c.warning) {
      ASSERT_TRUE(
          testing::eventually([&] { return !capture.find(log::Level::kWarn, c.warning).empty(); },
                              std::chrono::seconds(60)));
    }
    cluster().clear_faults();
    EXPECT_TRUE(cluster().records("RemoveBlocks").empty());
    auto info = cluster().status(path);
    EXPECT_EQ(info.has_value(), c.left != Left::kNothing);
    if (c.left == Left::kCompleted) {
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(info->completed());
      EXPECT_EQ(cluster().read_file(path), data);
      EXPECT_TRUE(cluster().records("Remove").empty());
    }
    if (c.left == Left::kIncomplete) {
      ASSERT_TRUE(info.has_value());
      EXPECT_FALSE(info->completed());
      EXPECT_TRUE(cluster().records("Remove").empty());
    }
    for (const char* warning : {kDropUnprovenWarning, kDropUnaskedWarning}) {
      const auto warned = capture.find(log::Level::kWarn, warning);
      const bool expected = c.warning != nullptr && std::string_view(warning) == c.warning;
      ASSERT_EQ(warned.size(), expected ? 1u : 0u) << warning;
      if (!warned.empty()) {
        EXPECT_EQ(warned[0].field("path"), path);
      }
    }
  }
}

// A worker that freezes under a block write (alive on TCP, answering
// nothing): the write fails within the write bound instead of the request
// time-out, and leaves the path free. One frozen before the connect has
// been sent nothing: the block goes to the other worker and the write
// succeeds. Either way the pool then remembers the frozen worker.
class FrozenWriterTest : public FileWriterTest {
 protected:
  static constexpr std::chrono::milliseconds kBound{2000};

  fake::ClusterOptions options() const override {
    fake::ClusterOptions o = FileWriterTest::options();
    o.freezable_workers = true;
    return o;
  }
  // The context's waits on workers end after `bound`. Nothing here measures
  // the master's connect, which must not fail on a sanitizer's pauses.
  void connect_with_bound(std::chrono::milliseconds bound) {
    KorvaneConfig config = context_->config();
    config.write_stall_timeout = bound;
    config.read_stall_timeout = bound;
    // The request time-out caps the bound.
    config.request_timeout = std::max<Duration>(config.request_timeout, bound);
    config.connect_timeout = std::max<Duration>(config.request_timeout, std::chrono::seconds(60));
    config.auth_timeout = config.connect_timeout;
    auto made = run_inside_runtime(FileSystemContext::connect(config));
    if (!made.ok()) throw std::runtime_error(made.error().to_string());
    context_ = *made;
  }
};

TEST_F(FrozenWriterTest, AFrozenWorkerFailsTheWriteWithinTheBoundAndFreesThePath) {
  struct Case {
    const char* name;
    bool at_connect;
    SdkError::Kind kind;
    const char* says;  // {} is the bound
  };
  const Case kCases[] = {
      {"frozen under the block's stream", false, SdkError::Kind::Grpc,
       "no flush acknowledgement within {}"},
      {"frozen before the connect", true, SdkError::Kind::Transport, nullptr},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The bound also caps the connects to the live workers: a machine too
    // slow for that tries a longer bound.
    testing::with_growing_timeouts(kBound, [&](auto bound, bool last) {
      SCOPED_TRACE(bound.count());
      connect_with_bound(bound);
      const std::string path = "/wt/frozen-" + std::to_string(n++);
      auto w = create(path);
      const std::int64_t block = file_block_id(w->file_info().file_id(), 0);
      auto target = context_->router()->worker_snapshot().select_worker_for_block(block);
      EXPECT_TRUE(target.ok());
      if (!target.ok()) return true;
      const std::string server = "worker" + std::to_string(target->id() - 1);
      const std::string address = worker_rpc_address(target->address());
      if (c.at_connect) {
        // No pooled client of it.
        context_->worker_pool()->invalidate(address);
        cluster().freeze(server);
      } else {
        Result<WorkerClient> warm = run_inside_runtime(context_->worker_pool()->acquire(address));
        if (!warm.ok() && !last && worker_silent(warm.error())) return false;
        EXPECT_TRUE(warm.ok()) << warm.error();
        fake::Fault freeze;
        freeze.method = "WriteBlock";
        freeze.server = server;
        freeze.action = fake::Fault::Action::kFreeze;
        cluster().add_fault(freeze);
      }
      log::CaptureScope capture;
      const std::string data = pattern(100);
      auto written = run_inside_runtime(w->write(bytes_of(data)));
      auto closed = written.ok() ? run_inside_runtime(w->close()) : written;
      const bool done = [&] {
        if (c.says == nullptr) {
          // The other worker's connect missed the bound on a slow machine.
          if (!closed.ok() && !last && worker_silent(closed.error())) return false;
          EXPECT_TRUE(closed.ok()) << closed.error();
          EXPECT_EQ(cluster().read_file(path), data);
          for (const fake::StoredBlock& stored : cluster().blocks()) {
            if (stored.id == block) {
              EXPECT_NE(stored.worker, target->id() - 1);
            }
          }
          const auto retried = capture.find(
              log::Level::kWarn, "worker connect failed for a new stream, trying another worker");
          EXPECT_EQ(retried.size(), 1u);
          if (!retried.empty()) {
            EXPECT_EQ(retried[0].field("worker"), address);
          }
        } else {
          EXPECT_FALSE(closed.ok());
          if (!closed.ok()) {
            const SdkError& error = written.ok() ? closed.error() : written.error();
            EXPECT_EQ(error.kind(), c.kind) << error;
            const std::string says =
                fmt::format(fmt::runtime(c.says), std::to_string(bound.count()) + "ms");
            EXPECT_NE(error.to_string().find(says), std::string::npos) << error;
          }
          EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
          EXPECT_FALSE(cluster().status(path).has_value());
        }
        EXPECT_TRUE(
            context_->worker_pool()->silence_of(address, WorkerDirection::kWrite).has_value());
        return true;
      }();
      if (!done) {
        EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
      }
      cluster().clear_faults();
      cluster().thaw(server);
      return done;
    });
  }
}

// A worker whose service hangs (its transport and SASL exchange alive, no
// call answered) costs at most the one write that met it: once an operation
// has found it silent, or the pool remembers it so, new block and UFS
// streams go to the other worker, also while the pool's probe is connected
// to it and asking (a connect proves nothing), and nothing of them reaches
// the hung worker.
class SilentWorkerWriterTest : public FileWriterTest {
 protected:
  // `w` writes `data` on a pooled connection to the silent worker at
  // `address`: its bytes go out before the silence shows, so it fails at
  // the write bound, and is cancelled.
  static void fail_warm_write(WorkerClientPool& pool, const std::string& address,
                              KorvaneFileWriter& w, const std::string& data) {
    ASSERT_TRUE(run_inside_runtime(pool.acquire(address)).ok());
    auto written = run_inside_runtime(w.write(bytes_of(data)));
    auto closed = written.ok() ? run_inside_runtime(w.close()) : written;
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(worker_silent(closed.error())) << closed.error();
    EXPECT_TRUE(run_inside_runtime(w.cancel()).ok());
  }

  // The worker at `address` remembered silent for writes, then heard again:
  // its write trial waits for the next new block.
  static void open_trial(WorkerClientPool& pool, const std::string& address) {
    pool.remember_silent(address, worker_silent_error("no flush acknowledgement"),
                         WorkerDirection::kWrite);
    ASSERT_THAT(run_inside_runtime(pool.hear_now(address, WorkerDirection::kWrite)), IsOk());
    ASSERT_TRUE(pool.write_trial_waiting());
  }

  // The stream of block `id` among those the workers saw.
  std::optional<Stream> stream_of(std::int64_t id) {
    for (Stream& s : streams()) {
      if (s.open.block_id() == id) return std::move(s);
    }
    return std::nullopt;
  }
};

TEST_F(SilentWorkerWriterTest, NewStreamsGoAroundAWorkerFoundSilent) {
  struct Case {
    const char* name;
    bool met_by_a_write;  // else remembered from another operation
    std::int32_t write_type;
  };
  const Case kCases[] = {
      {"remembered: cache blocks", false, 1},
      {"remembered: cache blocks and the UFS stream", false, 3},
      {"remembered: the UFS stream", false, 4},
      {"met by a warm client's write", true, 1},
  };
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    context_ = connect_bounded(kSilenceBound);
    WorkerClientPool& pool = *context_->worker_pool();
    const std::string prefix = "/wt/silent-" + std::to_string(n++);
    auto w = create(prefix + "-first", c.write_type);
    const std::int64_t block = file_block_id(w->file_info().file_id(), 0);
    const int hung = routed_worker(*w);
    const std::string address = cluster().worker_address(hung);
    for (const char* method : {"ReadBlock", "WriteBlock"}) {
      fake::Fault f;
      f.method = method;
      f.server = server(hung);
      f.count = -1;
      f.action = fake::Fault::Action::kNoHead;
      cluster().add_fault(f);
    }
    cluster().clear_records();
    if (c.met_by_a_write) {
      fail_warm_write(pool, address, *w, data);
      EXPECT_EQ(blocks_written_on(hung), std::vector<std::int64_t>{block});
    } else {
      // The writer's first block is routed to the worker the pool remembers.
      pool.remember_silent(address, worker_silent_error("worker " + address + " did not answer"));
      ASSERT_TRUE(run_inside_runtime(w->write(bytes_of(data))).ok());
      auto closed = run_inside_runtime(w->close());
      ASSERT_TRUE(closed.ok()) << closed.error();
      EXPECT_EQ(cluster().read_file(prefix + "-first"), data);
    }
    // The probe has connected and asks; its question hangs, and the memory
    // stays. (A write silence waits for its trial's turn to ask.)
    if (!c.met_by_a_write) {
      ASSERT_TRUE(testing::eventually([&] { return questions_on(hung) >= 1; }));
    }
    EXPECT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());

    expect_writes_go_around(prefix, data, hung, c.write_type);
    EXPECT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
    cluster().clear_faults();
  }
}

// A worker whose block writes hang while its reads answer: once a write ran
// out of its bound there, later writes go around it however long the hang
// lasts (past the memory's time-to-live, with only writes, which never meet
// it again); its connects and reads go on. An answered write question proves
// nothing of its writes: it lets one write in as the trial (here an operation
// with no other worker asks now); the hang back, that write fails and keeps
// the others away again; once its writes answer, the next trial's
// acknowledged flush ends the memory.
TEST_F(SilentWorkerWriterTest, AWriteSilenceEndsOnlyOnAnAcknowledgedWrite) {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  context_ = connect_bounded(
      kSilenceBound, [&now] { return now.load(); }, std::chrono::hours(1));
  WorkerClientPool& pool = *context_->worker_pool();
  const std::string data = pattern(kBlock + 10);
  auto w = create("/wt/writes-hang-first");
  const int hung = routed_worker(*w);
  const std::string address = cluster().worker_address(hung);
  const auto hang_writes = [&] {
    fake::Fault f;
    f.method = "WriteBlock";
    f.server = server(hung);
    f.count = -1;
    f.action = fake::Fault::Action::kNoHead;
    cluster().add_fault(f);
  };
  hang_writes();
  fail_warm_write(pool, address, *w, data);
  EXPECT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
  EXPECT_FALSE(pool.silence_of(address, WorkerDirection::kRead).has_value());

  expect_writes_go_around("/wt/writes-hang", data, hung);
  now.store(now.load() + std::chrono::minutes(10));
  expect_writes_go_around("/wt/writes-hang-later", data, hung);
  EXPECT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
  EXPECT_THAT(run_inside_runtime(pool.acquire(address)), IsOk());
  EXPECT_THAT(run_inside_runtime(pool.hear_now(address, WorkerDirection::kRead)), IsOk());

  // The write question answered: the next new block goes to it as the trial.
  const auto trial_write = [&](const std::string& path) {
    cluster().clear_faults();
    EXPECT_THAT(run_inside_runtime(pool.hear_now(address, WorkerDirection::kWrite)), IsOk());
    EXPECT_TRUE(pool.write_trial_waiting());
    return path;
  };
  const std::string failing = trial_write("/wt/writes-hang-trial");
  hang_writes();
  const std::size_t before = blocks_written_on(hung).size();
  auto failed =
      run_inside_runtime(KorvaneFileWriter::write_file(context_, failing, bytes_of(data)));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(worker_silent(failed.error())) << failed.error();
  EXPECT_EQ(blocks_written_on(hung).size(), before + 1);
  EXPECT_FALSE(pool.write_trial_waiting());
  EXPECT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
  expect_writes_go_around("/wt/writes-hang-after-trial", data, hung);

  const std::string passing = trial_write("/wt/writes-answer");
  auto passed =
      run_inside_runtime(KorvaneFileWriter::write_file(context_, passing, bytes_of(data)));
  ASSERT_TRUE(passed.ok()) << passed.error();
  EXPECT_EQ(cluster().read_file(passing), data);
  EXPECT_GE(blocks_written_on(hung).size(), before + 2);
  EXPECT_FALSE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
}

// A trial's verdict comes with the write that first put bytes in its block,
// however slowly the block fills: a writer of a few bytes at a time (never a
// whole chunk) ends the worker's write silence with its first write, while
// its file stays open and no time passes, and another writer's new block goes
// to the worker meanwhile. The trial block's first bytes go out as a short
// chunk with one flush more than any other block gets; the chunks after it
// are whole again, and every byte reads back in place.
TEST_F(SilentWorkerWriterTest, ASlowTrialWriterGivesItsVerdictWithItsFirstWrite) {
  // The pool's clock stands still: the verdict needs no time to pass.
  const auto t0 = std::chrono::steady_clock::now();
  context_ = connect_bounded(
      kSilenceBound, [t0] { return t0; }, std::chrono::hours(1));
  WorkerClientPool& pool = *context_->worker_pool();
  auto other = create("/wt/slow-trial-other");
  const int recovered = routed_worker(*other);
  const std::string address = cluster().worker_address(recovered);
  open_trial(pool, address);
  cluster().clear_records();

  auto slow = create("/wt/slow-trial");
  const std::int64_t slow_block = file_block_id(slow->file_info().file_id(), 0);
  const std::string logged = pattern(400);  // ten lines of 40 bytes; a chunk is 256
  const auto line = [&](std::size_t i) { return bytes_of(logged).subspan(i * 40, 40); };
  ASSERT_THAT(run_inside_runtime(slow->write(line(0))), IsOk());
  EXPECT_FALSE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
  EXPECT_FALSE(pool.write_trial_waiting());
  EXPECT_EQ(blocks_written_on(recovered), std::vector<std::int64_t>{slow_block});
  for (std::size_t i = 1; i < 5; ++i) {
    ASSERT_THAT(run_inside_runtime(slow->write(line(i))), IsOk());
  }

  const std::string data = pattern(300);
  ASSERT_THAT(run_inside_runtime(other->write(bytes_of(data))), IsOk());
  ASSERT_THAT(run_inside_runtime(other->close()), IsOk());
  EXPECT_EQ(cluster().read_file("/wt/slow-trial-other"), data);
  const std::int64_t other_block = file_block_id(other->file_info().file_id(), 0);
  EXPECT_EQ(blocks_written_on(recovered), (std::vector<std::int64_t>{slow_block, other_block}));

  for (std::size_t i = 5; i < 10; ++i) {
    ASSERT_THAT(run_inside_runtime(slow->write(line(i))), IsOk());
  }
  ASSERT_THAT(run_inside_runtime(slow->close()), IsOk());
  EXPECT_EQ(cluster().read_file("/wt/slow-trial"), logged);
  const std::optional<Stream> trial = stream_of(slow_block);
  ASSERT_TRUE(trial.has_value());
  EXPECT_EQ(trial->chunks, (std::vector<std::size_t>{40, kChunk, 400 - 40 - kChunk}));
  EXPECT_EQ(trial->flushes, 2u);
  const std::optional<Stream> plain = stream_of(other_block);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->chunks, (std::vector<std::size_t>{kChunk, 300 - kChunk}));
  EXPECT_EQ(plain->flushes, 1u);
}

// A trial block whose first flush fails fails the trial as a failed flush at
// close does: that write fails (the writer with it), its block is cancelled
// and nothing of it stays on the worker, the worker stays silent for writes
// with no trial waiting, and its next trial waits four times as long. The
// worker acknowledges less than it was sent, or nothing within the bound.
TEST_F(SilentWorkerWriterTest, ATrialWhoseFirstFlushFailsFailsTheWrite) {
  struct Case {
    const char* name;
    fake::Fault::Action fault;
    std::int64_t delay_ms;
    const char* says;
    bool silent;
  };
  const Case kCases[] = {
      {"acknowledged short", fake::Fault::Action::kShortAck, 0,
       "worker acknowledged 39 of 40 bytes", false},
      {"not acknowledged", fake::Fault::Action::kSlowAck, 600'000,
       "no flush acknowledgement within", true},
  };
  // Four times as long after a failed trial, below the longest trial wait.
  constexpr std::chrono::minutes kTrialWait{10};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    context_ = connect_bounded(
        kSilenceBound, [t0] { return t0; }, kTrialWait);
    WorkerClientPool& pool = *context_->worker_pool();
    const std::string address = cluster().worker_address(0);
    open_trial(pool, address);
    EXPECT_EQ(pool.write_trial_turn(address), t0 + kTrialWait);
    cluster().clear_records();
    fake::Fault f;
    f.method = "WriteBlock";
    f.server = server(0);
    f.action = c.fault;
    f.bytes = 1;
    f.delay_ms = c.delay_ms;
    cluster().add_fault(f);

    const std::string path = "/wt/trial-flush-fails-" + std::to_string(n++);
    auto w = create(path);
    const std::int64_t block = file_block_id(w->file_info().file_id(), 0);
    const std::string line = pattern(40);
    auto written = run_inside_runtime(w->write(bytes_of(line)));
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().to_string().find(c.says), std::string::npos) << written.error();
    EXPECT_EQ(worker_silent(written.error()), c.silent) << written.error();
    EXPECT_EQ(blocks_written_on(0), std::vector<std::int64_t>{block});
    EXPECT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
    EXPECT_FALSE(pool.write_trial_waiting());
    EXPECT_EQ(pool.write_trial_turn(address), t0 + 4 * kTrialWait);

    EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
    EXPECT_FALSE(cluster().status(path).has_value());
    streams_settled();
    for (const fake::StoredBlock& stored : cluster().blocks()) EXPECT_NE(stored.id, block);
    cluster().clear_faults();
  }
}

// After a frozen worker failed one write (a warm client: its bytes were
// sent) or was routed around at the connect (a cold client: the connect ran
// out of time), the later writes go to the other worker at once; thawed, it
// has received nothing of them.
TEST_F(FrozenWriterTest, LaterWritesGoAroundTheFrozenWorker) {
  struct Case {
    const char* name;
    bool warm;  // a pooled client of the worker before it froze
  };
  const Case kCases[] = {{"a warm client's write meets it", true},
                         {"a cold client's connect meets it", false}};
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    context_ = connect_bounded(kSilenceBound);
    WorkerClientPool& pool = *context_->worker_pool();
    const std::string prefix = "/wt/after-frozen-" + std::to_string(n++);
    auto w = create(prefix + "-first");
    const std::int64_t block = file_block_id(w->file_info().file_id(), 0);
    const int frozen = routed_worker(*w);
    const std::string address = cluster().worker_address(frozen);
    if (c.warm) {
      ASSERT_TRUE(run_inside_runtime(pool.acquire(address)).ok());
    }
    cluster().freeze(server(frozen));
    cluster().clear_records();

    auto written = run_inside_runtime(w->write(bytes_of(data)));
    auto closed = written.ok() ? run_inside_runtime(w->close()) : written;
    if (c.warm) {
      ASSERT_FALSE(closed.ok());
      EXPECT_TRUE(worker_silent(closed.error())) << closed.error();
      EXPECT_TRUE(run_inside_runtime(w->cancel()).ok());
    } else {
      ASSERT_TRUE(closed.ok()) << closed.error();
      EXPECT_EQ(cluster().read_file(prefix + "-first"), data);
    }
    EXPECT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());

    expect_writes_go_around(prefix, data, frozen);

    // Thawed, it answers the probe's question: reads go to it again. Of all
    // these writes it has been sent the warm write's block at most.
    cluster().thaw(server(frozen));
    ASSERT_TRUE(testing::eventually(
        [&] { return !pool.silence_of(address, WorkerDirection::kRead).has_value(); },
        std::chrono::seconds(30)));
    for (std::int64_t id : blocks_written_on(frozen)) EXPECT_EQ(id, block);
    if (!c.warm) {
      EXPECT_TRUE(blocks_written_on(frozen).empty());
    }
    // Its writes come back through a trial, whose acknowledged flush ends
    // their silence. Asked now, the worker answers the probe's pending
    // connect, then the write question.
    EXPECT_THAT(run_inside_runtime(pool.hear_now(address, WorkerDirection::kWrite)), IsOk());
    const std::string trial = prefix + "-trial";
    ASSERT_TRUE(
        run_inside_runtime(KorvaneFileWriter::write_file(context_, trial, bytes_of(data))).ok());
    EXPECT_EQ(cluster().read_file(trial), data);
    EXPECT_FALSE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
  }
}

// A trial whose stream never started says nothing of the worker's writes:
// here its connect runs out of time (the worker froze). The block goes to the
// other worker, and the worker is silent for reads (a connect's silence is
// the whole worker's), so no trial is offered meanwhile; once it answers
// reads again, the same trial waits for the next stream, no failure counted
// (after a failed one the next would wait four trial waits).
TEST_F(FrozenWriterTest, ATrialWhoseConnectRanOutOfTimeGoesBackWithoutAVerdict) {
  context_ = connect_bounded(kSilenceBound, {}, std::chrono::minutes(1));
  WorkerClientPool& pool = *context_->worker_pool();
  const std::string address = cluster().worker_address(0);
  pool.remember_silent(address, worker_silent_error("no flush acknowledgement"),
                       WorkerDirection::kWrite);
  // Asked now, the worker answers the write question: its trial opens.
  ASSERT_THAT(run_inside_runtime(pool.hear_now(address, WorkerDirection::kWrite)), IsOk());
  ASSERT_TRUE(pool.write_trial_waiting());
  pool.invalidate(address);  // the trial's stream connects
  cluster().freeze(server(0));
  log::CaptureScope capture;
  const std::string data = pattern(100);  // one block
  auto written = run_inside_runtime(
      KorvaneFileWriter::write_file(context_, "/wt/trial-unconnected", bytes_of(data)));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(cluster().read_file("/wt/trial-unconnected"), data);
  const auto moved = capture.find(log::Level::kWarn,
                                  "worker connect failed for a new stream, trying another worker");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].field("worker"), address);
  EXPECT_TRUE(pool.silent(address, WorkerDirection::kRead));
  EXPECT_FALSE(pool.write_trial_waiting());

  cluster().thaw(server(0));
  EXPECT_THAT(run_inside_runtime(pool.hear_now(address, WorkerDirection::kRead)), IsOk());
  EXPECT_TRUE(pool.write_trial_waiting());
  EXPECT_TRUE(blocks_written_on(0).empty());
}

// The only worker. An operation with no other worker to use asks it at once
// rather than failing from memory: right after its writes answer again, the
// next write succeeds; frozen, each write after the first fails with the
// remembered error (within the bound, the probe's question unanswered);
// thawed, the next write succeeds, its pending connect answered.
class OnlyWorkerWriterTest : public FrozenWriterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o = FrozenWriterTest::options();
    o.workers = 1;
    return o;
  }
};

TEST_F(OnlyWorkerWriterTest, AWriteWithNoOtherWorkerAsksTheWorkerNow) {
  connect_with_bound(kSilenceBound);
  WorkerClientPool& pool = *context_->worker_pool();
  const std::string data = pattern(kBlock + 10);
  const std::string address = cluster().worker_address(0);
  int n = 0;
  const auto write = [&] {
    const std::string path = "/wt/only-" + std::to_string(n++);
    Result<std::uint64_t> written =
        run_inside_runtime(KorvaneFileWriter::write_file(context_, path, bytes_of(data)));
    if (written.ok()) {
      EXPECT_EQ(cluster().read_file(path), data);
    }
    return written;
  };
  fake::Fault f;
  f.method = "WriteBlock";
  f.count = -1;
  f.action = fake::Fault::Action::kNoHead;
  cluster().add_fault(f);
  auto hung = write();
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(worker_silent(hung.error())) << hung.error();
  ASSERT_TRUE(pool.silence_of(address, WorkerDirection::kWrite).has_value());
  cluster().clear_faults();
  auto answered = write();
  EXPECT_TRUE(answered.ok()) << answered.error();
  EXPECT_FALSE(pool.silence_of(address, WorkerDirection::kWrite).has_value());

  cluster().freeze(server(0));
  auto frozen = write();
  ASSERT_FALSE(frozen.ok());
  EXPECT_TRUE(worker_silent(frozen.error())) << frozen.error();
  for (int i = 0; i < 2; ++i) {
    auto recalled = write();
    ASSERT_FALSE(recalled.ok());
    EXPECT_TRUE(recalled.error().is_recalled()) << recalled.error();
    EXPECT_TRUE(worker_silent(recalled.error())) << recalled.error();
  }
  cluster().thaw(server(0));
  auto thawed = write();
  EXPECT_TRUE(thawed.ok()) << thawed.error();
}

}  // namespace
}  // namespace korvane
