// Short-circuit reads against the fake cluster's block worker, whose block
// files are real and whose locks the tests can see: the local block open and
// its guard, the reader over a mapped file, and the factory's caches.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "block/short_circuit/factory.h"
#include "block/short_circuit/local_block.h"
#include "block/short_circuit/reader.h"
#include "fake_cluster/fixture.h"
#include "log/capture.h"
#include "os/fd.h"
#include "routing_support.h"
#include "sc_support.h"
#include "testing/support/cluster.h"
#include "testing/support/matchers.h"
#include "testing/support/run.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::get_within;
using korvane::testing::IsOk;
using testing::counter;
using testing::eventually;
using testing::run_inside_runtime;

// Reads the shared gauge itself, not a copy of it, so a value that a test stores through
// metrics_gauge is what the next call returns.
std::int64_t gauge(std::string_view name) { return metrics_gauge(name)->load(); }

// Byte i is (i * 131 + seed) % 251, so seed 0 starts 0, 131, 11. Since 251 is prime the sequence
// repeats after 251 bytes, and 1 MiB is not a multiple of that (the remainder is 149). Data read
// from the wrong block therefore differs from the data expected.
std::string pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// Passes the length along with the pointer, because pattern data contains zero bytes that would
// end a C string early.
std::string to_string(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The fault names one method, OpenLocalBlock. Its raw field stays unset, so with kRawResponse the
// client receives an empty message: a successful call with neither path nor size. A test that
// wants a filled response sets raw itself.
fake::Fault open_fault(fake::Fault::Action action, int code = 14, std::string message = {}) {
  fake::Fault f;
  f.method = "OpenLocalBlock";
  f.action = action;
  f.code = code;
  f.message = std::move(message);
  return f;
}

// Joins one fake cluster to a router and clients that the tests drive by hand. The clock is
// declared first and so destroyed last, after the router that was built from it. Time moves for
// the router and the factories only when a test advances this clock, which makes expiry exact.
class ShortCircuitTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.require_auth = true;
    return o;
  }

  // The order matters: the base class brings up the cluster, the config is derived from the
  // cluster, and the clients from the config. The router starts without workers, and until
  // update_workers has run an open fails with "no workers registered".
  void SetUp() override {
    fake::FakeClusterTest::SetUp();
    config = testing::config_for(cluster());
    clients = std::make_shared<testing::DirectWorkerClients>(config);
    router = testing::make_router(clock);
    run_inside_runtime(router->update_workers(cluster().registered_workers()));
  }

  // Each call builds a factory with caches of its own, while router, clients and clock are shared.
  // Two factories in one test thus do not see each other's readers or remembered failures, but
  // their opens add to the same clients->acquires count.
  std::shared_ptr<ShortCircuitReaderFactory> factory(ShortCircuitSettings settings = {}) {
    return std::make_shared<ShortCircuitReaderFactory>(settings, router, clients, clock.fn());
  }

  // A file of `size` bytes in blocks of `block_size`; its block ids.
  std::vector<std::int64_t> put(const std::string& path, const std::string& data,
                                std::int64_t block_size = 1 << 20) {
    // The ids come back in file order, which lets a test match blocks[i] with the data at i *
    // block_size.
    auto info = cluster().put_file(path, data, block_size);
    return {info.block_ids().begin(), info.block_ids().end()};
  }

  // Goes to the worker without a factory, so no cache or size check stands between the test and
  // the grant. The returned grant owns the guard: the caller must keep it alive for as long as the
  // block is to stay locked. The opener itself ends with this call, and the lock must not depend
  // on it.
  Result<LocalBlockGrant> open_direct(std::int64_t block_id, std::int64_t size) {
    auto opener = run_inside_runtime(clients->acquire(cluster().worker_address(0)));
    if (!opener) return opener.error();
    return run_inside_runtime((*opener)->open_local_block(block_id, size, std::nullopt));
  }

  // Asks the cluster for its own view of the lock. A held lock can be checked at once, but a
  // release reaches the worker over a closing stream, so tests wait for that with eventually.
  bool locked(std::int64_t block_id) { return cluster().locked_blocks().count(block_id) > 0; }

  testing::ManualClock clock;
  KorvaneConfig config;
  std::shared_ptr<testing::DirectWorkerClients> clients;
  std::shared_ptr<WorkerRouter> router;
};

