// Whole-file reads and writes through the SDK against a bare client built on
// the generated gRPC stubs, on one 256 MiB file of four 64 MiB blocks. The
// fake cluster runs as a child process on loopback, so that this process's
// CPU and memory are the client's alone and the fake worker's load can be
// told apart from the client's.
//
//   read_file    KorvaneFileReader::read_file_with_context into one buffer,
//                against the four blocks' ReadBlock streams on the generated
//                stub (1 MiB chunks, each acknowledged as the worker needs
//                it and copied into one buffer of the file's size);
//   write_file   KorvaneFileWriter::write_file, against CreateFile, one
//                WriteBlock stream per block (1 MiB chunks, a flush, the
//                end of the stream) and CompleteFile on the generated stubs;
//   peak memory  the high-water mark of this process's resident memory above
//                its level just before a read_file (VmHWM reset through
//                /proc/self/clear_refs); the bare read's is the reference;
//   metrics      read_file with metrics collection on (a heartbeat every
//                second) against off, each round on fresh contexts of both
//                kinds, several reads per context so that heartbeats fall
//                inside the reads; the fastest read of each context counts.
//
// Rounds alternate which road goes first (shared, noisy machines); a ratio
// is the median of the rounds' ratios, a throughput the median of the
// rounds'. Every read is checked against the data written. The CPU lines say
// whether the client or the fake worker limits the bare road (when it is the
// fake, both roads measure the fake). Results are lines
//   BENCH <measure> | <figure> | <reference> | <ratio> | <goal>
// for a table script; everything else is commentary.
//
//   bench_file_io [--rounds N] [--only read,write,memory,metrics] [--fake PATH]
//                 [--profile sdk-read|bare-read|sdk-write|bare-write]

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bare_channel.h"
#include "bench/support/child.h"
#include "bench/support/proc.h"
#include "bench/support/report.h"
#include "bench/support/stats.h"
#include "config/korvane_config.h"
#include "context.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "korvane/block.grpc.pb.h"
#include "korvane/file.grpc.pb.h"
#include "rt/block_on.h"

namespace {

using namespace korvane;
using bench::bare_channel;
using bench::cpu_share;
using bench::CpuShare;
using bench::fail;
using bench::FakeProcess;
using bench::median;
using bench::printed;
using bench::report;
using bench::reset_high_water_mark;
using bench::status_mib;
using bench::thread_ticks;
using bench::ThreadTicks;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBlock = 64 << 20;
constexpr int kBlocks = 4;
constexpr std::int64_t kFile = kBlock * kBlocks;
constexpr std::int64_t kChunk = 1 << 20;
constexpr double kFileMiB = static_cast<double>(kFile) / (1 << 20);
// read_file may use this much above the file itself.
constexpr double kMemoryAllowanceMiB = 64;
// Reads per context in a metrics round: longer than one heartbeat interval.
constexpr int kMetricsReadsPerContext = 6;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// The bare client: the generated stubs on gRPC's synchronous API, over
// channels with the SDK's transport settings (a connection of their own, no
// message size limits, no compression).

namespace pbb = pb::block;
namespace pbf = pb::file;

struct BareClient {
  std::unique_ptr<pbf::FileSystemMasterClientService::Stub> master;
  std::unique_ptr<pbb::BlockWorker::Stub> worker;
};

void check(const ::grpc::Status& status, const std::string& what) {
  if (!status.ok()) fail(what + ": " + status.error_message());
}

// One block into dst[0, length): every chunk acknowledged at once (the
// worker sends at most a few chunks ahead of the acknowledgements) and copied
// into place.
void bare_read_block(pbb::BlockWorker::Stub& stub, std::int64_t block_id, std::int64_t length,
                     std::byte* dst) {
  ::grpc::ClientContext context;
  auto stream = stub.ReadBlock(&context);
  pbb::ReadRequest request;
  request.set_block_id(block_id);
  request.set_offset(0);
  request.set_length(length);
  request.set_chunk_size(kChunk);
  if (!stream->Write(request)) fail("bare ReadBlock: request refused");
  pbb::ReadResponse response;
  std::int64_t got = 0;
  while (got < length && stream->Read(&response)) {
    const std::string& data = response.chunk().data();
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(data.size()), length - got);
    std::memcpy(dst + got, data.data(), static_cast<std::size_t>(n));
    got += n;
    pbb::ReadRequest ack;
    ack.set_offset_received(got);
    stream->Write(ack);
  }
  stream->WritesDone();
  check(stream->Finish(), "bare ReadBlock");
  if (got != length) fail("bare ReadBlock: short block");
}

