// get_status through a file-system context (file-information cache off)
// against the master client's own call, on the in-process fake cluster, and
// the cost of a file-information cache hit.
//
//   bench_context [--rounds N] [--calls N]
//
// Rounds alternate between the two roads (which one goes first alternates
// too), since the machines are shared and noisy; the ratio printed is the
// median of the per-round ratios (context / master client), goal <= 1.05.
// The cache hit is measured on a full cache (16384 entries), goal < 1 us.
//
// Then, printed in the full output only, the client's CPU per get_status
// with 64 calls in flight on one thread (the shape of a Python batch, whose
// items all run on the event loop's thread) and one at a time, against a
// fake cluster in a child process so that the figures are the client's
// alone. They have no goal: a microsecond count says little on a shared
// machine, and bench_small_files judges the client's CPU per call against a
// bare client measured in the same run.

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/child.h"
#include "bench/support/proc.h"
#include "bench/support/report.h"
#include "bench/support/stats.h"
#include "client/master.h"
#include "client/master_pool.h"
#include "context.h"
#include "fake_cluster/fake_cluster.h"
#include "file_info_cache.h"
#include "fs/base_filesystem.h"
#include "korvane/file.pb.h"
#include "rt/block_on.h"
#include "rt/event.h"

namespace korvane {
namespace {

using bench::fail;
using bench::median;
using Clock = std::chrono::steady_clock;

// Microseconds per call of `calls` sequential get_status calls on one road.
template <class Call>
double per_call_us(int calls, Call call) {
  const auto t0 = Clock::now();
  bool ok = rt::block_on([&]() -> boost::asio::awaitable<bool> {
    for (int i = 0; i < calls; ++i)
      if (!co_await call()) co_return false;
    co_return true;
  }());
  const auto t1 = Clock::now();
  if (!ok) {
    std::fprintf(stderr, "get_status failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / calls;
}

double cpu_seconds() { return bench::self_usage().cpu_seconds; }

// A fake cluster with /bench/file in a child process; returns its master's
// address.
std::string start_cluster_process() {
  return bench::fork_server([](std::shared_ptr<void>& keep) {
    auto cluster = std::make_shared<fake::FakeCluster>();
    cluster->put_file("/bench/file", "data");
    keep = cluster;
    return cluster->master_address(0);
  });
}

std::shared_ptr<FileSystemContext> connect_to(const std::string& address) {
  KorvaneConfig config;
  config.master_addr = address;
  config.metrics_enabled = false;
  config.file_info_cache_ttl = std::chrono::milliseconds(0);
  auto connected = rt::block_on(FileSystemContext::connect(config));
  if (!connected) fail("connect: " + connected.error().to_string());
  return *connected;
}

struct InFlight {
  double cpu_us;   // this process's CPU per call
  double wall_us;  // elapsed per call
};

// `calls` get_status calls through `fs`, `width` at a time, under one
// block_on: their steps run on its thread or on the gRPC threads that
// complete their waits, so what they share is atomic.
InFlight in_flight(BaseFileSystem& fs, int calls, int width) {
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  bool ok = rt::block_on([&]() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> next = 0;
    std::atomic<int> running = width;
    std::atomic<bool> all_ok = true;
    rt::Event done;
    for (int w = 0; w < width; ++w) {
      boost::asio::co_spawn(
          ex,
          [&]() -> boost::asio::awaitable<void> {
            while (next++ < calls) {
              if (!(co_await fs.get_status("/bench/file")).ok()) all_ok = false;
            }
            if (--running == 0) done.set();
          },
          boost::asio::detached);
    }
    co_await done.wait();
    co_return all_ok.load();
  }());
  const auto t1 = Clock::now();
  const double cpu1 = cpu_seconds();
  if (!ok) fail("get_status failed");
  return {(cpu1 - cpu0) / calls * 1e6,
          std::chrono::duration<double, std::micro>(t1 - t0).count() / calls};
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  using namespace korvane;
  int rounds = 15;
  int calls = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[i + 1]));
  }

  // Forked before anything here starts gRPC.
  const std::string remote_address = start_cluster_process();

