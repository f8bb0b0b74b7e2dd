// GrpcBlockWriter against the fake cluster: the commands on the wire, block
// and UFS streams committed on close, flush acknowledgements, worker failures
// reaching flush and close, back-pressure from a worker that stops reading,
// the close bound, cancel and drop, and the in-progress gauge on every way a
// writer ends.

#include "io/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client/worker.h"
#include "fake_cluster/fixture.h"
#include "korvane/block.pb.h"
#include "log/capture.h"
#include "rt/timer.h"
#include "testing/support/cluster.h"
#include "testing/support/eventually.h"
#include "testing/support/patience.h"

namespace korvane {
namespace {

using testing::run_inside_runtime;

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

struct Gauges {
  std::int64_t in_progress = metrics_gauge(metric::kBlocksWrittenInProgress)->load();
  std::int64_t total = testing::counter(metric::kBlocksWrittenTotal);
  std::int64_t in_progress_delta() const {
    return metrics_gauge(metric::kBlocksWrittenInProgress)->load() - in_progress;
  }
  std::int64_t total_delta() const { return testing::counter(metric::kBlocksWrittenTotal) - total; }
};

class GrpcBlockWriterTest : public fake::FakeClusterTest {
 protected:
  void SetUp() override {
    fake::FakeClusterTest::SetUp();
    auto made = run_inside_runtime(WorkerClient::connect(
        cluster().worker_address(0), testing::config_for(cluster(), AuthType::NoSasl)));
    if (!made.ok()) throw std::runtime_error(made.error().to_string());
    client_.emplace(*made);
  }

  GrpcBlockWriter open_block(std::int64_t id, bool async_persist = false) {
    return open_block_on(*client_, id, async_persist);
  }
  static GrpcBlockWriter open_block_on(const WorkerClient& client, std::int64_t id,
                                       bool async_persist = false) {
    auto w = run_inside_runtime(GrpcBlockWriter::open(client, id, 1 << 20, std::nullopt,
                                                      kWriteRequestBlock, async_persist));
    if (!w.ok()) throw std::runtime_error(w.error().to_string());
    return std::move(*w);
  }

  // A second client whose channel gives up on the worker after `timeout`.
  // The time-out bounds the connect as well, which a busy machine can miss:
  // nullopt then, unless `last` (see testing::with_growing_timeouts).
  std::optional<WorkerClient> client_with_request_timeout(Duration timeout, bool last) {
    KorvaneConfig config = testing::config_for(cluster(), AuthType::NoSasl);
    config.request_timeout = timeout;
    auto made = run_inside_runtime(WorkerClient::connect(cluster().worker_address(0), config));
    if (made.ok()) return *made;
    if (!last && worker_silent(made.error())) return std::nullopt;
    throw std::runtime_error(made.error().to_string());
  }

  void add_write_fault(fake::Fault::Action action, int code = 14, std::int64_t after_requests = 0) {
    fake::Fault f;
    f.method = "WriteBlock";
    f.action = action;
    f.code = code;
    f.message = "injected";
    f.after_requests = after_requests;
    cluster().add_fault(f);
  }

  // Sends small chunks until one is refused (the call ends or stalls long
  // before the cap); the refusal.
  static SdkError write_until_refused(GrpcBlockWriter& writer, std::size_t chunk_size) {
    const std::string chunk(chunk_size, 'c');
    for (int i = 0; i < 100000; ++i) {
      auto sent = run_inside_runtime(writer.write_chunk(bytes_of(chunk)));
      if (!sent.ok()) return sent.error();
    }
    throw std::runtime_error("every chunk was accepted");
  }

  void expect_nothing_committed(std::int64_t id) {
    fake::RecordFilter writes;
    writes.method = "WriteBlock";
    // Only a hang fails this: a sanitizer's pauses can hold the worker's
    // side of a cancellation for many seconds.
    EXPECT_TRUE(
        cluster().wait_done(writes, cluster().records(writes).size(), std::chrono::seconds(60)));
    EXPECT_FALSE(cluster().block(id).has_value());
  }