// The whole file into one new buffer of its size.
std::unique_ptr<std::byte[]> bare_read(BareClient& bare, const std::vector<std::int64_t>& blocks) {
  auto out = std::make_unique_for_overwrite<std::byte[]>(kFile);
  for (int i = 0; i < kBlocks; ++i) {
    bare_read_block(*bare.worker, blocks[static_cast<std::size_t>(i)], kBlock,
                    out.get() + i * kBlock);
  }
  return out;
}

void bare_write_block(pbb::BlockWorker::Stub& stub, std::int64_t block_id, const char* data,
                      std::int64_t length) {
  ::grpc::ClientContext context;
  auto stream = stub.WriteBlock(&context);
  pbb::WriteRequest open;
  pbb::WriteCommand* command = open.mutable_command();
  command->set_request_type(kWriteRequestBlock);
  command->set_block_id(block_id);
  command->set_offset(0);
  command->set_space_to_reserve(length);
  if (!stream->Write(open)) fail("bare WriteBlock: command refused");
  pbb::WriteRequest chunk;
  for (std::int64_t at = 0; at < length; at += kChunk) {
    chunk.mutable_chunk()->set_data(data + at,
                                    static_cast<std::size_t>(std::min(kChunk, length - at)));
    if (!stream->Write(chunk)) fail("bare WriteBlock: chunk refused");
  }
  pbb::WriteRequest flush;
  flush.mutable_command()->set_flush(true);
  if (!stream->Write(flush)) fail("bare WriteBlock: flush refused");
  pbb::WriteResponse ack;
  if (!stream->Read(&ack)) fail("bare WriteBlock: no flush answer");
  stream->WritesDone();
  check(stream->Finish(), "bare WriteBlock");
  if (ack.offset() != length) fail("bare WriteBlock: flush answer short");
}

void bare_write(BareClient& bare, const std::string& path, const std::string& data) {
  pbf::CreateFilePRequest create;
  create.set_path(path);
  create.mutable_options()->set_block_size_bytes(kBlock);
  create.mutable_options()->set_recursive(true);
  pbf::CreateFilePResponse created;
  {
    ::grpc::ClientContext context;
    check(bare.master->CreateFile(&context, create, &created), "bare CreateFile");
  }
  const std::int64_t file_id = created.file_info().file_id();
  const auto length = static_cast<std::int64_t>(data.size());
  for (std::int64_t at = 0, index = 0; at < length; at += kBlock, ++index) {
    bare_write_block(*bare.worker, file_block_id(file_id, static_cast<std::uint64_t>(index)),
                     data.data() + at, std::min(kBlock, length - at));
  }
  pbf::CompleteFilePRequest complete;
  complete.set_path(path);
  complete.mutable_options()->set_ufs_length(length);
  pbf::CompleteFilePResponse completed;
  ::grpc::ClientContext context;
  check(bare.master->CompleteFile(&context, complete, &completed), "bare CompleteFile");
}

pbf::FileInfo bare_status(BareClient& bare, const std::string& path) {
  pbf::GetStatusPRequest request;
  request.set_path(path);
  pbf::GetStatusPResponse response;
  ::grpc::ClientContext context;
  check(bare.master->GetStatus(&context, request, &response), "bare GetStatus " + path);
  return response.file_info();
}

void bare_remove(BareClient& bare, const std::string& path) {
  pbf::RemovePRequest request;
  request.set_path(path);
  pbf::RemovePResponse response;
  ::grpc::ClientContext context;
  check(bare.master->Remove(&context, request, &response), "bare Remove " + path);
}

std::vector<std::int64_t> block_ids(const pbf::FileInfo& info) {
  return {info.block_ids().begin(), info.block_ids().end()};
}

// ---------------------------------------------------------------------------
// The SDK.

KorvaneConfig sdk_config(const std::string& master, bool metrics) {
  KorvaneConfig config;
  config.master_addr = master;
  config.auth_type = AuthType::NoSasl;
  config.metrics_enabled = metrics;
  // As many heartbeats as there can be: the shortest time-out allowed
  // (1 s), and the interval just above it, as the interval must be.
  config.metrics_heartbeat_interval = std::chrono::milliseconds(1001);
  config.metrics_heartbeat_timeout = std::chrono::seconds(1);
  return config;
}

