// Page stores: random page reads through the local-file store and through the
// io_uring store, 4 KiB to 1 MiB pages, both printed; then the CPU that the
// idle io_uring threads use over one second (goal: under 1% of a core each,
// they block in the kernel until work arrives).
//
//   bench_uring_store [reads per size, default 4000] [concurrent readers, default 16]
//
// Pages are written once and then read at random with several readers at
// once; the files stay in the OS page cache, so this measures the stores'
// own cost per read (a pool hop and syscalls for the local store, a ring
// request with cached descriptors for the io_uring store).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "cache/store/local.h"
#include "cache/store/uring/driver.h"
#include "cache/store/uring/store.h"
#include "cache/store/uring/sys.h"
#include "rt/block_on.h"
#include "rt/runtime.h"

namespace {

using namespace korvane;
using namespace korvane::cache;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 8;

struct Sized {
  std::uint64_t page_size;
  int pages_per_file;
};

boost::asio::awaitable<void> reader(PageStore& store, Sized s, int reads, unsigned seed,
                                    std::uint64_t& bytes, std::latch& done) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> file(0, kFiles - 1), page(0, s.pages_per_file - 1);
  for (int i = 0; i < reads; ++i) {
    const PageId id(std::to_string(1000 + file(rng)), static_cast<std::uint64_t>(page(rng)));
    auto r = co_await store.get_page(id, 0, s.page_size);
    if (r) bytes += r->size();
  }
  done.count_down();
}

double run_reads(PageStore& store, Sized s, int reads, int readers) {
  std::vector<std::uint64_t> bytes(static_cast<std::size_t>(readers), 0);
  std::latch done(readers);
  const auto start = Clock::now();
  for (int i = 0; i < readers; ++i) {
    boost::asio::co_spawn(rt::runtime_executor(),
                          reader(store, s, reads / readers, static_cast<unsigned>(i + 1),
                                 bytes[static_cast<std::size_t>(i)], done),
                          boost::asio::detached);
  }
  done.wait();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t total = 0;
  for (auto b : bytes) total += b;
  if (total != static_cast<std::uint64_t>(reads / readers) * readers * s.page_size) {
    std::cerr << "short reads: " << total << " bytes\n";
  }
  return secs;
}

// Nanoseconds a thread has spent on a CPU (first field of its schedstat).
std::uint64_t thread_cpu_ns(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int readers = argc > 2 ? std::atoi(argv[2]) : 16;
  if (!uring::uring_available()) {
    std::cout << "io_uring is not available here; only the local store could run. Stopping.\n";
    return 0;
  }
  uring::set_uring_pool_config(4096, 2);

  char tmpl[] = "/tmp/kvn_uring_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base(tmpl);

  const Sized sizes[] = {{4096, 256}, {65536, 64}, {262144, 16}, {1 << 20, 8}};
  std::printf("%-9s %-8s %12s %12s %10s\n", "page", "store", "reads/s", "MiB/s", "us/read");
  for (const Sized& s : sizes) {
    const fs::path root = base / std::to_string(s.page_size);
    fs::create_directories(root);
    auto local = std::make_shared<LocalPageStore>(root);
    auto ring = std::make_shared<uring::UringPageStore>(root);
    const std::string data(s.page_size, 'p');
    for (int f = 0; f < kFiles; ++f) {
      for (int p = 0; p < s.pages_per_file; ++p) {
        auto w =
            rt::block_on(local->put(PageId(std::to_string(1000 + f), p), Bytes::copy_of(data)));
        if (!w) return 1;
      }
    }
    const int n = s.page_size >= (1 << 20) ? reads / 4 : reads;
    // Warm both (descriptor caches, OS page cache), then measure.
    run_reads(*local, s, readers * 4, readers);
    run_reads(*ring, s, readers * 4, readers);
    double reads_per_sec[2] = {0, 0};
    int road = 0;
    for (auto& [name, store] : {std::pair<const char*, PageStore*>{"local", local.get()},
                                std::pair<const char*, PageStore*>{"io_uring", ring.get()}}) {
      const double secs = run_reads(*store, s, n, readers);
      const double per_sec = n / secs;
      reads_per_sec[road++] = per_sec;
      std::printf("%-9s %-8s %12.0f %12.1f %10.2f\n",
                  (std::to_string(s.page_size / 1024) + " KiB").c_str(), name, per_sec,
                  per_sec * static_cast<double>(s.page_size) / (1 << 20), secs * 1e6 / n);
    }
    bench::report("page store random reads, " + std::to_string(s.page_size / 1024) +
                      " KiB: io_uring vs local",
                  bench::figure(reads_per_sec[1], "reads/s", 0),
                  bench::figure(reads_per_sec[0], "reads/s", 0),
                  reads_per_sec[1] / reads_per_sec[0], "both printed");
  }

  // Idle threads: nothing submitted for one second.
  auto tids = uring::UringThreadPool::instance().thread_tids();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::uint64_t> before;
  for (pid_t t : tids) before.push_back(thread_cpu_ns(t));
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  bool ok = true;
  for (std::size_t i = 0; i < tids.size(); ++i) {
    const double pct = 100.0 * static_cast<double>(thread_cpu_ns(tids[i]) - before[i]) / wall_ns;
    std::printf("idle kvn-uring-%zu: %.4f%% of a core over 1 s\n", i, pct);
    ok = ok && pct < 1.0;
    bench::report("idle io_uring thread " + std::to_string(i) + " CPU", bench::figure(pct, "%", 4),
                  "1 % of a core", pct / 1.0, "< 1.00");
  }
  std::printf("idle io_uring threads under 1%% of a core: %s\n", ok ? "yes" : "NO");
  fs::remove_all(base);
  return ok ? 0 : 1;
}