  pb::block::WriteCommand opening_command() {
    auto records = cluster().records("WriteBlock");
    pb::block::WriteRequest first;
    EXPECT_TRUE(first.ParseFromString(records.back().requests.at(0)));
    return first.command();
  }

  const WorkerClient& client() const { return *client_; }

 private:
  std::optional<WorkerClient> client_;
};

TEST_F(GrpcBlockWriterTest, BlockWrittenFlushedAndClosed) {
  log::CaptureScope capture;
  Gauges gauges;
  GrpcBlockWriter writer = open_block(4242, /*async_persist=*/true);
  EXPECT_EQ(gauges.in_progress_delta(), 1);
  ASSERT_TRUE(run_inside_runtime(writer.write_chunk(bytes_of("hello "))).ok());
  ASSERT_TRUE(run_inside_runtime(writer.write_chunk(grpc::Slice(std::string("world")))).ok());
  ASSERT_TRUE(run_inside_runtime(writer.write_chunk(bytes_of(""))).ok());  // sent, counts nothing
  EXPECT_EQ(writer.bytes_written(), 11);
  auto first = run_inside_runtime(writer.flush());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 11);
  ASSERT_TRUE(run_inside_runtime(writer.write_chunk(bytes_of("!"))).ok());
  auto second = run_inside_runtime(writer.flush());  // each flush waits for its own answer
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 12);
  auto closed = run_inside_runtime(writer.close());
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(gauges.in_progress_delta(), 0);
  EXPECT_EQ(gauges.total_delta(), 1);
  EXPECT_EQ(cluster().block(4242), "hello world!");

  EXPECT_EQ(
      opening_command().ShortDebugString(),
      "request_type: 0 block_id: 4242 offset: 0 space_to_reserve: 1048576 async_through: true")
      << "the opening command";
  auto records = cluster().records("WriteBlock");
  ASSERT_EQ(records.back().requests.size(), 7u);  // command, 3 chunks, flush, chunk, flush
  pb::block::WriteRequest empty_chunk, flush;
  ASSERT_TRUE(empty_chunk.ParseFromString(records.back().requests[3]));
  EXPECT_TRUE(empty_chunk.has_chunk() && empty_chunk.chunk().has_data());
  ASSERT_TRUE(flush.ParseFromString(records.back().requests[4]));
  EXPECT_EQ(flush.command().ShortDebugString(), "flush: true");

  ASSERT_EQ(capture.find(log::Level::kDebug, "flush acknowledged").size(), 2u);
  auto done = capture.find(log::Level::kDebug, "closed GrpcBlockWriter");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("bytes_written"), "12");

  // Ended: a second close returns the first one's result; writes refuse.
  EXPECT_TRUE(run_inside_runtime(writer.close()).ok());
  auto late = run_inside_runtime(writer.write_chunk(bytes_of("x")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(),
            "block IO error: write channel already closed for block_id=4242");
  auto late_flush = run_inside_runtime(writer.flush());
  ASSERT_FALSE(late_flush.ok());
  EXPECT_EQ(late_flush.error().message(), "flush channel already closed for block_id=4242");
  EXPECT_EQ(gauges.total_delta(), 1);
}

TEST_F(GrpcBlockWriterTest, UfsStream) {
  pb::block::UfsCreateOptions options;
  options.set_ufs_path("/ufs/out.bin");
  options.set_owner("me");
  auto writer = run_inside_runtime(GrpcBlockWriter::open_ufs(client(), options));
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer->block_id(), -1);
  ASSERT_TRUE(run_inside_runtime(writer->write_chunk(bytes_of("persisted"))).ok());
  ASSERT_TRUE(run_inside_runtime(writer->flush()).ok());
  ASSERT_TRUE(run_inside_runtime(writer->close()).ok());
  EXPECT_EQ(cluster().ufs_file("/ufs/out.bin"), "persisted");
  EXPECT_EQ(
      opening_command().ShortDebugString(),
      "request_type: 1 block_id: -1 offset: 0 ufs_create_options { ufs_path: \"/ufs/out.bin\" "
      "owner: \"me\" } space_to_reserve: 9223372036854775807 async_through: false");
}