std::shared_ptr<FileSystemContext> sdk_connect(const KorvaneConfig& config) {
  auto connected = rt::block_on(FileSystemContext::connect(config));
  if (!connected) fail("connect: " + connected.error().to_string());
  return *connected;
}

void sdk_close(const std::shared_ptr<FileSystemContext>& context) {
  auto closed = rt::block_on(context->close());
  if (!closed) fail("close: " + closed.error().to_string());
}

FileBytes sdk_read(const std::shared_ptr<FileSystemContext>& context, const std::string& path) {
  auto read = rt::block_on(KorvaneFileReader::read_file_with_context(context, path));
  if (!read) fail("read_file: " + read.error().to_string());
  return std::move(read).value();
}

void sdk_write(const std::shared_ptr<FileSystemContext>& context, const std::string& path,
               const std::string& data) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data.data()),
                                         data.size());
  auto written = rt::block_on(KorvaneFileWriter::write_file(context, path, bytes));
  if (!written) fail("write_file: " + written.error().to_string());
  if (*written != data.size()) fail("write_file: wrong length");
}

// ---------------------------------------------------------------------------

void expect_bytes(const std::byte* got, const std::string& data, const char* road) {
  if (std::memcmp(got, data.data(), data.size()) != 0) fail(std::string(road) + ": wrong bytes");
}

// A measured run: wall time, and the CPU shares of the fake and of this
// process over it.
struct Run {
  double seconds = 0;
  CpuShare fake;
  CpuShare self;
};

Run timed(pid_t fake, const std::function<void()>& body) {
  const ThreadTicks fake_before = thread_ticks(fake);
  const ThreadTicks self_before = thread_ticks(::getpid());
  const auto start = Clock::now();
  body();
  Run run;
  run.seconds = seconds(Clock::now() - start);
  run.fake = cpu_share(fake_before, thread_ticks(fake), run.seconds);
  run.self = cpu_share(self_before, thread_ticks(::getpid()), run.seconds);
  return run;
}

struct Series {
  std::vector<double> seconds, fake_busiest, fake_total, self_busiest, self_total;
  void add(const Run& run) {
    seconds.push_back(run.seconds);
    fake_busiest.push_back(run.fake.busiest);
    fake_total.push_back(run.fake.total);
    self_busiest.push_back(run.self.busiest);
    self_total.push_back(run.self.total);
  }
  double mib_per_s() const { return kFileMiB / median(seconds); }
};

// Runs the reference and the measured road once per round (round 0 warms up
// and is not counted), alternating which goes first. Returns the median of
// the rounds' ratios (reference time / measured time): a load that comes
// and goes on a shared machine falls on both roads of a round alike.
double alternate(int rounds, const std::function<Run()>& reference,
                 const std::function<Run()>& measured, Series& sr, Series& sm) {
  std::vector<double> ratios;
  for (int r = 0; r <= rounds; ++r) {
    Run rr, rm;
    if (r % 2 == 0) {
      rr = reference();
      rm = measured();
    } else {
      rm = measured();
      rr = reference();
    }
    if (r == 0) continue;
    sr.add(rr);
    sm.add(rm);
    ratios.push_back(rr.seconds / rm.seconds);
  }
  return median(ratios);
}

std::string throughput(double mib_per_s) { return printed("%.1f MiB/s", mib_per_s); }

// Says whether the fake worker limits the bare road (and then both roads
// measure the fake): certainly when its busiest thread is nearly always
// busy; likely when it spends far more CPU than the client, its work spread
// over gRPC's threads with stages waiting on one another.
void bottleneck_line(const char* measure, const Series& bare) {
  const double fake_busiest = median(bare.fake_busiest);
  const double fake_total = median(bare.fake_total);
  const double self_busiest = median(bare.self_busiest);
  const double self_total = median(bare.self_total);
  const double heavier = fake_total / std::max(self_total, 0.01);
  std::string verdict = "the fake worker is not the limit";
  if (fake_busiest >= 0.85) {
    verdict = "FAKE-BOUND: both roads measure the fake worker";
  } else if (heavier >= 2) {
    verdict = "fake worker heavier than the client: both roads likely measure the fake";
  }
  report(std::string(measure) + " bare CPU (share of one core)",
         printed("fake %.0f%%", fake_total * 100) +
             printed(" (busiest thread %.0f%%)", fake_busiest * 100),
         printed("client %.0f%%", self_total * 100) +
             printed(" (busiest thread %.0f%%)", self_busiest * 100),
         printed("%.2f", heavier), verdict);
}

