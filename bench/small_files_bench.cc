// Small files at the price of their RPCs: 4 KiB get_status, read_file and
// write_file through the file-system context, one at a time and 64 in
// flight, against a bare client on the generated gRPC stubs making the same
// RPC sequence against the same fake cluster in the same run:
//
//   get_status   GetStatus
//   read_file    GetStatus, then a ReadBlock stream (the request, the one
//                chunk, its acknowledgement with the end of the requests)
//   write_file   CreateFile, a WriteBlock stream (the command, the chunk, a
//                flush and its answer, the end of the requests), CompleteFile
//
// The bare client uses gRPC's callback API, the SDK's own transport: each
// step starts from the callback of the one before, on gRPC's threads. The
// fake cluster runs as a child process (korvane-fake-cluster), so that this
// process's CPU time and context switches are the client's alone. Rounds
// alternate which road goes first; the figures are the rounds' medians and a
// ratio the median of the rounds' ratios.
//
//   bench_small_files [--rounds N] [--ops N] [--only get_status,read_file,write_file]
//                     [--profile sdk|bare --op NAME --width N]
//   bench_small_files --serve-bare MASTER WORKER
//
// --serve-bare is the bare client for the Python benchmark: it reads lines
// "<op> <width> <count>" on standard input ("batch" is get_status of the
// batch's paths; "prepare <n>" writes the files the ops use) and answers each
// with "<seconds> <cpu seconds> <context switches>".

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bare_channel.h"
#include "bench/support/child.h"
#include "bench/support/proc.h"
#include "bench/support/report.h"
#include "bench/support/stats.h"
#include "context.h"
#include "fs/base_filesystem.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/writer.h"
#include "korvane/block.grpc.pb.h"
#include "korvane/file.grpc.pb.h"
#include "rt/block_on.h"
#include "rt/event.h"