// Worker failures reach flush and close; the gauge comes down either way. A
// refusal is the worker's status whether the flush found the call already
// over or waited for the answer; a call that ended cleanly may show either
// way.
TEST_F(GrpcBlockWriterTest, WorkerFailures) {
  struct Case {
    const char* name;
    fake::Fault::Action action;
    int code;
    std::vector<std::string> flush_errors;  // accepted prefixes of the display text
    std::string close_error;                // prefix; empty: close succeeds
  };
  const Case kCases[] = {
      {"refused",
       fake::Fault::Action::kStatus,
       9,
       {"gRPC error: WriteBlock server error for block_id=77: "},
       "gRPC error: WriteBlock server error for block_id=77: "},
      {"ended without a word",
       fake::Fault::Action::kOkNoMessage,
       0,
       {"block IO error: stream ended before flush ack for block_id=77",
        "block IO error: flush channel closed for block_id=77"},
       ""},
  };
  auto starts_with_any = [](const std::string& text, const std::vector<std::string>& prefixes) {
    for (const std::string& p : prefixes) {
      if (text.rfind(p, 0) == 0) return true;
    }
    return false;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Gauges gauges;
    add_write_fault(c.action, c.code);
    GrpcBlockWriter writer = open_block(77);
    auto flushed = run_inside_runtime(writer.flush());
    ASSERT_FALSE(flushed.ok());
    EXPECT_TRUE(starts_with_any(flushed.error().to_string(), c.flush_errors)) << flushed.error();
    auto ended = run_inside_runtime(writer.close());
    if (c.close_error.empty()) {
      EXPECT_TRUE(ended.ok()) << ended.error();
      EXPECT_EQ(gauges.total_delta(), 1);
    } else {
      ASSERT_FALSE(ended.ok());
      EXPECT_EQ(ended.error().to_string().rfind(c.close_error, 0), 0u) << ended.error();
      EXPECT_EQ(gauges.total_delta(), 0);
      // The failure stays: a second close says the same.
      EXPECT_EQ(run_inside_runtime(writer.close()).error().message(), ended.error().message());
    }
    EXPECT_EQ(gauges.in_progress_delta(), 0);
    cluster().clear_faults();
  }
}

// A worker that ends the call with a status while requests still go out:
// whichever send meets the end (a chunk refused by the closed request side,
// or a flush that waits for its answer), the caller gets the worker's status,
// and so does every send after it and close.
TEST_F(GrpcBlockWriterTest, AStatusThatEndsTheCallAnswersEverySend) {
  struct Case {
    const char* name;
    std::int64_t after_requests;  // the worker's reads before it fails the call
    bool flush_first;
  };
  const Case kCases[] = {
      {"the first chunk", 1, false},
      {"mid-stream", 6, false},
      {"a flush", 1, true},
  };
  const std::string expected =
      "WriteBlock server error for block_id=78: code: 'The system is not in a state required for "
      "the operation's execution', message: \"no space\"";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Gauges gauges;
    fake::Fault f;
    f.method = "WriteBlock";
    f.action = fake::Fault::Action::kStatus;
    f.after_requests = c.after_requests;
    f.code = 9;
    f.message = "no space";
    cluster().add_fault(f);
    GrpcBlockWriter writer = open_block(78);
    SdkError first = c.flush_first ? run_inside_runtime(writer.flush()).error()
                                   : write_until_refused(writer, 16);
    EXPECT_EQ(first.message(), expected);
    EXPECT_EQ(first.grpc_code(), 9);
    auto later_chunk = run_inside_runtime(writer.write_chunk(bytes_of("x")));
    ASSERT_FALSE(later_chunk.ok());
    EXPECT_EQ(later_chunk.error().message(), expected);
    auto later_flush = run_inside_runtime(writer.flush());
    ASSERT_FALSE(later_flush.ok());
    EXPECT_EQ(later_flush.error().message(), expected);
    auto closed = run_inside_runtime(writer.close());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), expected);
    EXPECT_EQ(gauges.in_progress_delta(), 0);
    EXPECT_EQ(gauges.total_delta(), 0);
    expect_nothing_committed(78);
    cluster().clear_faults();
  }
}