  fake::FakeCluster cluster;
  cluster.put_file("/bench/file", "data");
  KorvaneConfig config;
  config.master_addr = cluster.master_address(0);
  config.metrics_enabled = false;
  config.file_info_cache_ttl = std::chrono::milliseconds(0);
  auto connected = rt::block_on(FileSystemContext::connect(config));
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<FileSystemContext> context = *connected;
  auto fs = BaseFileSystem::make(context);
  std::shared_ptr<MasterClient> master = context->master_pool()->pick();

  auto through_context = [&]() -> boost::asio::awaitable<bool> {
    co_return (co_await fs->get_status("/bench/file")).ok();
  };
  auto through_master = [&]() -> boost::asio::awaitable<bool> {
    co_return (co_await master->get_status("/bench/file")).ok();
  };
  per_call_us(calls / 4, through_context);  // warm both roads
  per_call_us(calls / 4, through_master);

  std::vector<double> ratios, ctx_us, master_us;
  for (int r = 0; r < rounds; ++r) {
    double c, m;
    if (r % 2 == 0) {
      c = per_call_us(calls, through_context);
      m = per_call_us(calls, through_master);
    } else {
      m = per_call_us(calls, through_master);
      c = per_call_us(calls, through_context);
    }
    ctx_us.push_back(c);
    master_us.push_back(m);
    ratios.push_back(c / m);
  }
  std::printf("get_status, %d rounds of %d calls (medians)\n", rounds, calls);
  std::printf("  through the context  %8.2f us/call\n", median(ctx_us));
  std::printf("  master client        %8.2f us/call\n", median(master_us));
  std::printf("  ratio context/master %8.3f   (goal <= 1.05)\n", median(ratios));
  bench::report("get_status: context vs master client", bench::figure(median(ctx_us), "us", 2),
                bench::figure(median(master_us), "us", 2), median(ratios), "<= 1.05");
  std::fflush(stdout);

  // A hit on a full cache: one lock, one hash of the path, one reference.
  FileInfoCache cache(std::chrono::seconds(30), 16384);
  auto info = std::make_shared<com::drelna::vey::korvane::grpc::file::FileInfo>();
  info->set_completed(true);
  std::vector<std::string> paths;
  for (int i = 0; i < 16384; ++i) {
    paths.push_back("/warehouse/table/part-" + std::to_string(i) + ".parquet");
    cache.put(paths.back(), info, cache.fetch_ticket());
  }
  constexpr std::size_t kHits = 2'000'000;
  std::vector<double> hit_ns;
  for (int r = 0; r < 5; ++r) {
    std::size_t found = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kHits; ++i)
      found += cache.get(paths[(i * 7919) % paths.size()]) != nullptr;
    const auto t1 = Clock::now();
    if (found != kHits) {
      std::fprintf(stderr, "cache missed\n");
      return 1;
    }
    hit_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kHits);
  }
  std::printf("file-information cache hit, 16384 entries: %.0f ns   (goal < 1000 ns)\n",
              median(hit_ns));
  bench::report("file-information cache hit (16384 entries)",
                bench::figure(median(hit_ns), "ns", 0), "1000 ns", median(hit_ns) / 1000.0,
                "< 1.00");

  (void)rt::block_on(context->close());

  auto remote = connect_to(remote_address);
  auto remote_fs = BaseFileSystem::make(remote);
  in_flight(*remote_fs, calls, 64);  // warm
  std::vector<double> cpu_us, wall_us;
  for (int r = 0; r < std::max(3, rounds / 3); ++r) {
    InFlight m = in_flight(*remote_fs, calls * 2, 64);
    cpu_us.push_back(m.cpu_us);
    wall_us.push_back(m.wall_us);
  }
  std::printf("get_status, 64 in flight on one thread, cluster in another process (medians)\n");
  std::printf("  client CPU %.1f us/call, elapsed %.1f us/call\n", median(cpu_us), median(wall_us));
  InFlight single = in_flight(*remote_fs, calls / 2, 1);
  std::printf("  one at a time: client CPU %.1f us/call, elapsed %.1f us/call\n", single.cpu_us,
              single.wall_us);
  (void)rt::block_on(remote->close());
  return 0;
}
