// Cache-hit whole-file reads: read_file of a 64 MiB file whose pages are all
// in the page cache (1 MiB pages, cache on by properties), against pread of
// the same page files into one reused buffer, which is the least any cache
// hit must cost. Once with the local store and once with the io_uring store
// (when the kernel lets this process use it).
//
// read_file returns a new buffer each time, as a caller gets it; so does the
// reference the goal is set against (pread into a fresh buffer advised for
// huge pages); pread into memory that is already mapped is shown beside.
//
// What the goal judges is CPU time, this whole process's (every thread: the
// runtime's, the blocking pool's, the kernel's io_uring workers). read_file
// reads its pages concurrently and the reference one after another, so their
// wall times compare how many cores the machine had free more than what a
// hit costs: on shared machines running other builds the wall ratio of the
// same code swung from 0.6x to 2.5x between runs, while the CPU ratio agrees
// within 10%. The wall times are shown beside.
//
// Each round times read_file and both references back to back, alternating
// which goes first, and a ratio is the median of the rounds' ratios: a load
// that comes and goes falls on both sides of a round alike. The four rows
// (two stores, two kinds of result memory) take their rounds in turn, so that
// each row's rounds spread over the whole run rather than over a quarter of
// it. The first rounds run slow and are not counted.
//
//   bench_cache_read [--rounds N (default 60)] [--uring-threads N (default: the configured 2)]
//
// Output: BENCH <measure> | <figure> | <reference> | <ratio> | <goal>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/fresh_buffer.h"
#include "bench/support/proc.h"
#include "bench/support/report.h"
#include "bench/support/stats.h"
#include "cache/manager.h"
#include "cache/store/layout.h"
#include "cache/store/uring/sys.h"
#include "config/korvane_config.h"
#include "context.h"
#include "fake_cluster/fake_cluster.h"
#include "io/file_reader.h"
#include "metrics_registry.h"
#include "rt/block_on.h"

namespace {

using namespace korvane;
using bench::median;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 64u << 20;
constexpr std::size_t kPage = 1u << 20;
constexpr std::int64_t kBlock = 16 << 20;
// Rounds of every row run before the counted ones: the first reads run slow.
constexpr int kWarmUpRounds = 3;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every page file, opened, read whole and closed, as a store reads a page.
void pread_pages(const std::vector<std::string>& files, std::byte* out) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(files[i].c_str());
      std::exit(1);
    }
    std::size_t done = 0;
    while (done < kPage) {
      const ssize_t got =
          ::pread(fd, out + i * kPage + done, kPage - done, static_cast<off_t>(done));
      if (got <= 0) {
        std::perror("pread");
        std::exit(1);
      }
      done += static_cast<std::size_t>(got);
    }
    ::close(fd);
  }
}

// What one call cost: its wall time and the CPU time the process spent
// meanwhile.
struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;
};

template <class F>
Cost cost_of(F&& f) {
  const bench::Usage cpu_before = bench::self_usage();
  const auto start = Clock::now();
  f();
  return Cost{.wall_ms = ms(Clock::now() - start),
              .cpu_ms = (bench::self_usage() - cpu_before).cpu_seconds * 1000};
}

// One entry per counted round.
struct Rounds {
  std::vector<Cost> hit, fresh, reused;
};

// The median of one member of the rounds' costs.
double median_of(const std::vector<Cost>& costs, double Cost::*member) {
  std::vector<double> values;
  for (const Cost& c : costs) values.push_back(c.*member);
  return median(std::move(values));
}

// The median of the rounds' ratios reference / read_file of one member:
// 1.0 is as cheap (or as fast) as the reference.
double median_ratio(const std::vector<Cost>& reference, const std::vector<Cost>& hit,
                    double Cost::*member) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < hit.size(); ++r)
    ratios.push_back(reference[r].*member / hit[r].*member);
  return median(std::move(ratios));
}