// A flush waits the write bound plus the time its unacknowledged bytes take
// at 4 MiB/s, in whole milliseconds, never past the request time-out, and
// never wraps however large the figures. Only what can still be in flight
// counts: 32 of the largest chunk sent and the 8 MiB transport window, so a
// long stream flushed only at its end waits no longer than a short one.
TEST(FlushWaitTest, TheBacklogLengthensTheWaitUpToTheRequestTimeOut) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Duration bound;
    std::int64_t unacknowledged;
    std::int64_t largest_chunk;
    Duration cap;
    Duration wait;
    Duration allowance;
    std::int64_t counted;
  };
  const Case kCases[] = {
      {.name = "nothing unacknowledged",
       .bound = seconds(2),
       .unacknowledged = 0,
       .largest_chunk = kMiB,
       .cap = seconds(300),
       .wait = seconds(2),
       .allowance = Duration::zero(),
       .counted = 0},
      {.name = "acknowledged past the bytes sent",
       .bound = seconds(2),
       .unacknowledged = -5,
       .largest_chunk = kMiB,
       .cap = seconds(300),
       .wait = seconds(2),
       .allowance = Duration::zero(),
       .counted = 0},
      {.name = "under a millisecond",
       .bound = seconds(2),
       .unacknowledged = 4000,
       .largest_chunk = 4000,
       .cap = seconds(300),
       .wait = seconds(2),
       .allowance = Duration::zero(),
       .counted = 4000},
      {.name = "fractions dropped",
       .bound = seconds(2),
       .unacknowledged = 84000,
       .largest_chunk = kMiB,
       .cap = seconds(300),
       .wait = milliseconds(2020),
       .allowance = milliseconds(20),
       .counted = 84000},
      {.name = "a second per 4 MiB",
       .bound = seconds(2),
       .unacknowledged = 8 * kMiB,
       .largest_chunk = kMiB,
       .cap = seconds(300),
       .wait = seconds(4),
       .allowance = seconds(2),
       .counted = 8 * kMiB},
      {.name = "a 32 MiB block counts whole",
       .bound = seconds(3),
       .unacknowledged = 32 * kMiB,
       .largest_chunk = kMiB,
       .cap = seconds(300),
       .wait = seconds(11),
       .allowance = seconds(8),
       .counted = 32 * kMiB},
      {.name = "a 160 MiB stream counts the 32 chunks queued and the window",
       .bound = seconds(2),
       .unacknowledged = 160 * kMiB,
       .largest_chunk = kMiB,
       .cap = seconds(300),
       .wait = seconds(12),
       .allowance = seconds(10),
       .counted = 40 * kMiB},
      {.name = "smaller chunks, less in flight",
       .bound = seconds(2),
       .unacknowledged = 160 * kMiB,
       .largest_chunk = 64 << 10,
       .cap = seconds(300),
       .wait = milliseconds(4500),
       .allowance = milliseconds(2500),
       .counted = 10 * kMiB},
      {.name = "capped by the request time-out",
       .bound = seconds(2),
       .unacknowledged = 40 * kMiB,
       .largest_chunk = kMiB,
       .cap = seconds(5),
       .wait = seconds(5),
       .allowance = seconds(3),
       .counted = 40 * kMiB},
      {.name = "bound already at the cap",
       .bound = seconds(300),
       .unacknowledged = 40 * kMiB,
       .largest_chunk = kMiB,
       .cap = seconds(300),
       .wait = seconds(300),
       .allowance = Duration::zero(),
       .counted = 40 * kMiB},
      {.name = "no bound at all",
       .bound = Duration::max(),
       .unacknowledged = kMost,
       .largest_chunk = kMost,
       .cap = Duration::max(),
       .wait = Duration::max(),
       .allowance = Duration::zero(),
       .counted = kMost},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const FlushWait got = flush_wait(c.bound, c.unacknowledged, c.largest_chunk, c.cap);
    EXPECT_EQ(got.wait, c.wait);
    EXPECT_EQ(got.allowance, c.allowance);
    EXPECT_EQ(got.counted, c.counted);
  }
  // A chunk no queue could hold saturates the limit, and the largest backlog
  // under a finite bound then waits "never".
  EXPECT_EQ(in_flight_limit(kMost / 2), kMost);
  EXPECT_EQ(flush_wait(seconds(2), kMost, kMost, Duration::max()).wait, Duration::max());
}