TEST_F(ShortCircuitTest, LocalBlockOpenHoldsTheWorkersLockUntilTheGuardGoes) {
  const std::string data = pattern(3000);
  const std::int64_t block = put("/a", data).at(0);
  // Must be on before the open, since the request is parsed from the recorded bytes further down.
  cluster().keep_request_bytes(true);
  log::CaptureScope capture;
  auto grant = open_direct(block, 3000);
  ASSERT_THAT(grant, IsOk());
  EXPECT_EQ(grant->response.block_size(), 3000);
  // Opens the granted path directly from the test process: the worker hands out the block file
  // itself, and its content must equal what was put.
  std::ifstream in(grant->response.path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_TRUE(locked(block));
  auto granted = capture.find(log::Level::kDebug, "OpenLocalBlock granted local path");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].field("path"), grant->response.path());
  EXPECT_EQ(granted[0].spans.at(0).name, "open_local_block");
  // No capability: fields 1 and 3 only.
  auto calls = cluster().records("OpenLocalBlock");
  ASSERT_EQ(calls.size(), 1u);
  pb::block::OpenLocalBlockRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls[0].requests.at(0)));
  EXPECT_FALSE(sent.has_capability());
  EXPECT_EQ(sent.block_id(), block);
  EXPECT_EQ(sent.block_size(), 3000);

  // Released by hand while the grant is still in scope, so the log line can be counted before the
  // destructors run. The message is expected at once; the unlock happens at the worker and needs
  // the wait.
  grant->guard.release();
  EXPECT_EQ(capture
                .find(log::Level::kDebug,
                      "OpenLocalBlockGuard dropped — closing bidi stream, Worker will unlock block")
                .size(),
            1u);
  EXPECT_TRUE(eventually([&] { return !locked(block); }));
}

TEST_F(ShortCircuitTest, LocalBlockOpenFailures) {
  const std::int64_t block = put("/a", pattern(10)).at(0);
  // Where a fault is set it answers in place of the worker, so block 7 need not exist in those
  // cases. Block 999 has no fault, and its error comes from the worker's own lookup.
  struct Case {
    const char* what;
    std::optional<fake::Fault> fault;
    std::int64_t block;
    std::string error;  // empty: success without path and size
  } cases[] = {
      {"unknown block", std::nullopt, 999, "not found: Block 999 not found"},
      {"refused", open_fault(fake::Fault::Action::kStatus, 7, "no"), block,
       "permission denied: no"},
      {"ends without a message", open_fault(fake::Fault::Action::kOkNoMessage), 7,
       "block IO error: OpenLocalBlock stream for block_id=7 closed before any response"},
      {"empty response", open_fault(fake::Fault::Action::kRawResponse), 7, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) cluster().add_fault(*c.fault);
    auto grant = open_direct(c.block, 10);
    if (c.error.empty()) {
      ASSERT_THAT(grant, IsOk());
      EXPECT_FALSE(grant->response.has_path());
      EXPECT_FALSE(grant->response.has_block_size());
    } else {
      ASSERT_FALSE(grant.ok());
      EXPECT_EQ(grant.error().to_string(), c.error);
    }
    // Clears the fault before the next case, which would otherwise be answered by a leftover.
    cluster().clear_faults();
  }
  // Checked without waiting: no case may leave a lock behind, not even the refused open of a block
  // that exists.
  EXPECT_TRUE(cluster().locked_blocks().empty());
}