struct Bench {
  int rounds = 5;
  FakeProcess& fake;
  const std::string& data;
  BareClient& bare;
  const std::string& read_path;
  const std::vector<std::int64_t>& blocks;
  const std::shared_ptr<FileSystemContext>& context;

  void reads() {
    Series bare_reads, sdk_reads;
    const double ratio = alternate(
        rounds,
        [&] {
          std::unique_ptr<std::byte[]> out;
          Run run = timed(fake.pid(), [&] { out = bare_read(bare, blocks); });
          expect_bytes(out.get(), data, "bare read");
          return run;
        },
        [&] {
          FileBytes out;
          Run run = timed(fake.pid(), [&] { out = sdk_read(context, read_path); });
          if (out.size() != data.size()) fail("read_file: wrong size");
          expect_bytes(out.data(), data, "read_file");
          return run;
        },
        bare_reads, sdk_reads);
    report("read_file 256 MiB", throughput(sdk_reads.mib_per_s()),
           "bare stub " + throughput(bare_reads.mib_per_s()), printed("%.2f", ratio), ">= 0.90");
    bottleneck_line("read", bare_reads);
  }

  // Each write goes to a new path, then is checked and removed (not timed);
  // the first write of each road is read back in full.
  void writes() {
    Series bare_writes, sdk_writes;
    int written = 0;
    // A write road: the write timed, then the file checked and removed.
    auto road = [&](const char* name, const std::function<void(const std::string&)>& write) {
      return [&, name, write] {
        const int index = written++;
        const std::string path = "/bench/write-" + std::to_string(index);
        Run run = timed(fake.pid(), [&] { write(path); });
        const pbf::FileInfo info = bare_status(bare, path);
        if (!info.completed() || info.length() != kFile) fail(std::string(name) + ": wrong file");
        if (index < 2) expect_bytes(bare_read(bare, block_ids(info)).get(), data, name);
        bare_remove(bare, path);
        return run;
      };
    };
    const double ratio = alternate(
        rounds, road("bare write", [&](const std::string& path) { bare_write(bare, path, data); }),
        road("write_file", [&](const std::string& path) { sdk_write(context, path, data); }),
        bare_writes, sdk_writes);
    report("write_file 256 MiB", throughput(sdk_writes.mib_per_s()),
           "bare stub " + throughput(bare_writes.mib_per_s()), printed("%.2f", ratio), ">= 0.90");
    bottleneck_line("write", bare_writes);
  }

  // The high-water mark of resident memory during a read, above the level
  // just before it.
  void memory() {
    const double limit = kFileMiB + kMemoryAllowanceMiB;
    const std::string goal = "<= 1.00 (file + 64 MiB)";
    if (!reset_high_water_mark()) {
      report("read_file peak memory", "n/a", "/proc/self/clear_refs not writable", "-", goal);
      return;
    }
    auto peak_above_start = [](const std::function<void()>& read) {
      reset_high_water_mark();
      const double base = status_mib("VmRSS:");
      read();
      return status_mib("VmHWM:") - base;
    };
    std::vector<double> sdk_peak, bare_peak;
    for (int r = 0; r < 3; ++r) {
      sdk_peak.push_back(peak_above_start([&] { FileBytes out = sdk_read(context, read_path); }));
      bare_peak.push_back(peak_above_start([&] { auto out = bare_read(bare, blocks); }));
    }
    report("read_file peak memory", printed("%.1f MiB", median(sdk_peak)),
           printed("bare stub %.1f MiB", median(bare_peak)) + printed(", limit %.0f MiB", limit),
           printed("%.2f", median(sdk_peak) / limit), goal);
  }