// A worker acknowledges a flush only once it has stored what it took since
// its last acknowledgement. 1.2 s late with 24 MiB to store (6 s at the floor
// rate) it is slow, not silent, and the flush succeeds past its 300 ms
// bound. Once acknowledged those bytes no longer count: the same delay for
// the next 64 KiB (15 ms) fails the flush, the text naming the allowance.
// The first flush goes out once the worker has read every chunk, so that a
// slow machine's transfer does not eat into the 5.1 s its answer has to
// spare; a slow machine only makes the second answer later still.
TEST_F(GrpcBlockWriterTest, AFlushWaitsLongerForWhatTheWorkerHasNotAcknowledged) {
  const WorkerClient patient(client().addr(), client().connection(),
                             WorkerWaitBounds{.write = std::chrono::milliseconds(300)});
  fake::Fault slow;
  slow.method = "WriteBlock";
  slow.action = fake::Fault::Action::kSlowAck;
  slow.delay_ms = 1200;
  cluster().add_fault(slow);
  cluster().keep_request_bytes(false);  // the polls below count requests only
  GrpcBlockWriter writer = open_block_on(patient, 90);
  constexpr std::size_t kChunks = 24;  // fewer than the request queue holds: no send waits
  const grpc::Slice mib(std::string(1 << 20, 'm'));
  for (std::size_t i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(run_inside_runtime(writer.write_chunk(mib)).ok());
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto writes = cluster().records("WriteBlock");
        return !writes.empty() && writes.back().requests.size() == 1 + kChunks;  // the command too
      },
      std::chrono::seconds(60)));

  auto first = run_inside_runtime(writer.flush());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, std::int64_t{kChunks} << 20);

  ASSERT_TRUE(run_inside_runtime(writer.write_chunk(grpc::Slice(std::string(64 << 10, 'k')))).ok());
  auto second = run_inside_runtime(writer.flush());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << second.error();
  EXPECT_EQ(second.error().message(),
            "[Deadline expired before operation could complete] no flush acknowledgement within "
            "300ms for block_id=90 (and 15ms more for the 65536 bytes it had not acknowledged)");
  writer.cancel();
  expect_nothing_committed(90);
}