// Needs no cluster: the reader gets plain files and an empty guard. The counters are shared by the
// whole process, so each check compares with a value taken beforehand instead of an absolute
// number.
TEST(LocalBlockReader, OpenChecksAndReadBounds) {
  // The process id keeps test runs that share the temporary directory apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("sc_reader_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned and a reader maps it.
  auto file = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  const std::string data = pattern(2048);
  const std::string big = file("big", data), small = file("small", pattern(1000)),
                    empty = file("empty", "");

  const auto opens = counter(metric::kShortCircuitOpenSuccess);
  const auto mmap_fails = counter(metric::kShortCircuitMmapFail);
  const auto file_fails = counter(metric::kShortCircuitFileOpenFail);
  log::CaptureScope capture;

  // A file shorter than the block must be refused at open. With 1024 claimed and 1000 present,
  // reads at offsets 1000 to 1023 would pass the bounds check yet lie past the end of the file.
  auto mismatch = LocalBlockReader::open(1, small, 1024, ShortCircuitAdvise::Random, false, {});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().to_string(),
            "short-circuit: logical block size 1024 exceeds mapped file size 1000");
  EXPECT_EQ(counter(metric::kShortCircuitMmapFail), mmap_fails + 1);
  auto warn = capture.find(log::Level::kWarn,
                           "short-circuit: logical block size exceeds mmap length, falling back "
                           "to gRPC (metadata/block drift?)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("mapped"), "1000");

  // A failed open has its own counter, apart from the mmap one that the size mismatch raised.
  auto missing =
      LocalBlockReader::open(1, (dir / "nope").string(), 0, ShortCircuitAdvise::Default, false, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "short-circuit: open local block file failed: No such file or directory (os error 2)");
  EXPECT_EQ(counter(metric::kShortCircuitFileOpenFail), file_fails + 1);
  // A path with a NUL byte names no file: cut at the NUL it would name
  // another one (here `big`), whose bytes would be served as the block's.
  auto cut = LocalBlockReader::open(1, big + std::string("\0.other", 7), 1024,
                                    ShortCircuitAdvise::Default, false, {});
  // The explicit length 7 keeps the NUL in the string. Without it the path would be plain `big`,
  // which exists and is long enough, and this open would succeed.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(),
            "short-circuit: open local block file failed: Invalid argument (os error 22)");
  EXPECT_EQ(counter(metric::kShortCircuitFileOpenFail), file_fails + 2);

  // The file may be longer than the block: 2048 bytes are mapped, but the logical length of 1024
  // is what limits reads.
  auto reader = LocalBlockReader::open(1, big, 1024, ShortCircuitAdvise::Sequential, true, {});
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(counter(metric::kShortCircuitOpenSuccess), opens + 1);
  EXPECT_EQ((*reader)->length(), 1024u);
  EXPECT_EQ((*reader)->mapped_length(), 2048u);

  const auto calls = counter(metric::kShortCircuitReadCalls);
  const auto bytes = counter(metric::kShortCircuitReadBytes);
  // Ends exactly at the limit, 1000 + 24 = 1024. The empty read at offset 1024 below is also in
  // range and counts as a call, so the three reads add 3 calls and 24 + 100 + 0 = 124 bytes.
  EXPECT_EQ(to_string(*(*reader)->read_slice(1000, 24)), data.substr(1000, 24));
  EXPECT_EQ((*reader)->read_bytes(10, 100)->to_string(), data.substr(10, 100));
  EXPECT_TRUE((*reader)->read_bytes(1024, 0)->empty());
  EXPECT_EQ(counter(metric::kShortCircuitReadCalls), calls + 3);
  EXPECT_EQ(counter(metric::kShortCircuitReadBytes), bytes + 124);
  // The first two rows lie inside the 2048 mapped bytes and still fail, because the logical length
  // decides. The third would wrap: 8 + (2^64 - 5) is 3 in 64 bits, so a check that simply adds
  // offset and length would let it through.
  struct Bad {
    std::uint64_t offset, length;
    std::string text;
  } bad[] = {
      {1024, 1, "short-circuit: out of range (off=1024, len=1, file_size=1024)"},
      {1025, 0, "short-circuit: out of range (off=1025, len=0, file_size=1024)"},
      {8, UINT64_MAX - 4,
       "short-circuit: out of range (off=8, len=18446744073709551611, file_size=1024)"},
  };
  for (const Bad& b : bad) {
    auto r = (*reader)->read_bytes(b.offset, b.length);
    ASSERT_THAT(r, ErrorIs(ShortCircuitError::Kind::OutOfRange));
    EXPECT_EQ(r.error().to_string(), b.text);
    EXPECT_EQ((*reader)->read_slice(b.offset, b.length).error().to_string(), b.text);
  }
  EXPECT_EQ(counter(metric::kShortCircuitReadCalls), calls + 3);  // failed reads count nothing

  // mmap refuses a length of zero, so an empty block file needs separate handling to open at all.
  // Its one valid read is the empty one at offset 0.
  auto none = LocalBlockReader::open(2, empty, 0, ShortCircuitAdvise::Random, false, {});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE((*none)->read_slice(0, 0).ok());
  EXPECT_FALSE((*none)->read_slice(0, 1).ok());

  // The gauge counts live readers and never goes below 0.
  const auto active = gauge(metric::kShortCircuitActiveReaders);
  metrics_gauge(metric::kShortCircuitActiveReaders)->store(0);
  reader = LocalBlockReader::open(1, big, 0, ShortCircuitAdvise::Default, false, {});
  metrics_gauge(metric::kShortCircuitActiveReaders)->store(0);
  reader = mismatch;  // drops the reader
  none = mismatch;
  EXPECT_EQ(gauge(metric::kShortCircuitActiveReaders), 0);
  metrics_gauge(metric::kShortCircuitActiveReaders)->store(active);
  std::filesystem::remove_all(dir);
}