namespace {

using namespace korvane;
using bench::bare_channel;
using bench::fail;
using bench::median;
using bench::printed;
using Clock = std::chrono::steady_clock;
namespace pbb = pb::block;
namespace pbf = pb::file;
namespace asio = boost::asio;

constexpr std::size_t kFileBytes = 4096;
constexpr std::int64_t kBlockSize = 64 << 20;
// Files the reads and get_status calls go round.
constexpr int kReadFiles = 256;
// Directories of the batch_get_status paths.
constexpr int kBatchPaths = 10'000;

std::string read_path(int i) { return "/small/r/" + std::to_string(i % kReadFiles); }
std::string batch_path(int i) { return "/small/batch/d" + std::to_string(i % kBatchPaths); }

const std::string& payload() {
  static const std::string bytes = [] {
    std::string b(kFileBytes, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

// A unique path for each write of this process.
std::string write_path(const char* road) {
  static std::atomic<long> next{0};
  return std::string("/small/w/") + road + "-" + std::to_string(next++);
}

// ---------------------------------------------------------------------------
// The bare client.

using Done = std::function<void()>;

void check(const grpc::Status& status, const char* what) {
  if (!status.ok()) fail(std::string("bare ") + what + ": " + status.error_message());
}

// One unary call; `then` gets the response on gRPC's thread.
template <class Request, class Response, class Start>
void unary(Start start, Request request, const char* what,
           std::function<void(const Response&)> then) {
  struct Call {
    grpc::ClientContext context;
    Request request;
    Response response;
  };
  auto call = std::make_shared<Call>();
  call->request = std::move(request);
  start(&call->context, &call->request, &call->response,
        [call, what, then = std::move(then)](grpc::Status status) {
          check(status, what);
          then(call->response);
        });
}

// Reactors whose callbacks may run at once on two gRPC threads: one lock.
class BareRead final : public grpc::ClientBidiReactor<pbb::ReadRequest, pbb::ReadResponse> {
 public:
  BareRead(pbb::BlockWorker::Stub& stub, std::int64_t block_id, std::int64_t length, Done done)
      : length_(length), done_(std::move(done)) {
    stub.async()->ReadBlock(&context_, this);
    request_.set_block_id(block_id);
    request_.set_offset(0);
    request_.set_length(length);
    request_.set_chunk_size(1 << 20);
    writing_ = true;
    StartWrite(&request_);
    StartRead(&response_);
    StartCall();
  }
  void OnWriteDone(bool) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (ack_due_) send_ack();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;  // the end of the stream: OnDone follows
    std::lock_guard lock(mutex_);
    got_ += static_cast<std::int64_t>(response_.chunk().data().size());
    if (got_ >= length_) {
      ack_due_ = true;
      if (!writing_) send_ack();
    }
    StartRead(&response_);
  }
  void OnDone(const grpc::Status& status) override {
    check(status, "ReadBlock");
    if (got_ != length_) fail("bare ReadBlock: short block");
    Done done = std::move(done_);
    delete this;
    done();
  }

 private:
  void send_ack() {
    ack_due_ = false;
    writing_ = true;
    ack_.set_offset_received(got_);
    StartWriteLast(&ack_, grpc::WriteOptions());
  }

  grpc::ClientContext context_;
  pbb::ReadRequest request_, ack_;
  pbb::ReadResponse response_;
  std::mutex mutex_;
  bool writing_ = false;
  bool ack_due_ = false;
  std::int64_t got_ = 0;
  const std::int64_t length_;
  Done done_;
};

// The command, the chunk, a flush; after the flush's answer the end of the
// requests; then the stream's end.
class BareWrite final : public grpc::ClientBidiReactor<pbb::WriteRequest, pbb::WriteResponse> {
 public:
  BareWrite(pbb::BlockWorker::Stub& stub, std::int64_t block_id, const std::string& data, Done done)
      : length_(static_cast<std::int64_t>(data.size())), done_(std::move(done)) {
    stub.async()->WriteBlock(&context_, this);
    pbb::WriteCommand* command = requests_[0].mutable_command();
    command->set_request_type(kWriteRequestBlock);
    command->set_block_id(block_id);
    command->set_offset(0);
    command->set_space_to_reserve(length_);
    requests_[1].mutable_chunk()->set_data(data);
    requests_[2].mutable_command()->set_flush(true);
    StartWrite(&requests_[0]);
    StartRead(&response_);
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return;  // OnDone reports the status
    std::lock_guard lock(mutex_);
    if (++written_ < 3) StartWrite(&requests_[written_]);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    std::lock_guard lock(mutex_);
    if (!flushed_) {
      flushed_ = true;
      if (response_.offset() != length_) fail("bare WriteBlock: flush answer short");
      StartWritesDone();
    }
    StartRead(&response_);
  }
  void OnDone(const grpc::Status& status) override {
    check(status, "WriteBlock");
    if (!flushed_) fail("bare WriteBlock: no flush answer");
    Done done = std::move(done_);
    delete this;
    done();
  }

 private:
  grpc::ClientContext context_;
  pbb::WriteRequest requests_[3];
  pbb::WriteResponse response_;
  std::mutex mutex_;
  int written_ = 0;
  bool flushed_ = false;
  const std::int64_t length_;
  Done done_;
};

struct Bare {
  std::unique_ptr<pbf::FileSystemMasterClientService::Stub> master;
  std::unique_ptr<pbb::BlockWorker::Stub> worker;

  void get_status(const std::string& path, std::function<void(const pbf::FileInfo&)> then) {
    pbf::GetStatusPRequest request;
    request.set_path(path);
    unary<pbf::GetStatusPRequest, pbf::GetStatusPResponse>(
        [this](auto* c, auto* q, auto* r, auto f) { master->async()->GetStatus(c, q, r, f); },
        std::move(request), "GetStatus",
        [then = std::move(then)](const pbf::GetStatusPResponse& r) { then(r.file_info()); });
  }

  void read_file(const std::string& path, Done done) {
    get_status(path, [this, done = std::move(done)](const pbf::FileInfo& info) {
      if (info.block_ids_size() != 1) fail("bare read: not one block");
      new BareRead(*worker, info.block_ids(0), info.length(), done);
    });
  }

  void write_file(const std::string& path, Done done) {
    pbf::CreateFilePRequest create;
    create.set_path(path);
    create.mutable_options()->set_block_size_bytes(kBlockSize);
    create.mutable_options()->set_recursive(true);
    unary<pbf::CreateFilePRequest, pbf::CreateFilePResponse>(
        [this](auto* c, auto* q, auto* r, auto f) { master->async()->CreateFile(c, q, r, f); },
        std::move(create), "CreateFile",
        [this, path, done = std::move(done)](const pbf::CreateFilePResponse& created) {
          const std::int64_t block = file_block_id(created.file_info().file_id(), 0);
          new BareWrite(*worker, block, payload(), [this, path, done] {
            pbf::CompleteFilePRequest complete;
            complete.set_path(path);
            complete.mutable_options()->set_ufs_length(static_cast<std::int64_t>(kFileBytes));
            unary<pbf::CompleteFilePRequest, pbf::CompleteFilePResponse>(
                [this](auto* c, auto* q, auto* r, auto f) {
                  master->async()->CompleteFile(c, q, r, f);
                },
                std::move(complete), "CompleteFile",
                [done](const pbf::CompleteFilePResponse&) { done(); });
          });
        });
  }

  // `count` operations, `width` at a time: each finished one starts the next
  // from its own callback. Returns when all have ended.
  void run(const std::string& op, int width, int count) {
    struct Run {
      std::atomic<int> next{0};
      std::mutex mutex;
      std::condition_variable ended;
      int running = 0;
    } run;
    std::function<void()> step;
    step = [&] {
      const int i = run.next++;
      if (i >= count) {
        std::lock_guard lock(run.mutex);
        if (--run.running == 0) run.ended.notify_all();
        return;
      }
      if (op == "get_status") {
        get_status(read_path(i), [&](const pbf::FileInfo&) { step(); });
      } else if (op == "batch") {
        get_status(batch_path(i), [&](const pbf::FileInfo&) { step(); });
      } else if (op == "read_file") {
        read_file(read_path(i), [&] { step(); });
      } else if (op == "write_file") {
        write_file(write_path("bare"), [&] { step(); });
      } else {
        fail("unknown op " + op);
      }
    };
    run.running = width;
    for (int w = 0; w < width; ++w) step();
    std::unique_lock lock(run.mutex);
    run.ended.wait(lock, [&] { return run.running == 0; });
  }
};

Bare bare_connect(const std::string& master, const std::string& worker) {
  return Bare{pbf::FileSystemMasterClientService::NewStub(bare_channel(master)),
              pbb::BlockWorker::NewStub(bare_channel(worker))};
}

// The files the operations use: kReadFiles files of 4 KiB, and with
// `batch` the directories of the batch.
void prepare(Bare& bare, bool batch) {
  std::mutex mutex;
  std::condition_variable ended;
  int left = kReadFiles;
  for (int i = 0; i < kReadFiles; ++i) {
    pbf::CreateFilePRequest create;
    create.set_path(read_path(i));
    create.mutable_options()->set_block_size_bytes(kBlockSize);
    create.mutable_options()->set_recursive(true);
    pbf::CreateFilePResponse created;
    grpc::ClientContext context;
    check(bare.master->CreateFile(&context, create, &created), "CreateFile");
    const std::int64_t block = file_block_id(created.file_info().file_id(), 0);
    // The reaction only counts: a blocking call inside a gRPC callback can
    // deadlock, so the files are completed from this thread afterwards.
    new BareWrite(*bare.worker, block, payload(), [&] {
      std::lock_guard lock(mutex);
      if (--left == 0) ended.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return left == 0; });
  lock.unlock();
  for (int i = 0; i < kReadFiles; ++i) {
    pbf::CompleteFilePRequest complete;
    complete.set_path(read_path(i));
    complete.mutable_options()->set_ufs_length(static_cast<std::int64_t>(kFileBytes));
    pbf::CompleteFilePResponse completed;
    grpc::ClientContext c;
    check(bare.master->CompleteFile(&c, complete, &completed), "CompleteFile");
  }
  for (int i = 0; batch && i < kBatchPaths; ++i) {
    pbf::CreateDirectoryPRequest request;
    request.set_path(batch_path(i));
    request.mutable_options()->set_recursive(true);
    pbf::CreateDirectoryPResponse response;
    grpc::ClientContext context;
    check(bare.master->CreateDirectory(&context, request, &response), "CreateDirectory");
  }
}

// ---------------------------------------------------------------------------
// The SDK.

std::shared_ptr<FileSystemContext> sdk_connect(const std::string& master) {
  KorvaneConfig config;
  config.master_addr = master;
  config.auth_type = AuthType::NoSasl;
  config.metrics_enabled = false;
  // Every get_status asks the master, as the bare client does.
  config.file_info_cache_ttl = std::chrono::milliseconds(0);
  auto connected = rt::block_on(FileSystemContext::connect(config));
  if (!connected) fail("connect: " + connected.error().to_string());
  return *connected;
}

struct Sdk {
  std::shared_ptr<FileSystemContext> context;
  std::shared_ptr<BaseFileSystem> fs = BaseFileSystem::make(context);

  asio::awaitable<bool> one(const std::string& op, int i) {
    if (op == "get_status") co_return (co_await fs->get_status(read_path(i))).ok();
    if (op == "read_file") {
      auto read = co_await KorvaneFileReader::read_file_with_context(context, read_path(i));
      co_return read.ok() && read->size() == kFileBytes;
    }
    if (op == "write_file") {
      const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(payload().data()),
                                             payload().size());
      auto written = co_await KorvaneFileWriter::write_file(context, write_path("sdk"), bytes);
      co_return written.ok() && *written == kFileBytes;
    }
    fail("unknown op " + op);
  }

  // `count` operations, `width` at a time, under one block_on: their steps
  // run on its thread or on the gRPC threads that complete their waits, so
  // what they share is atomic.
  void run(const std::string& op, int width, int count) {
    const bool ok = rt::block_on([&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      std::atomic<int> next = 0, running = width;
      std::atomic<bool> all_ok = true;
      rt::Event done;
      for (int w = 0; w < width; ++w) {
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              for (int i = next++; i < count; i = next++) {
                if (!co_await one(op, i)) all_ok = false;
              }
              if (--running == 0) done.set();
            },
            asio::detached);
      }
      co_await done.wait();
      co_return all_ok.load();
    }());
    if (!ok) fail(op + " through the context failed");
  }
};

// ---------------------------------------------------------------------------

struct PerOp {
  double us = 0, cpu_us = 0, switches = 0;
};

PerOp measure(int count, const std::function<void()>& body) {
  const bench::Usage before = bench::self_usage();
  const auto start = Clock::now();
  body();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bench::Usage used = bench::self_usage() - before;
  return {seconds / count * 1e6, used.cpu_seconds / count * 1e6, used.switches / count};
}

// The rounds' medians.
PerOp medians(const std::vector<PerOp>& rounds) {
  std::vector<double> us, cpu, sw;
  for (const PerOp& r : rounds) {
    us.push_back(r.us);
    cpu.push_back(r.cpu_us);
    sw.push_back(r.switches);
  }
  return {median(us), median(cpu), median(sw)};
}

std::string per_op_text(const PerOp& p) {
  return printed("%.0f us/op", p.us) + printed(", CPU %.0f us/op", p.cpu_us) +
         printed(", %.1f switches/op", p.switches);
}

void compare(Sdk& sdk, Bare& bare, const std::string& op, int width, int ops, int rounds) {
  const int count = width == 1 ? ops : ops * 4;
  sdk.run(op, width, count / 4);  // warm both roads
  bare.run(op, width, count / 4);
  std::vector<PerOp> s, b;
  std::vector<double> time_ratio, cpu_ratio;
  for (int r = 0; r < rounds; ++r) {
    PerOp so, bo;
    auto run_sdk = [&] { so = measure(count, [&] { sdk.run(op, width, count); }); };
    auto run_bare = [&] { bo = measure(count, [&] { bare.run(op, width, count); }); };
    if (r % 2 == 0) {
      run_sdk();
      run_bare();
    } else {
      run_bare();
      run_sdk();
    }
    s.push_back(so);
    b.push_back(bo);
    time_ratio.push_back(so.us / bo.us);
    cpu_ratio.push_back(so.cpu_us / bo.cpu_us);
  }
  const PerOp sm = medians(s), bm = medians(b);
  const std::string shape = op + " 4 KiB, " + (width == 1 ? "one at a time" : "64 in flight");
  std::printf("%s, %d rounds of %d (medians)\n  context  %s\n  bare     %s\n", shape.c_str(),
              rounds, count, per_op_text(sm).c_str(), per_op_text(bm).c_str());
  bench::report("small: " + shape + ", context time", "context " + per_op_text(sm),
                "bare " + per_op_text(bm), median(time_ratio), "<= 1.3");
  bench::report("small: " + shape + ", context CPU", printed("%.0f us/op", sm.cpu_us),
                printed("bare %.0f us/op", bm.cpu_us), median(cpu_ratio), "<= 1.5");
}

// The bare client for another process: see the head of this file.
int serve_bare(const std::string& master, const std::string& worker) {
  Bare bare = bare_connect(master, worker);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string op;
    int width = 1, count = 0;
    words >> op >> width >> count;
    if (op == "prepare") {
      prepare(bare, width != 0);
      std::printf("ok\n");
    } else {
      const bench::Usage before = bench::self_usage();
      const auto start = Clock::now();
      bare.run(op, width, count);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const bench::Usage used = bench::self_usage() - before;
      std::printf("%.6f %.6f %.0f\n", seconds, used.cpu_seconds, used.switches);
    }
    std::fflush(stdout);
  }
  return 0;
}

