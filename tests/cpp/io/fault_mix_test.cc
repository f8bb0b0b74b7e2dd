// Reads and writes under a seeded mix of injected faults: whatever a call
// reports, it must never report success with wrong data. A read that succeeds
// returns exactly the bytes written; a write that succeeds leaves a complete
// file holding exactly its bytes; a write that fails leaves the path absent,
// incomplete, or complete with exactly the bytes it was given; nothing hangs.
//
// KORVANE_FAULT_MIX_SEEDS="first count" and KORVANE_FAULT_MIX_STEPS widen the
// run when hunting; the default is short enough for every build.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "fake_cluster/fixture.h"
#include "fs/base_filesystem.h"
#include "io/file_in_stream.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "read_fixture.h"
#include "testing/support/cluster.h"
#include "testing/support/context.h"
#include "testing/support/run.h"

namespace korvane {
namespace {

using korvane::testing::join_within;

namespace asio = boost::asio;
using Action = fake::Fault::Action;
using testing::run_inside_runtime;

// A block is eight chunks, so files of a few blocks stay small while still crossing both kinds of
// boundary.
constexpr std::int64_t kBlock = 4096;
constexpr std::int64_t kChunk = 512;

// The span points into the string, so the string must outlive the call that uses it; callers keep
// it in a local or in a Job until the call has returned.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// Ends the process when one step outlives its bound: a hang must show as a
// failure with the step that hung, not as a stuck test.
class Watchdog {
 public:
  // The thread starts in the initializer list and reads the other members at once, which is why
  // thread_ is declared last: members are built in declaration order.
  Watchdog()
      : thread_([this] {
          // The lock is held except while wait_for sleeps, and that is when arm, disarm and the
          // destructor get in.
          std::unique_lock lock(mu_);
          while (!stop_) {
            if (armed_ && std::chrono::steady_clock::now() > deadline_) {
              std::cerr << "step did not end within its bound: " << what_ << std::endl;
              // The test thread is the one that is stuck and cannot report a failure itself, so
              // this thread prints the step and ends the process.
              std::abort();
            }
            // arm and disarm do not notify, so the deadline is polled; an overrun is noticed up to
            // about 100 ms late.
            cv_.wait_for(lock, std::chrono::milliseconds(100));
          }
        }) {}
  ~Watchdog() {
    {
      // stop_ changes under the mutex, so the thread cannot check it and then miss the
      // notification. The scope ends before the join because the thread needs the lock again to
      // see the flag and leave.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    join_within(thread_);
  }
  // There is one deadline at a time: arming again replaces both the text and the bound.
  void arm(std::string what, std::chrono::seconds bound) {
    std::lock_guard lock(mu_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + bound;
    armed_ = true;
  }
  void disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool armed_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// Action and call are drawn as a pair, so an action meets only the calls it is listed with;
// kShortAck, for example, comes only with WriteBlock. Each row is equally likely, so the 12
// ReadBlock rows of 39 make that call the most frequent target.
struct FaultChoice {
  const char* method;
  Action action;
};

// Every action the fake cluster offers on the calls a read or write makes,
// except a raw answer: a worker that sends well-formed wrong bytes cannot be
// told from one that sends the right ones.
const FaultChoice kFaults[] = {
    {"ReadBlock", Action::kStatus},
    {"ReadBlock", Action::kOkNoMessage},
    {"ReadBlock", Action::kEndAfterMessages},
    {"ReadBlock", Action::kEndAfterBytes},
    {"ReadBlock", Action::kEmptyFrames},
    {"ReadBlock", Action::kExtraBytes},
    {"ReadBlock", Action::kHang},
    {"ReadBlock", Action::kNoHead},
    {"ReadBlock", Action::kStallReads},
    {"ReadBlock", Action::kStopServer},
    {"ReadBlock", Action::kRestartServer},
    {"ReadBlock", Action::kNone},
    {"WriteBlock", Action::kStatus},
    {"WriteBlock", Action::kOkNoMessage},
    {"WriteBlock", Action::kEndAfterMessages},
    {"WriteBlock", Action::kShortAck},
    {"WriteBlock", Action::kHang},
    {"WriteBlock", Action::kNoHead},
    {"WriteBlock", Action::kStallReads},
    {"WriteBlock", Action::kStopServer},
    {"WriteBlock", Action::kRestartServer},
    {"WriteBlock", Action::kNone},
    {"CreateFile", Action::kStatus},
    {"CreateFile", Action::kHang},
    {"CreateFile", Action::kNone},
    {"CompleteFile", Action::kStatus},
    {"CompleteFile", Action::kHang},
    {"CompleteFile", Action::kNone},
    {"CompleteFile", Action::kOkNoMessage},
    {"GetStatus", Action::kStatus},
    {"GetStatus", Action::kHang},
    {"GetStatus", Action::kOkNoMessage},
    {"Remove", Action::kStatus},
    {"RemoveBlocks", Action::kStatus},
    {"ScheduleAsyncPersistence", Action::kStatus},
    {"Authenticate", Action::kStatus},
    {"OpenLocalBlock", Action::kStatus},
    {"OpenLocalBlock", Action::kHang},
    {"OpenLocalBlock", Action::kOkNoMessage},
};

const int kCodes[] = {14 /*UNAVAILABLE*/, 4 /*DEADLINE_EXCEEDED*/, 16 /*UNAUTHENTICATED*/,
                      5 /*NOT_FOUND*/,    13 /*INTERNAL*/,         10 /*ABORTED*/};

// The sizes sit on and beside chunk and block edges. For example 3 * kBlock + 7 = 12295 needs a
// fourth block of 7 bytes, and 2 * kBlock + kChunk + 3 = 8707 ends in one full chunk and 3 bytes.
const std::int64_t kSizes[] = {0,
                               1,
                               kChunk - 1,
                               kChunk,
                               kChunk + 1,
                               kBlock - 1,
                               kBlock,
                               kBlock + 1,
                               2 * kBlock,
                               3 * kBlock + 7,
                               2 * kBlock + kChunk + 3};

// Two workers that require authentication, so that sessions can expire.
class FaultMix : public testing::TwoWorkerReadTest<fake::FakeClusterTest> {
 protected:
  // Seeds take turns: plain gRPC reads, reads through the page cache (odd
  // page size, stored in the background or awaited), short-circuit reads.
  KorvaneConfig config(std::uint64_t seed) {
    KorvaneConfig c = testing::config_for(cluster());
    // Seed 1 gives the page cache, seed 2 short circuit and seed 3 plain gRPC, so three
    // consecutive seeds cover all three kinds.
    if (seed % 3 == 1) {
      c.cache_enabled = true;
      // 1000 neither divides the chunk or block size nor is a multiple of them, so page edges fall
      // inside chunks and blocks.
      c.cache_page_size = 1000;
      // Each seed has its own directory, so pages stored by one seed cannot answer the reads of
      // another. It lies under dir_, which TearDown removes.
      c.cache_dirs = {(dir_ / ("cache" + std::to_string(seed))).string()};
      // Cached seeds are 1, 4, 7 and so on: the even ones, such as 4, store in the background, the
      // odd ones, such as 1, wait for the store.
      c.cache_async_write_enabled = seed % 2 == 0;
      c.cache_uring_enabled = false;
    } else if (seed % 3 == 2) {
      c.short_circuit_enabled = true;
    }
    c.metrics_enabled = false;
    c.block_size = kBlock;
    c.chunk_size = kChunk;
    c.worker_pool_size = 1;
    c.connect_timeout = std::chrono::milliseconds(1000);
    // Injected delays run from 100 to 899 ms, so they fall on both sides of this limit and of the
    // stall limit below. Raising the limits past 899 ms would turn such delays into merely slow
    // calls.
    c.request_timeout = std::chrono::milliseconds(600);
    c.read_stall_timeout = std::chrono::milliseconds(300);
    c.auth_timeout = std::chrono::milliseconds(1000);
    return c;
  }

  void SetUp() override {
    fake::FakeClusterTest::SetUp();
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane_fault_mix_" + std::to_string(::getpid()));
  }
  void TearDown() override {
    fake::FakeClusterTest::TearDown();
    std::error_code ignored;
    // The error_code form does not throw, and a directory that was never made, as for seeds
    // without a cache, simply counts as nothing to remove.
    std::filesystem::remove_all(dir_, ignored);
  }

  // One seeded run; returns the first broken rule, empty when none.
  std::string run_seed(std::uint64_t seed, int steps);

  std::filesystem::path dir_;
};

// What the test believes the cluster holds. Paths enter `complete` only after a check against the
// cluster, never on a call's word alone. The map is ordered, so the same draw picks the same file
// when a seed is repeated. `next` numbers the new paths of all operations, so a fresh name is not
// used twice within a seed.
struct Model {
  std::map<std::string, std::string> complete;  // path -> bytes of a complete file
  std::vector<std::string> free;                // deleted paths, to be written again
  int next = 0;
};

// Each step draws an operation, injects faults, runs the call, settles the cluster and compares
// its state with the model. All draws come from one generator, so adding, removing or reordering a
// draw changes everything after it for every seed. Outcomes decide what the model holds and so
// steer later draws: a seed repeats exactly only while its calls end the same way.
std::string FaultMix::run_seed(std::uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  // Gives 0 to n - 1. n must not be 0, so callers add something to a size that can be 0, or test
  // for an empty container first.
  auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
  auto ctx = testing::connect_with(config(seed));
  if (!ctx) return "connect failed";
  auto fs = BaseFileSystem::make(ctx);
  Watchdog watchdog;
  Model model;
  std::ostringstream log;

  auto random_data = [&](std::int64_t n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    // With random content, a block or chunk that is shifted, swapped or repeated shows up in a
    // plain comparison.
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  // Adds zero, one or two faults on top of those already set; only settle removes them.
  auto inject = [&] {
    const int faults = static_cast<int>(pick(3));
    for (int i = 0; i < faults; ++i) {
      const FaultChoice& choice = kFaults[pick(std::size(kFaults))];
      fake::Fault f;
      f.method = choice.method;
      f.action = choice.action;
      f.message = "injected";
      f.skip = static_cast<std::int64_t>(pick(4));
      f.count = 1 + static_cast<std::int64_t>(pick(2));
      f.code = kCodes[pick(std::size(kCodes))];
      f.after_messages = static_cast<std::int64_t>(pick(3));
      f.after_requests = static_cast<std::int64_t>(pick(4));
      // 1 to 1024 bytes, up to two chunks, so a fault counted in bytes can strike inside the first
      // chunk, on its edge or in the second.
      f.bytes = 1 + static_cast<std::int64_t>(pick(kChunk * 2));
      f.head = pick(2) == 0;
      f.restart_delay_ms = static_cast<std::int64_t>(pick(100));
      f.applied = pick(2) == 0;
      // A kNone fault without a delay would change nothing, so it always gets one. The other
      // actions get one in about one case of eight.
      if (choice.action == Action::kNone || pick(8) == 0) f.delay_ms = 100 + pick(800);
      if (pick(3) == 0) f.server = "worker" + std::to_string(pick(2));
      log << "  fault " << f.method << " " << fake::fault_action_name(f.action)
          << " skip=" << f.skip << " count=" << f.count << " code=" << f.code
          << " after_messages=" << f.after_messages << " after_requests=" << f.after_requests
          << " bytes=" << f.bytes << " head=" << f.head << " applied=" << f.applied
          << " delay=" << f.delay_ms << " server=" << f.server << "\n";
      cluster().add_fault(f);
    }
    // Drawn at every injection, even when no fault was chosen, so expired sessions are also met on
    // their own.
    if (pick(10) == 0) {
      log << "  expire sessions\n";
      cluster().expire_sessions();
    }
  };
  // Runs after the operation and before its result is judged. Faults not used up would otherwise
  // strike the next step, and workers stopped by a fault would stay down for the rest of the seed.
  auto settle = [&] {
    cluster().clear_faults();
    for (int w = 0; w < cluster().worker_count(); ++w) {
      const std::string name = "worker" + std::to_string(w);
      if (!cluster().running(name)) cluster().start(name);
    }
  };
  // One time in eight, or while the model is empty, the path is one that no operation writes, so a
  // read that succeeds on it is a broken rule.
  auto some_path = [&]() -> std::string {
    if (model.complete.empty() || pick(8) == 0)
      return "/s" + std::to_string(seed) + "/missing" + std::to_string(pick(3));
    auto it = model.complete.begin();
    std::advance(it, static_cast<long>(pick(model.complete.size())));
    return it->first;
  };
  // What a failed write may leave: nothing, an incomplete file, or a
  // complete one with exactly the new bytes.
  auto check_failed_write = [&](const std::string& path, const std::string& data) -> std::string {
    auto status = cluster().status(path);
    if (!status) return {};
    // An absent or incomplete file passes and stays out of the model, so later steps neither read
    // it nor treat its path as taken.
    if (!status->completed()) return {};
    auto stored = cluster().read_file(path);
    if (!stored || *stored != data)
      return "failed write left a complete file with other bytes at " + path + " (" +
             std::to_string(stored ? stored->size() : 0) + " of " + std::to_string(data.size()) +
             " bytes)";
    // The write took effect although the call reported an error, for instance when only the reply
    // was lost. From here on the file counts like any other: reads must return its bytes and
    // writes over it must fail.
    model.complete[path] = data;
    return {};
  };
  auto check_written = [&](const std::string& path, const std::string& data) -> std::string {
    auto status = cluster().status(path);
    if (!status || !status->completed()) return "successful write left no complete file at " + path;
    auto stored = cluster().read_file(path);
    // The length in the status is compared as well as the bytes, since a reader relies on it to
    // know where the file ends.
    if (!stored || *stored != data || status->length() != static_cast<std::int64_t>(data.size()))
      return "successful write stored other bytes at " + path;
    model.complete[path] = data;
    return {};
  };
  // Judges one read against the model. A failed read passes whatever its error, because faults may
  // break any call; only a success carries a promise.
  auto expect_read = [&](const std::string& what, const std::string& path, std::int64_t offset,
                         bool ok, std::string_view got, std::int64_t length) -> std::string {
    if (!ok) return {};
    auto it = model.complete.find(path);
    if (it == model.complete.end()) return what + " succeeded on a missing path " + path;
    const std::string& all = it->second;
    const std::int64_t size = static_cast<std::int64_t>(all.size());
    // Clamping the offset first keeps substr from throwing and n from going negative. In a file of
    // 4097 bytes, offset 4090 with length 100 expects 7 bytes, and offset 5000 expects none.
    const std::int64_t from = std::min(offset, size);
    const std::int64_t n = std::min(length, size - from);
    if (got != std::string_view(all).substr(from, n))
      return what + " returned other bytes on " + path + " at " + std::to_string(offset) + "+" +
             std::to_string(length) + " (" + std::to_string(got.size()) + " bytes)";
    return {};
  };

  for (int step = 0; step < steps; ++step) {
    // The log starts anew, so a report holds only the calls and faults of the step that failed.
    log.str("");
    const int op = static_cast<int>(pick(10));
    inject();
    std::string broken;
    std::ostringstream what;
    what << "seed " << seed << " step " << step << " op " << op;
    // Well above the configured timeouts of at most one second, so retries and slow answers fit
    // within it and only a real hang reaches it.
    watchdog.arm(what.str(), std::chrono::seconds(30));
    switch (op) {
      case 0:
      case 1: {  // write_file, sometimes onto an existing path
        std::string path = "/s" + std::to_string(seed) + "/f" + std::to_string(model.next++);
        if (!model.free.empty() && pick(2) == 0) {
          path = model.free.back();
          model.free.pop_back();
        }
        // Only op 1 may aim at an existing file, one time in three; op 0 always writes to a path
        // the model does not hold.
        if (op == 1 && !model.complete.empty() && pick(3) == 0) {
          auto it = model.complete.begin();
          std::advance(it, static_cast<long>(pick(model.complete.size())));
          path = it->first;
        }
        const std::string data = random_data(kSizes[pick(std::size(kSizes))]);
        pb::file::CreateFilePOptions o;
        o.set_write_type(static_cast<int>(1 + pick(5)));
        const bool existed = model.complete.count(path) != 0;
        // Copied before the call, to show afterwards that a refused write left the old bytes
        // alone.
        const std::string before = existed ? model.complete[path] : std::string();
        auto r = run_inside_runtime(KorvaneFileWriter::write_file(ctx, path, bytes_of(data), o));
        log << "  write_file " << path << " " << data.size() << " wt=" << o.write_type() << " -> "
            << (r.ok() ? "ok" : r.error().to_string()) << "\n";
        settle();
        // Writing over an existing file must fail and change nothing; a file that has vanished
        // also differs from `before`. The model already holds the right bytes, so it is not
        // touched.
        if (existed) {
          if (r.ok()) {
            broken = "write_file succeeded over an existing file " + path;
          } else if (cluster().read_file(path) != before) {
            broken = "failed write_file changed the existing file " + path;
          }
        } else {
          broken = r.ok() ? check_written(path, data) : check_failed_write(path, data);
        }
        break;
      }
      case 2: {  // create + odd writes + close or cancel
        const std::string path = "/s" + std::to_string(seed) + "/w" + std::to_string(model.next++);
        const std::string data = random_data(kSizes[pick(std::size(kSizes))]);
        pb::file::CreateFilePOptions o;
        o.set_write_type(static_cast<int>(1 + pick(5)));
        const bool cancel = pick(6) == 0;
        // The coroutine reads its captures through this temporary lambda, which lives until the
        // end of the full expression. That is long enough because run_inside_runtime returns only
        // with the finished result.
        auto r = run_inside_runtime([&]() -> asio::awaitable<Result<void>> {
          auto w = co_await KorvaneFileWriter::create(ctx, path, o);
          if (!w) co_return std::move(w).error();
          std::size_t at = 0;
          while (at < data.size()) {
            // Pieces of 1 to 1536 bytes, cut to what is left, start and end at odd places in the
            // chunks. An empty file skips the loop and goes straight from create to close or
            // cancel.
            std::size_t n = std::min<std::size_t>(data.size() - at, pick(3 * kChunk) + 1);
            // An empty write must be harmless. It leaves `at` where it was, and the next round
            // draws a new size, so the loop still ends.
            if (pick(10) == 0) n = 0;
            auto wr = co_await (*w)->write(bytes_of(data).subspan(at, n));
            if (!wr) {
              co_await (*w)->cancel();
              co_return std::move(wr).error();
            }
            at += n;
          }
          if (cancel) {
            co_await (*w)->cancel();
            // Reported as an error so that the path is judged as a failed write, which may leave
            // nothing or an incomplete file.
            co_return SdkError::internal("cancelled by the test");
          }
          co_return co_await (*w)->close();
        }());
        log << "  writer " << path << " " << data.size() << " wt=" << o.write_type()
            << (cancel ? " cancel" : "") << " -> " << (r.ok() ? "ok" : r.error().to_string())
            << "\n";
        settle();
        broken = r.ok() ? check_written(path, data) : check_failed_write(path, data);
        break;
      }
      case 3: {  // read_file
        const std::string path = some_path();
        auto r = run_inside_runtime(KorvaneFileReader::read_file_with_context(ctx, path));
        log << "  read_file " << path << " -> " << (r.ok() ? "ok" : r.error().to_string()) << "\n";
        settle();
        // The huge length stands for the whole file; expect_read cuts it to the size in the model.
        broken = expect_read("read_file", path, 0, r.ok(), r.ok() ? r->view() : "", INT64_MAX / 2);
        break;
      }
      case 4: {  // read_range at odd offsets
        const std::string path = some_path();
        // The count comes first because operator[] would insert an empty entry, and the missing
        // path would then pass for a complete file.
        const std::int64_t size =
            model.complete.count(path) ? static_cast<std::int64_t>(model.complete[path].size()) : 0;
        // The offset may lie up to 1023 bytes past the end, and the length on the next line may
        // reach beyond it too, so empty and shortened results are covered. Both bounds stay above
        // 0 for an empty file.
        const std::int64_t offset = static_cast<std::int64_t>(pick(size + 2 * kChunk));
        const std::int64_t length = static_cast<std::int64_t>(pick(size + kBlock));
        auto r = run_inside_runtime(
            KorvaneFileReader::read_range_with_context(ctx, path, offset, length));
        log << "  read_range " << path << " " << offset << "+" << length << " -> "
            << (r.ok() ? "ok" : r.error().to_string()) << "\n";
        settle();
        broken = expect_read("read_range", path, offset, r.ok(), r.ok() ? r->view() : "", length);
        break;
      }
      case 5:
      case 6: {  // open, then seeks, sequential reads and positioned reads
        const std::string path = some_path();
        auto stream = run_inside_runtime(KorvaneFileInStream::open(ctx, path));
        log << "  open " << path << " -> " << (stream.ok() ? "ok" : stream.error().to_string())
            << "\n";
        if (stream.ok() && !model.complete.count(path)) broken = "open succeeded on " + path;
        // This break skips the settle at the end of the case, so it is done here.
        if (!stream.ok() || !broken.empty()) {
          settle();
          break;
        }
        const std::string& all = model.complete[path];
        const std::int64_t size = static_cast<std::int64_t>(all.size());
        // The test's own idea of where the stream stands, moved only by seeks and sequential
        // reads.
        std::int64_t position = 0;
        for (int k = 0; k < 10 && broken.empty(); ++k) {
          // The first round meets the faults set before the open. Later ones may add more while
          // the stream is in use, and none are cleared until the loop ends.
          if (k > 0 && pick(2) == 0) inject();
          const int kind = static_cast<int>(pick(3));
          if (kind == 0) {
            const std::int64_t target = static_cast<std::int64_t>(pick(size + kChunk + 1));
            auto s = run_inside_runtime((*stream)->seek(target));
            log << "  seek " << target << " -> "
                << (s.ok() ? std::to_string(*s) : s.error().to_string()) << "\n";
            if (!s.ok()) {
              // Callers may go on after a failure: the stream says where it
              // stands, and what it reads next must be the bytes there.
              position = (*stream)->logical_position();
              continue;
            }
            // A target past the end must land on the end: in a file of 4097 bytes, a seek to 4500
            // returns 4097.
            if (*s != std::min(target, size)) {
              broken = "seek landed elsewhere";
              break;
            }
            position = *s;
          } else if (kind == 1) {
            std::vector<std::byte> buf(pick(2 * kBlock) + 1);
            auto n = run_inside_runtime((*stream)->read(buf));
            log << "  read " << buf.size() << " at " << position << " -> "
                << (n.ok() ? std::to_string(*n) : n.error().to_string()) << "\n";
            if (!n.ok()) {
              position = (*stream)->logical_position();
              continue;
            }
            const std::string_view got(reinterpret_cast<const char*>(buf.data()), *n);
            // A short read is fine, but 0 is allowed only at the end, since the buffer holds at
            // least one byte. A count beyond the end fails too: substr then yields fewer than *n
            // bytes and the lengths differ.
            if ((*n == 0 && position < size) ||
                got != std::string_view(all).substr(std::min(position, size), *n)) {
              broken = "sequential read returned other bytes at " + std::to_string(position);
              break;
            }
            position += static_cast<std::int64_t>(*n);
          } else {
            // A positioned read must not move the stream, so `position` stays as it is and a later
            // sequential read would expose a shift.
            const std::int64_t offset = static_cast<std::int64_t>(pick(size + 1));
            const std::uint64_t length = pick(2 * kBlock + 2);
            auto r = run_inside_runtime((*stream)->read_at(offset, length));
            log << "  read_at " << offset << "+" << length << " -> "
                << (r.ok() ? std::to_string(r->size()) : r.error().to_string()) << "\n";
            if (!r.ok()) continue;
            broken = expect_read("read_at", path, offset, true, r->view(),
                                 static_cast<std::int64_t>(length));
          }
        }
        // Destroyed before settle, so that closing the stream also happens under the injected
        // faults.
        stream->reset();
        settle();
        break;
      }
      case 8: {  // reads and writes at once, sharing the pooled clients
        // Everything a thread needs is drawn beforehand, because the generator and the model have
        // no lock. Each thread then touches only its own Job, besides the shared context.
        struct Job {
          bool write = false;
          std::string path;
          std::string data;
          std::int64_t offset = 0, length = 0;
          bool ok = false;
          std::string got, error;
        };
        std::vector<Job> jobs(2 + pick(3));
        for (Job& j : jobs) {
          j.write = pick(2) == 0;
          if (j.write) {
            // Writes get fresh paths and reads use files from earlier steps, so no job depends on
            // the order in which the threads run.
            j.path = "/s" + std::to_string(seed) + "/c" + std::to_string(model.next++);
            j.data = random_data(kSizes[pick(std::size(kSizes))]);
          } else {
            j.path = some_path();
            const std::int64_t size = model.complete.count(j.path)
                                          ? static_cast<std::int64_t>(model.complete[j.path].size())
                                          : 0;
            j.offset = static_cast<std::int64_t>(pick(size + 1));
            j.length = static_cast<std::int64_t>(pick(size + kBlock));
          }
        }
        std::vector<std::thread> threads;
        for (Job& j : jobs) {
          // `j` refers to the vector's element, not to a loop copy; the vector must not grow while
          // the threads run.
          threads.emplace_back([&ctx, &j] {
            if (j.write) {
              auto r =
                  run_inside_runtime(KorvaneFileWriter::write_file(ctx, j.path, bytes_of(j.data)));
              j.ok = r.ok();
              if (!r.ok()) j.error = r.error().to_string();
            } else {
              auto r = run_inside_runtime(
                  KorvaneFileReader::read_range_with_context(ctx, j.path, j.offset, j.length));
              j.ok = r.ok();
              if (r.ok())
                j.got = std::string(r->view());
              else
                j.error = r.error().to_string();
            }
          });
        }
        // All threads end before settle and before the results are read, so no call is still
        // running when the checks look at the cluster.
        for (std::thread& t : threads) join_within(t);
        settle();
        for (Job& j : jobs) {
          log << "  together " << (j.write ? "write " : "read ") << j.path << " " << j.offset << "+"
              << (j.write ? j.data.size() : j.length) << " -> " << (j.ok ? "ok" : j.error) << "\n";
          // After the first broken rule the remaining jobs are still logged, but the first message
          // is kept.
          if (!broken.empty()) continue;
          if (j.write)
            broken = j.ok ? check_written(j.path, j.data) : check_failed_write(j.path, j.data);
          else
            broken = expect_read("read_range", j.path, j.offset, j.ok, j.got, j.length);
        }
        break;
      }
      case 9: {  // a write_file cancelled once the cluster has seen some of its calls
        static const char* const kMarks[] = {"CreateFile", "WriteBlock", "CompleteFile"};
        const std::string mark = kMarks[pick(std::size(kMarks))];
        const std::size_t after = 1 + pick(3);
        const std::string path = "/s" + std::to_string(seed) + "/x" + std::to_string(model.next++);
        const std::string data = random_data(kSizes[pick(std::size(kSizes))]);
        const auto seen = cluster().records(mark);
        // The last sequence number seen so far goes into the filter, so calls of earlier steps do
        // not count towards `after`.
        fake::RecordFilter filter{mark, "", seen.empty() ? 0 : seen.back().seq};
        std::string outcome = "cancelled";
        try {
          // A small file may never cause `after` calls of this kind, so the wait gives up after
          // 500 ms and the cancellation comes anyway. The write may also finish first, and then
          // its own result is judged.
          auto r = testing::run_cancelled(
              KorvaneFileWriter::write_file(ctx, path, bytes_of(data)),
              [&] { cluster().wait_done(filter, after, std::chrono::milliseconds(500)); });
          outcome = r.ok() ? "ok" : r.error().to_string();
        } catch (const boost::system::system_error&) {
        }
        log << "  cancelled write_file " << path << " " << data.size() << " after " << after << " "
            << mark << " -> " << outcome << "\n";
        settle();
        // A cancellation surfaces as the exception caught above and leaves `outcome` at
        // "cancelled", so it is held to the rules of a failed write. Only "ok" demands a complete
        // file.
        broken = outcome == "ok" ? check_written(path, data) : check_failed_write(path, data);
        break;
      }
      case 7: {  // delete a file; its path is written again later
        if (model.complete.empty()) break;
        auto it = model.complete.begin();
        std::advance(it, static_cast<long>(pick(model.complete.size())));
        // A copy, because erasing the entry below would leave a reference into it dangling.
        const std::string path = it->first;
        auto r = run_inside_runtime(fs->delete_path(path, DeleteOptions{}));
        log << "  delete " << path << " -> " << (r.ok() ? "ok" : r.error().to_string()) << "\n";
        settle();
        // The cluster decides, not the reply: a delete that reported an error may still have
        // removed the file, and its path is then free. If the file remains after a failed delete,
        // the model keeps it and expects its bytes unchanged.
        if (!cluster().status(path)) {
          model.complete.erase(path);
          model.free.push_back(path);
        } else if (r.ok()) {
          broken = "delete succeeded but left " + path;
        }
        break;
      }
    }
    watchdog.disarm();
    // Setting this variable to anything, even nothing, prints every step, including those that
    // pass.
    if (std::getenv("KORVANE_FAULT_MIX_VERBOSE")) std::cerr << what.str() << "\n" << log.str();
    // The text begins with the seed and step, so the failing seed can be run again alone.
    if (!broken.empty()) return what.str() + ": " + broken + "\n" + log.str();
  }
  return {};
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

TEST_F(FaultMix, NoCallReportsSuccessWithWrongData) {
  // One seed of each kind of read (gRPC, page cache, short circuit).
  std::uint64_t first = 1;
  int count = 3;
  if (const char* v = std::getenv("KORVANE_FAULT_MIX_SEEDS")) {
    // For example "40 5" runs seeds 40 to 44.
    std::istringstream in(v);
    in >> first >> count;
  }
  const int steps = env_int("KORVANE_FAULT_MIX_STEPS", 15);
  for (int i = 0; i < count; ++i) {
    // The seeds share the cluster, but each has its own context and model, and its paths start
    // with "/s" and its number, so files left by one do not disturb the next.
    const std::string broken = run_seed(first + i, steps);
    ASSERT_EQ(broken, "");
  }
}

}  // namespace
}  // namespace korvane