// A pipe in place of the block file (made there after the worker granted
// the path): the open fails at once rather than waiting, on a runtime
// thread, for a writer that may never come.
TEST(LocalBlockReader, APipeAtTheBlockPathFailsWithoutWaiting) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sc_pipe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "block").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);

  // Opening a pipe for reading normally blocks until a writer appears, so the open runs on a
  // thread of its own and the test can time it.
  auto opening = std::async(std::launch::async, [&] {
    return LocalBlockReader::open(1, path, 1024, ShortCircuitAdvise::Default, false, {});
  });
  if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Records the failure without returning. The future from std::async waits for its thread on
    // destruction, so leaving here with the open still blocked would hang the test.
    ADD_FAILURE() << "the open waits for a writer of the pipe";
    // A writer that comes and goes lets the waiting open end.
    os::Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  // The open of the pipe itself succeeds. It is the size check that refuses it, since a pipe
  // reports a size of 0 and the block claims 1024.
  auto opened = get_within(opening);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(),
            "short-circuit: logical block size 1024 exceeds mapped file size 0");
  std::filesystem::remove_all(dir);
}

TEST_F(ShortCircuitTest, FactoryReadsLocalBlocksThroughCachedMappings) {
  // 2500 KiB is 2560000 bytes: two full blocks of 1048576 and a last one of 462848.
  const std::string data = pattern(2500 * 1024, 3);
  const auto blocks = put("/f", data);
  ASSERT_EQ(blocks.size(), 3u);
  auto sc = factory();
  const auto hits = counter(metric::kShortCircuitCacheHits);
  const auto evictions = counter(metric::kShortCircuitCacheEvictions);

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The last block must be asked for with its real length. A full 1 MiB would exceed its file
    // and fail as a size mismatch.
    const std::int64_t length = i < 2 ? 1 << 20 : 2500 * 1024 - (2 << 20);
    ASSERT_TRUE(run_inside_runtime(sc->should_short_circuit(blocks[i], length)));
    auto reader = run_inside_runtime(sc->open_reader(blocks[i], length));
    ASSERT_THAT(reader, IsOk());
    EXPECT_EQ((*reader)->read_bytes(0, length)->to_string(),
              data.substr(i << 20, static_cast<std::size_t>(length)));
    EXPECT_TRUE(locked(blocks[i]));  // while cached
  }
  // The first block is still cached, so this is a hit and the worker sees no fourth call.
  auto again = run_inside_runtime(sc->open_reader(blocks[0], 1 << 20));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(counter(metric::kShortCircuitCacheHits), hits + 1);
  EXPECT_EQ(cluster().records("OpenLocalBlock").size(), 3u);

  // Found at its time-to-live: evicted and opened anew.
  clock.advance(std::chrono::seconds(30));
  // An entry whose age equals the time-to-live already counts as expired. The other two entries
  // are just as old, yet one eviction is counted: expiry is noticed when a block is looked up, not
  // by a sweep.
  auto reopened = run_inside_runtime(sc->open_reader(blocks[1], 1 << 20));
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ(counter(metric::kShortCircuitCacheEvictions), evictions + 1);
  EXPECT_EQ(cluster().records("OpenLocalBlock").size(), 4u);

  // Invalidation: the next open maps anew; the reader handed out still reads.
  run_inside_runtime(sc->invalidate(blocks[0]));
  EXPECT_EQ((*again)->read_bytes(5, 5)->to_string(), data.substr(5, 5));
  ASSERT_THAT(run_inside_runtime(sc->open_reader(blocks[0], 1 << 20)), IsOk());
  EXPECT_EQ(cluster().records("OpenLocalBlock").size(), 5u);
}