// The SDK's result buffer in the memory of the fresh-buffer reference.
Result<FileBufferAllocation> huge_page_buffer(std::size_t size) {
  if (size == 0) return FileBufferAllocation{};
  bench::FreshBuffer buffer = bench::fresh_huge_page_buffer(size);
  if (!buffer) return SdkError::internal("posix_memalign");
  std::byte* data = buffer.get();
  std::shared_ptr<void> owner(buffer.release(), [](void* q) { std::free(q); });
  return FileBufferAllocation{data, std::move(owner)};
}

// One page store under test: a context whose cache holds the whole file,
// and the paths of its page files, which the references read.
struct Store {
  const char* name = "";
  std::shared_ptr<FileSystemContext> context;
  std::vector<std::string> files;
};

std::string config_text(const fake::FakeCluster& cluster, const fs::path& dir, bool uring,
                        int uring_threads) {
  return "korvane.master.rpc.addresses=" + cluster.master_address(0) +
         "\nkorvane.user.metrics.collection.enabled=false"
         "\nkorvane.user.client.cache.enabled=true"
         "\nkorvane.user.client.cache.size=1GB"
         "\nkorvane.user.client.cache.dirs=" +
         dir.string() + "\nkorvane.user.client.cache.page.size=1MB" +
         "\nkorvane.user.client.cache.async.write.enabled=false" +
         "\nkorvane.user.client.cache.uring.enabled=" + (uring ? "true" : "false") +
         (uring_threads > 0
              ? "\nkorvane.user.client.cache.uring.thread.count=" + std::to_string(uring_threads)
              : std::string()) +
         "\n";
}

// A whole-file read of `store`'s file into memory from `allocate`; exits
// unless it returns every byte.
void read_file(const Store& store, const FileBufferAllocator& allocate) {
  auto got = rt::block_on(
      KorvaneFileReader::read_file_with_context(store.context, "/bench/big", allocate));
  if (!got || got->size() != kFileSize) {
    std::fprintf(stderr, "read_file failed\n");
    std::exit(1);
  }
}

// Connects a context with its cache in `dir` and fills the cache with the
// file (every page is stored before the first read returns); nullopt when
// the context or its cache does not open.
std::optional<Store> open_store(fake::FakeCluster& cluster, const fs::path& dir, bool uring,
                                int uring_threads) {
  const KorvaneConfig config =
      KorvaneConfig::from_properties_str(config_text(cluster, dir, uring, uring_threads));
  auto connected = rt::block_on(FileSystemContext::connect(config));
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().to_string().c_str());
    return std::nullopt;
  }
  Store store{.name = uring ? "io_uring" : "local", .context = *connected, .files = {}};
  if (!store.context->cache_manager()) {
    std::fprintf(stderr, "the page cache did not open\n");
    return std::nullopt;
  }
  read_file(store, allocate_heap_file_buffer);
  const auto status = cluster.status("/bench/big");
  const fs::path root = dir / std::to_string(kPage);
  for (std::size_t i = 0; i < kFileSize / kPage; ++i) {
    store.files.push_back(
        cache::page_path(root, cache::PageId(std::to_string(status->file_id()), i)).string());
  }
  return store;
}

// One row: a store, the result memory of its reads, and its rounds.
struct Row {
  const Store* store = nullptr;
  bool huge = false;
  Rounds measured;
};

// One round of `row`: read_file and both references, back to back, the
// order alternating with the round; counted unless `warming`.
void run_round(Row& row, int round, bool warming, std::vector<std::byte>& reused) {
  const FileBufferAllocator allocate =
      row.huge ? FileBufferAllocator(huge_page_buffer) : allocate_heap_file_buffer;
  const std::vector<std::string>& files = row.store->files;
  auto hit = [&] { return cost_of([&] { read_file(*row.store, allocate); }); };
  auto fresh = [&] {
    return cost_of([&] {
      bench::FreshBuffer buffer = bench::fresh_huge_page_buffer(kFileSize);
      pread_pages(files, buffer.get());
    });
  };
  auto reused_pread = [&] { return cost_of([&] { pread_pages(files, reused.data()); }); };
  Cost h, f, p;
  if (round % 2 == 0) {
    h = hit();
    f = fresh();
    p = reused_pread();
  } else {
    p = reused_pread();
    f = fresh();
    h = hit();
  }
  if (warming) return;
  row.measured.hit.push_back(h);
  row.measured.fresh.push_back(f);
  row.measured.reused.push_back(p);
}