  // Collection on against off. Counting into the registry never stops; what
  // collection adds is the heartbeat task and its connection, so each round
  // connects a fresh context of each kind (the heartbeat every second) and
  // reads through it several times. The fastest read of each context counts
  // (interference on a shared machine only ever slows a read down).
  void metrics() {
    std::vector<double> on_seconds, off_seconds, ratios;
    auto fastest_read = [&](bool metrics) {
      const std::shared_ptr<FileSystemContext> fresh =
          sdk_connect(sdk_config(fake.master(), metrics));
      std::vector<double> times;
      for (int i = 0; i < kMetricsReadsPerContext; ++i) {
        times.push_back(timed(fake.pid(), [&] { sdk_read(fresh, read_path); }).seconds);
      }
      sdk_close(fresh);
      const double fastest = *std::min_element(times.begin(), times.end());
      (metrics ? on_seconds : off_seconds).push_back(fastest);
      return fastest;
    };
    for (int r = 0; r < rounds; ++r) {
      double on, off;
      if (r % 2 == 0) {
        on = fastest_read(true);
        off = fastest_read(false);
      } else {
        off = fastest_read(false);
        on = fastest_read(true);
      }
      ratios.push_back(on / off);
    }
    const double ratio = median(ratios);
    report("read_file metrics collection on vs off (heartbeat 1 s)",
           printed("%+.2f%%", (ratio - 1) * 100),
           "fastest reads: on " + throughput(kFileMiB / median(on_seconds)) + ", off " +
               throughput(kFileMiB / median(off_seconds)),
           printed("%.3f", ratio), "< 1.02 (noise may exceed 2%)");
  }
};

// One road alone, `rounds` times, for a profiler: "sdk-read", "bare-read",
// "sdk-write", "bare-write".
void profile(Bench& bench, const std::string& road) {
  const std::map<std::string, std::function<void()>> roads = {
      {"sdk-read", [&] { sdk_read(bench.context, bench.read_path); }},
      {"bare-read", [&] { bare_read(bench.bare, bench.blocks); }},
      {"sdk-write",
       [&] {
         sdk_write(bench.context, "/bench/profile", bench.data);
         bare_remove(bench.bare, "/bench/profile");
       }},
      {"bare-write",
       [&] {
         bare_write(bench.bare, "/bench/profile", bench.data);
         bare_remove(bench.bare, "/bench/profile");
       }},
  };
  const auto found = roads.find(road);
  if (found == roads.end()) fail("unknown road " + road);
  std::vector<double> times, client_cpu, fake_cpu;
  for (int r = 0; r < bench.rounds; ++r) {
    const Run run = timed(bench.fake.pid(), found->second);
    times.push_back(run.seconds);
    client_cpu.push_back(run.self.total * run.seconds * 1000);
    fake_cpu.push_back(run.fake.total * run.seconds * 1000);
  }
  report(road + " alone", throughput(kFileMiB / median(times)),
         printed("client CPU %.0f ms", median(client_cpu)) +
             printed(", fake CPU %.0f ms", median(fake_cpu)),
         "-", "-");
}

bool wanted(const std::string& only, const char* measure) {
  if (only.empty()) return true;
  std::istringstream names(only);
  std::string name;
  while (std::getline(names, name, ',')) {
    if (name == measure) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string only;
  std::string road;
  std::string fake_exe = KORVANE_FAKE_CLUSTER_EXE;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--profile") == 0) road = argv[i + 1];
    if (std::strcmp(argv[i], "--fake") == 0) fake_exe = argv[i + 1];
  }
  const auto bench_start = Clock::now();

  FakeProcess fake(fake_exe);
  std::printf("fake cluster pid %d: master %s, worker %s; %d rounds of 256 MiB (4 x 64 MiB)\n",
              static_cast<int>(fake.pid()), fake.master().c_str(), fake.worker().c_str(), rounds);

  std::string data(static_cast<std::size_t>(kFile), '\0');
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t word = (i + 1) * 0x9E3779B97F4A7C15ull;
    std::memcpy(data.data() + i, &word, 8);
  }

  BareClient bare{pbf::FileSystemMasterClientService::NewStub(bare_channel(fake.master())),
                  pbb::BlockWorker::NewStub(bare_channel(fake.worker()))};
  const std::string read_path = "/bench/read";
  bare_write(bare, read_path, data);
  const std::vector<std::int64_t> blocks = block_ids(bare_status(bare, read_path));
  if (blocks.size() != kBlocks) fail("the read file does not have four blocks");

  const std::shared_ptr<FileSystemContext> context = sdk_connect(sdk_config(fake.master(), false));
  Bench bench{rounds, fake, data, bare, read_path, blocks, context};
  if (!road.empty()) {
    profile(bench, road);
    only = "none";
  }
  if (wanted(only, "read")) bench.reads();
  if (wanted(only, "write")) bench.writes();
  if (wanted(only, "memory")) bench.memory();
  if (wanted(only, "metrics")) bench.metrics();

  sdk_close(context);
  std::printf("total %.1f s\n", seconds(Clock::now() - bench_start));
  return 0;
}