TEST_F(ShortCircuitTest, ASliceOutlivingItsReaderKeepsTheBlockLocked) {
  const std::string data = pattern(5000, 9);
  const std::int64_t block = put("/s", data).at(0);
  auto sc = factory();
  // Declared outside the scope below so that it outlives the reader it is cut from.
  rpc::SliceBytes slice;
  {
    auto reader = run_inside_runtime(sc->open_reader(block, 5000));
    ASSERT_THAT(reader, IsOk());
    slice = *(*reader)->read_bytes(100, 4000);
    // Drops the cache's reference. When the scope closes the caller's goes too, and the slice is
    // then the last thing that holds the mapping and the lock.
    run_inside_runtime(sc->invalidate(block));
  }  // the last reader goes
  EXPECT_TRUE(locked(block));
  EXPECT_EQ(slice.to_string(), data.substr(100, 4000));
  // A copy shares ownership with the original. Clearing the original must change nothing, and the
  // block is unlocked when the copy, the last holder, is cleared.
  rpc::SliceBytes copy = slice;
  slice = rpc::SliceBytes();
  EXPECT_TRUE(locked(block));
  copy = rpc::SliceBytes();
  EXPECT_TRUE(eventually([&] { return !locked(block); }));
}

TEST_F(ShortCircuitTest, FailuresAreRememberedPerBlockForTheNegativeTtl) {
  const std::int64_t good = put("/g", pattern(100)).at(0);
  auto sc = factory();
  const auto open_fails = counter(metric::kShortCircuitOpenLocalFail);
  const auto neg_hits = counter(metric::kShortCircuitNegCacheHits);
  const std::int64_t missing = 424242;
  // The decision does not establish that the block exists: an unknown id is accepted until an open
  // of it has failed.
  ASSERT_TRUE(run_inside_runtime(sc->should_short_circuit(missing, 10)));
  auto failed = run_inside_runtime(sc->open_reader(missing, 10));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            "short-circuit: OpenLocalBlock failed: not found: Block 424242 not found");
  EXPECT_EQ(counter(metric::kShortCircuitOpenLocalFail), open_fails + 1);
  // The failed open is remembered under its block id, so the same question now gets the opposite
  // answer and counts as a negative hit. The next check shows that another block is unaffected.
  EXPECT_FALSE(run_inside_runtime(sc->should_short_circuit(missing, 10)));
  EXPECT_EQ(counter(metric::kShortCircuitNegCacheHits), neg_hits + 1);
  EXPECT_TRUE(run_inside_runtime(sc->should_short_circuit(good, 10)));

  // A response without a path: counted, remembered.
  cluster().add_fault(open_fault(fake::Fault::Action::kRawResponse));
  auto no_path = run_inside_runtime(sc->open_reader(good, 100));
  // Here the call to the worker succeeds and the factory rejects the response, which is why the
  // message differs from that of a failed call. It is still counted and remembered in the same
  // way.
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error().to_string(), "short-circuit: OpenLocalBlock response had no path");
  EXPECT_EQ(counter(metric::kShortCircuitOpenLocalFail), open_fails + 2);
  EXPECT_FALSE(run_inside_runtime(sc->should_short_circuit(good, 100)));

  clock.advance(std::chrono::seconds(5));  // exactly the negative time-to-live
  // The clock stood still between the two failures, so they carry the same time and one advance
  // expires both.
  EXPECT_TRUE(run_inside_runtime(sc->should_short_circuit(missing, 10)));
  EXPECT_TRUE(run_inside_runtime(sc->should_short_circuit(good, 100)));

  // A routing failure is not remembered, and nothing is acquired.
  auto empty_router = testing::make_router(clock);
  // Has a router without workers but shares the clients, so acquires can show how far its open
  // got.
  ShortCircuitReaderFactory unrouted({}, empty_router, clients, clock.fn());
  auto unrouted_open = run_inside_runtime(unrouted.open_reader(good, 100));
  ASSERT_FALSE(unrouted_open.ok());
  EXPECT_EQ(unrouted_open.error().to_string(),
            "short-circuit: OpenLocalBlock failed: no worker available: no workers registered");
  // One acquire each for the opens of `missing` and `good`. The decisions add none, and the
  // unrouted open fails before it reaches the clients.
  EXPECT_EQ(clients->acquires.load(), 2);
}