// A long stream flushed only at its end, whose worker stores everything but
// acknowledges an hour late: the flush fails once the bound and the
// allowance for what can still be in flight have passed (32 chunks of 64 KiB
// and the 8 MiB window: 2.5 s), not after the 6 s its 24 MiB would take. The
// bound also limits each send's wait for room in the queue, which a worker
// held up by a busy machine can miss: such a run tries a longer bound, and
// the allowance, which counts bytes, stays the same.
TEST_F(GrpcBlockWriterTest, ALongStreamWaitsOnlyForWhatCanBeInFlight) {
  // Without a request time-out, which would cap a longer bound and the
  // allowance with it.
  auto uncapped = run_inside_runtime(
      WorkerClient::connect_simple(cluster().worker_address(0), std::chrono::seconds(60)));
  ASSERT_TRUE(uncapped.ok()) << uncapped.error();
  const grpc::Slice chunk(std::string(64 << 10, 'l'));
  testing::with_growing_timeouts(std::chrono::milliseconds(300), [&](auto bound, bool last) {
    SCOPED_TRACE(bound.count());
    const WorkerClient patient(uncapped->addr(), uncapped->connection(),
                               WorkerWaitBounds{.write = bound});
    fake::Fault late;
    late.method = "WriteBlock";
    late.action = fake::Fault::Action::kSlowAck;
    late.delay_ms = 3600 * 1000;
    cluster().clear_faults();
    cluster().add_fault(late);
    GrpcBlockWriter writer = open_block_on(patient, 91);
    Result<void> sent;
    for (int i = 0; i < 384 && sent.ok(); ++i) sent = run_inside_runtime(writer.write_chunk(chunk));
    Result<std::int64_t> flushed =
        sent.ok() ? run_inside_runtime(writer.flush()) : Result<std::int64_t>(sent.error());
    writer.cancel();
    expect_nothing_committed(91);
    // A send, the flush's included, that found no room within the bound.
    if (!last && !flushed.ok() &&
        flushed.error().message().find("the worker took no data within") != std::string::npos) {
      return false;
    }
    EXPECT_FALSE(flushed.ok());
    if (flushed.ok()) return true;
    EXPECT_EQ(flushed.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << flushed.error();
    EXPECT_EQ(flushed.error().message(),
              fmt::format("[Deadline expired before operation could complete] no flush "
                          "acknowledgement within {}ms for block_id=91 (and 2500ms more for the "
                          "10485760 bytes it had not acknowledged)",
                          bound.count()));
    return true;
  });
}

// A worker that takes no more requests, or never answers a flush, fails the
// wait that cannot proceed once the channel's request time-out passes; the
// writer stays open until it is cancelled, and nothing is committed.
TEST_F(GrpcBlockWriterTest, AStalledWorkerFailsTheWaitAtTheRequestTimeOut) {
  struct Case {
    const char* name;
    fake::Fault::Action action;
    bool flush;
    const char* expected;  // after the status's description; {} is the time-out in ms
  };
  const Case kCases[] = {
      {"stops reading", fake::Fault::Action::kStallReads, false,
       "the worker took no data within {}ms for block_id=88 ("},
      {"never answers", fake::Fault::Action::kHang, true,
       "no flush acknowledgement within {}ms for block_id=88"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::with_growing_timeouts(std::chrono::milliseconds(300), [&](auto timeout, bool last) {
      SCOPED_TRACE(timeout.count());
      const std::optional<WorkerClient> impatient = client_with_request_timeout(timeout, last);
      if (!impatient) return false;
      Gauges gauges;
      add_write_fault(c.action);
      GrpcBlockWriter writer = open_block_on(*impatient, 88);
      SdkError error = c.flush ? run_inside_runtime(writer.flush()).error()
                               : write_until_refused(writer, 64 << 10);
      const bool counts = last || !testing::head_came_late(error);
      if (counts) {
        EXPECT_EQ(error.grpc_code(), GrpcStatus::kDeadlineExceeded) << error;
        const std::string& text = error.message();
        const std::string prefix = "[Deadline expired before operation could complete] " +
                                   fmt::format(fmt::runtime(c.expected), timeout.count());
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        if (!c.flush) {
          EXPECT_EQ(text.substr(prefix.size()),
                    std::to_string(writer.bytes_written()) + " bytes accepted)");
          EXPECT_GE(writer.bytes_written(), 32 << 16) << "the request queue was full first";
        }
        EXPECT_FALSE(writer.ended());
      }
      writer.cancel();
      EXPECT_EQ(gauges.in_progress_delta(), 0);
      EXPECT_EQ(gauges.total_delta(), 0);
      expect_nothing_committed(88);
      cluster().clear_faults();
      return counts;
    });
  }
}

// A worker that stops reading holds the writer back; cancel then returns at
// once and nothing is committed.
TEST_F(GrpcBlockWriterTest, BackPressureAndCancel) {
  add_write_fault(fake::Fault::Action::kStallReads);
  Gauges gauges;
  GrpcBlockWriter writer = open_block(88);
  const std::string chunk(64 << 10, 'p');
  bool held_back = false;
  // gRPC grows the worker's flow-control window from its own bandwidth
  // estimate, which a busy machine inflates: the bound on chunks is generous,
  // and the loop ends at the first write held back.
  for (int i = 0; i < 2000 && !held_back; ++i) {
    auto sent = run_inside_runtime(
        rt::with_timeout(writer.write_chunk(bytes_of(chunk)), std::chrono::seconds(2)));
    if (sent.timed_out()) {
      held_back = true;
    } else {
      ASSERT_TRUE(sent.value().ok()) << sent.value().error();
    }
  }
  EXPECT_TRUE(held_back) << "write_chunk never waited for a worker that reads nothing";
  writer.cancel();
  writer.cancel();  // idempotent
  EXPECT_EQ(gauges.in_progress_delta(), 0);
  EXPECT_EQ(gauges.total_delta(), 0);
  auto after = run_inside_runtime(writer.close());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "WriteBlock for block_id=88 was cancelled");
  fake::RecordFilter writes;
  writes.method = "WriteBlock";
  EXPECT_TRUE(cluster().wait_done(writes, 1));
  EXPECT_FALSE(cluster().block(88).has_value());
}

// A worker that never finishes the call: close fails after one write bound,
// as every other wait on the worker, the text naming it. The ceiling is far
// past the bound: only a close that waited seconds of its own reaches it.
TEST_F(GrpcBlockWriterTest, CloseTimeOutIsAFailure) {
  const auto bound = std::chrono::milliseconds(300);
  const WorkerClient impatient(client().addr(), client().connection(),
                               WorkerWaitBounds{.write = bound});
  add_write_fault(fake::Fault::Action::kHang);
  Gauges gauges;
  GrpcBlockWriter writer = open_block_on(impatient, 99);
  ASSERT_TRUE(run_inside_runtime(writer.write_chunk(bytes_of("abc"))).ok());
  const auto start = std::chrono::steady_clock::now();
  auto closed = run_inside_runtime(writer.close());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, bound);
  EXPECT_LT(took, std::chrono::seconds(4) * testing::kSanitizerSlowdown);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(),
            "block IO error: WriteBlock did not finish within 300ms for block_id=99");
  EXPECT_EQ(gauges.in_progress_delta(), 0);
  EXPECT_EQ(gauges.total_delta(), 0);
  EXPECT_EQ(run_inside_runtime(writer.close()).error().message(), closed.error().message());
  fake::RecordFilter writes;
  writes.method = "WriteBlock";
  EXPECT_TRUE(cluster().wait_done(writes, 1));
  EXPECT_FALSE(cluster().block(99).has_value());
}