bool wanted(const std::string& only, const std::string& op) {
  return only.empty() || ("," + only + ",").find("," + op + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  // The bare client gets what the library does for itself: no lock-order
  // checks in the system's Abseil (a debugging aid that costs every call).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  if (argc == 4 && std::strcmp(argv[1], "--serve-bare") == 0) return serve_bare(argv[2], argv[3]);
  int rounds = 7, ops = 1000, width = 1;
  std::string only, profile, op = "read_file";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--ops") ops = std::max(8, std::atoi(argv[i + 1]));
    if (flag == "--only") only = argv[i + 1];
    if (flag == "--profile") profile = argv[i + 1];
    if (flag == "--op") op = argv[i + 1];
    if (flag == "--width") width = std::max(1, std::atoi(argv[i + 1]));
  }
  bench::FakeProcess fake(KORVANE_FAKE_CLUSTER_EXE);
  Bare bare = bare_connect(fake.master(), fake.worker());
  prepare(bare, false);
  Sdk sdk{sdk_connect(fake.master())};

  if (!profile.empty()) {  // one road alone, for a profiler
    const PerOp p = measure(ops * rounds, [&] {
      for (int r = 0; r < rounds; ++r) {
        if (profile == "sdk") sdk.run(op, width, ops);
        if (profile == "bare") bare.run(op, width, ops);
      }
    });
    std::printf("%s %s width %d: %.1f us/op, CPU %.1f us/op, %.1f switches/op\n", profile.c_str(),
                op.c_str(), width, p.us, p.cpu_us, p.switches);
  } else {
    for (const char* name : {"get_status", "read_file", "write_file"}) {
      if (!wanted(only, name)) continue;
      compare(sdk, bare, name, 1, ops, rounds);
      compare(sdk, bare, name, 64, ops, rounds);
    }
  }
  (void)rt::block_on(sdk.context->close());
  return 0;
}