void report(const Row& row, int rounds) {
  const Rounds& m = row.measured;
  const double h_wall = median_of(m.hit, &Cost::wall_ms);
  // read_file returns new memory, so the goal is against pread into new
  // memory; pread into mapped memory is the floor beside it.
  std::printf(
      "BENCH cache-hit read_file 64 MiB, %s store, %s result | %.1f ms CPU, %.2f ms wall "
      "(%.0f MiB/s) | pread of the page files into a fresh huge-page buffer %.1f ms CPU, %.2f "
      "ms wall; into a reused buffer %.1f ms CPU, %.2f ms wall; medians of %d rounds | %.2fx "
      "in CPU time (reused %.2fx; wall time %.2fx, which follows the machine's load) | >= 0.8x "
      "of fresh\n",
      row.store->name, row.huge ? "huge-page" : "default heap", median_of(m.hit, &Cost::cpu_ms),
      h_wall, 64.0 / (h_wall / 1000), median_of(m.fresh, &Cost::cpu_ms),
      median_of(m.fresh, &Cost::wall_ms), median_of(m.reused, &Cost::cpu_ms),
      median_of(m.reused, &Cost::wall_ms), rounds, median_ratio(m.fresh, m.hit, &Cost::cpu_ms),
      median_ratio(m.reused, m.hit, &Cost::cpu_ms), median_ratio(m.fresh, m.hit, &Cost::wall_ms));
}

// Every row's rounds, the rows taking turns (the first of a round moving
// on each time); false when a cache-hit read went to the workers.
bool measure(std::vector<Row>& rows, int rounds) {
  const std::int64_t external_before = metrics_counter(metric::kCacheBytesReadExternal)->load();
  std::vector<std::byte> reused(kFileSize);
  pread_pages(rows.front().store->files, reused.data());  // touch the reused buffer once
  for (int r = -kWarmUpRounds; r < rounds; ++r) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      run_round(rows[(static_cast<std::size_t>(r + kWarmUpRounds) + i) % rows.size()], r, r < 0,
                reused);
    }
  }
  return metrics_counter(metric::kCacheBytesReadExternal)->load() == external_before;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 60;
  int uring_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--uring-threads") == 0) {
      uring_threads = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  char tmpl[] = "/tmp/kvn_cache_read_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base(tmpl);

  fake::FakeCluster cluster;
  std::string data(kFileSize, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4093);
  cluster.put_file("/bench/big", data, kBlock);

  const bool uring = cache::uring::uring_available();
  std::vector<Store> stores;
  for (const bool on_uring : {false, true}) {
    if (on_uring && !uring) continue;
    std::optional<Store> store =
        open_store(cluster, base / (on_uring ? "uring" : "local"), on_uring, uring_threads);
    if (store) stores.push_back(std::move(*store));
  }
  bool ok = stores.size() == (uring ? 2u : 1u);
  if (ok) {
    std::vector<Row> rows;
    for (const Store& store : stores) {
      for (const bool huge : {false, true})
        rows.push_back(Row{.store = &store, .huge = huge, .measured = {}});
    }
    ok = measure(rows, rounds);
    if (ok) {
      for (const Row& row : rows) report(row, rounds);
    } else {
      std::fprintf(stderr, "a cache-hit read went to the workers\n");
    }
  }
  if (!uring) {
    std::printf(
        "BENCH cache-hit read_file 64 MiB, io_uring store | n/a | n/a | n/a | "
        "io_uring is not available here\n");
  }
  for (const Store& store : stores) (void)rt::block_on(store.context->close());
  fs::remove_all(base);
  return ok ? 0 : 1;
}