TEST_F(ShortCircuitTest, LocalityAndMinimumSizeDecide) {
  const std::int64_t block = put("/m", pattern(100)).at(0);
  ShortCircuitSettings settings;
  // The minimum is inclusive: 1048575 is refused and 1048576 accepted. The length passed in is
  // what counts, since the block put above holds just 100 bytes.
  settings.min_block_size = 1048576;
  auto sc = factory(settings);
  EXPECT_FALSE(run_inside_runtime(sc->should_short_circuit(block, 1048575)));
  EXPECT_TRUE(run_inside_runtime(sc->should_short_circuit(block, 1048576)));
  EXPECT_TRUE(run_inside_runtime(factory()->should_short_circuit(block, 0)));

  // A worker on another host: never short-circuited.
  run_inside_runtime(router->update_workers({testing::worker(1, "far.example", 9203)}));
  // The same factory accepted this block and length a moment ago, so the changed worker list alone
  // turns the answer.
  EXPECT_FALSE(run_inside_runtime(sc->should_short_circuit(block, 1048576)));
}

TEST_F(ShortCircuitTest, PermissionDeniedDisablesShortCircuitForTheProcess) {
  const std::int64_t block = put("/p", pattern(100)).at(0);
  const std::int64_t other = put("/q", pattern(100)).at(0);
  // Keep the block locked so that the worker hands out the file as it is.
  auto held = open_direct(block, 100);
  ASSERT_THAT(held, IsOk());
  ASSERT_EQ(::chmod(held->response.path().c_str(), 0), 0);

  auto sc = factory();
  log::CaptureScope capture;
  // Starts with a placeholder error because the result must outlive the scope below, in which it
  // is assigned.
  Result<LocalBlockReader::Ref, ShortCircuitError> denied = ShortCircuitError::not_local();
  {
    // A process with root's privileges ignores file modes and would open the mode 0 file. The
    // scope ends right after the one open that has to be refused.
    testing::NoPermissionBypass no_bypass;
    denied = run_inside_runtime(sc->open_reader(block, 100));
  }
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.error().is_permission_denied()) << denied.error();
  EXPECT_EQ(denied.error().to_string(),
            "short-circuit: open local block file failed: Permission denied (os error 13)");
  EXPECT_TRUE(sc->disabled());
  auto warn = capture.find(log::Level::kWarn,
                           "short-circuit File::open EACCES — disabling SC for this process");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("block_id"), std::to_string(block));
  // Block `other` has never failed, so this refusal comes from the factory being disabled and not
  // from the memory of failed blocks. The open after it works, because open_reader does not stop
  // at the disabled state.
  EXPECT_FALSE(run_inside_runtime(sc->should_short_circuit(other, 100)));
  // Callers that open anyway still can.
  EXPECT_THAT(run_inside_runtime(sc->open_reader(other, 100)), IsOk());
}

// What this process holds of the files under `dir`: mappings and descriptors.
struct Held {
  int mappings = 0;
  int descriptors = 0;
  friend bool operator==(const Held&, const Held&) = default;
};
// Lets gtest print both counts when a comparison fails, in place of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << h.mappings << " mappings, " << h.descriptors << " descriptors";
}
// Reads Linux's /proc entries for this process and counts those whose path contains `dir`, so
// `dir` must be specific enough to match nothing else. A file that has been removed still counts
// while it is held, since its path remains in the entry with a suffix.
Held held_under(const std::string& dir) {
  Held h;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) h.mappings += line.find(dir) != line.npos;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can close between listing and reading its link. The error code overload then
    // yields an empty path, which matches nothing, instead of throwing.
    h.descriptors += std::filesystem::read_symlink(fd.path(), ec).string().find(dir) != dir.npos;
  }
  return h;
}