// A close whose caller gives up still ends the writer: the gauge comes down,
// the call is aborted, and a later close says so.
TEST_F(GrpcBlockWriterTest, AnAbandonedCloseEndsTheWriter) {
  add_write_fault(fake::Fault::Action::kHang);
  Gauges gauges;
  GrpcBlockWriter writer = open_block(44);
  auto waited =
      run_inside_runtime(rt::with_timeout(writer.close(), std::chrono::milliseconds(100)));
  EXPECT_TRUE(waited.timed_out());
  EXPECT_EQ(gauges.in_progress_delta(), 0);
  auto later = run_inside_runtime(writer.close());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(),
            "internal error: WriteBlock for block_id=44 was abandoned while closing");
  fake::RecordFilter writes;
  writes.method = "WriteBlock";
  EXPECT_TRUE(cluster().wait_done(writes, 1));
  EXPECT_FALSE(cluster().block(44).has_value());
}

// Open then close: only the opening command, then the clean end of the
// stream, which commits an empty block.
TEST_F(GrpcBlockWriterTest, OpenThenClose) {
  GrpcBlockWriter writer = open_block(66);
  ASSERT_TRUE(run_inside_runtime(writer.close()).ok());
  EXPECT_EQ(cluster().records("WriteBlock").back().requests.size(), 1u);
  EXPECT_EQ(cluster().block(66), "");
}

TEST_F(GrpcBlockWriterTest, DroppedWriterCommitsNothingAndLowersTheGauge) {
  Gauges gauges;
  {
    GrpcBlockWriter writer = open_block(55);
    ASSERT_TRUE(run_inside_runtime(writer.write_chunk(bytes_of("lost"))).ok());
    ASSERT_TRUE(run_inside_runtime(writer.flush()).ok());
    EXPECT_EQ(gauges.in_progress_delta(), 1);
  }
  EXPECT_EQ(gauges.in_progress_delta(), 0);
  fake::RecordFilter writes;
  writes.method = "WriteBlock";
  EXPECT_TRUE(cluster().wait_done(writes, 1));
  EXPECT_FALSE(cluster().block(55).has_value());
}

}  // namespace
}  // namespace korvane