// Readers leave the cache by eviction, expiry and the factory's end; opens
// fail after the worker's grant. None of them leaves a mapping, a descriptor
// or a lock behind.
TEST_F(ShortCircuitTest, NothingOfABlockFileOutlivesItsReaders) {
  std::vector<std::int64_t> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(put("/l" + std::to_string(i), pattern(3000)).at(0));
  std::string worker_dir;
  {
    // Opened just to learn where the worker keeps its block files. The scope releases the guard
    // before the counting starts.
    auto grant = open_direct(blocks[0], 3000);
    ASSERT_THAT(grant, IsOk());
    worker_dir = std::filesystem::path(grant->response.path()).parent_path().string();
  }
  const auto own_dir =
      std::filesystem::temp_directory_path() / ("sc_held_" + std::to_string(::getpid()));
  std::filesystem::create_directories(own_dir);
  std::ofstream(own_dir / "short", std::ios::binary) << pattern(1000);

  ShortCircuitSettings one;
  // With room for one reader, each open in the loop pushes out the previous block. The reader
  // returned is a temporary that dies with its statement, so the cache is the sole holder when the
  // count is taken.
  one.cache_capacity = 1;
  auto sc = factory(one);
  for (std::int64_t block : blocks) {
    ASSERT_THAT(run_inside_runtime(sc->open_reader(block, 3000)), IsOk());
    // No descriptor is expected beside the mapping: a mapping stays valid after its file
    // descriptor is closed, so the reader has no need to keep one.
    EXPECT_EQ(held_under(worker_dir), (Held{1, 0}));  // the cached one only
  }
  clock.advance(std::chrono::seconds(30));
  // Block 2 is the one still cached and has now expired. It must be replaced, not added to, so the
  // count stays at one mapping.
  ASSERT_THAT(run_inside_runtime(sc->open_reader(blocks[2], 3000)), IsOk());
  EXPECT_EQ(held_under(worker_dir), (Held{1, 0}));

  // The worker grants a file shorter than the block: the open fails.
  pb::block::OpenLocalBlockResponse granted;
  // The short file lies in a directory of its own, so what the failed open holds can be counted
  // apart from the mapping still cached for the worker's directory.
  granted.set_path((own_dir / "short").string());
  granted.set_block_size(3000);
  fake::Fault fault = open_fault(fake::Fault::Action::kRawResponse);
  fault.raw = granted.SerializeAsString();
  cluster().add_fault(fault);
  // Block 0 was evicted in the loop, so this open must ask the worker and meets the fault. 3000
  // bytes are granted and 1000 are there.
  auto mismatch = run_inside_runtime(sc->open_reader(blocks[0], 3000));
  ASSERT_THAT(mismatch, ErrorIs(ShortCircuitError::Kind::SizeMismatch));
  EXPECT_EQ(held_under(own_dir.string()), Held{});

  // Ends the factory and with it the cached reader. The mapping must be gone at once, while the
  // worker's unlock may take a moment.
  sc.reset();
  EXPECT_EQ(held_under(worker_dir), Held{});
  EXPECT_TRUE(eventually([&] { return cluster().locked_blocks().empty(); }));
  std::filesystem::remove_all(own_dir);
}

// A read outside the block is the caller's error; any other failed read
// falls back to gRPC.
TEST(ShortCircuitDecisions, AReadErrorDecidesBetweenFallbackAndFailure) {
  EXPECT_EQ(decision_after_read_error(ShortCircuitError::out_of_range(9, 1, 9)),
            ShortCircuitDecision::SemanticError);
  EXPECT_EQ(decision_after_read_error(ShortCircuitError::mmap(12)),
            ShortCircuitDecision::FallbackRead);
}

// Only a refused open of the block file says that this process may not read
// the workers' files (EACCES or EPERM), and so switches short circuit off.
TEST(ShortCircuitDecisions, PermissionDeniedIsARefusedOpenOfTheBlockFile) {
  // EACCES appears twice with opposite results, so the answer must depend on which step failed as
  // well as on the errno.
  struct Case {
    const char* name;
    ShortCircuitError error;
    bool denied;
  } cases[] = {
      {"open: EACCES", ShortCircuitError::file_open(EACCES), true},
      {"open: EPERM", ShortCircuitError::file_open(EPERM), true},
      {"open: ENOENT", ShortCircuitError::file_open(ENOENT), false},
      {"mmap: EACCES", ShortCircuitError::mmap(EACCES), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.is_permission_denied(), c.denied) << c.name;
  }
}

TEST(ShortCircuitSettings, FromConfig) {
  struct Case {
    // A capacity of 0 is raised to 1, so the cache holds at least one reader; 10 and 100 pass
    // through unchanged.
    std::uint64_t capacity;
    std::size_t readers;
  } cases[] = {{0, 1}, {10, 10}, {100, 100}};
  for (const Case& c : cases) {
    KorvaneConfig config;
    config.short_circuit_cache_capacity = c.capacity;
    // A negative minimum becomes 0, and the upper case "SEQ" is accepted as the sequential advice.
    config.short_circuit_min_block_size = -5;
    config.short_circuit_advise = "SEQ";
    auto s = ShortCircuitSettings::from_config(config);
    EXPECT_EQ(s.cache_capacity, c.readers);
    EXPECT_EQ(s.min_block_size, 0);
    EXPECT_EQ(s.advise, ShortCircuitAdvise::Sequential);
  }
}

}  // namespace
}  // namespace korvane
