// Short-circuit reads against pread, on one 64 MiB block of the in-process
// fake cluster's worker:
//   warm: each round reads the whole block into a reused buffer as the
//         SDK's readers do (copy_through_short_circuit: the factory's cached
//         reader, already mapped and touched, and its copy out of the
//         mapping), against pread of the same file into a reused buffer;
//         beside it pread into a fresh buffer advised for huge pages, what
//         any reader returning new memory pays, and a plain memcpy out of a
//         borrowed slice;
//   first: the first read of the block: OpenLocalBlock, open and mmap of the
//         file, and the page faults of the first touch, against the first
//         pread through a new descriptor.
// Rounds alternate the order of the two and medians count (shared, noisy
// machines). The ratio is pread time / short-circuit time: >= 1.0 means the
// mapping is at least as fast.
//
//   bench_short_circuit [--rounds N] [--advise random|sequential|default]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/fresh_buffer.h"
#include "bench/support/report.h"
#include "bench/support/stats.h"
#include "block/short_circuit/factory.h"
#include "config/korvane_config.h"
#include "fake_cluster/fake_cluster.h"
#include "io/short_circuit_copy.h"
#include "routing_support.h"
#include "rt/block_on.h"
#include "sc_support.h"

namespace {

using namespace korvane;
using bench::median;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 64u << 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void pread_all(int fd, std::byte* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(done));
    if (got <= 0) {
      std::perror("pread");
      std::exit(1);
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  std::string advise = "random";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--advise") == 0) advise = argv[i + 1];
  }

  fake::FakeCluster cluster;
  KorvaneConfig config;
  config.master_addr = cluster.master_address(0);
  auto clients = std::make_shared<testing::DirectWorkerClients>(config);
  auto router = std::make_shared<WorkerRouter>();
  rt::block_on(router->update_workers(cluster.registered_workers()));
  ShortCircuitSettings settings;
  settings.advise = parse_short_circuit_advise(advise);
  ShortCircuitReaderFactory factory(settings, router, clients);

  std::string data(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; i += 4096) data[i] = static_cast<char>(i >> 12);
  const std::int64_t block = cluster.put_file("/bench", data, kBlock).block_ids(0);
  data.clear();
  data.shrink_to_fit();

  std::vector<std::byte> buffer(kBlock);
  std::memset(buffer.data(), 1, kBlock);  // the reused buffer is warm from the start

  // Setup, not measured: the worker writes the block file at its first
  // open; this lock keeps it in place for the pread side.
  auto grant = rt::block_on([&]() -> boost::asio::awaitable<Result<LocalBlockGrant>> {
    auto opener = co_await clients->acquire(cluster.worker_address(0));
    if (!opener) co_return opener.error();
    co_return co_await (*opener)->open_local_block(block, kBlock, std::nullopt);
  }());
  if (!grant) {
    std::fprintf(stderr, "open_local_block: %s\n", grant.error().to_string().c_str());
    return 1;
  }

  // First reads: short-circuit (connect, lock, map, first touch), then pread.
  auto t0 = Clock::now();
  auto reader = rt::block_on(factory.open_reader(block, kBlock));
  if (!reader) {
    std::fprintf(stderr, "open_reader: %s\n", reader.error().to_string().c_str());
    return 1;
  }
  auto t1 = Clock::now();
  auto slice = (*reader)->read_slice(0, kBlock);
  std::memcpy(buffer.data(), slice->data(), kBlock);
  auto t2 = Clock::now();
  // The mapping alone, without the worker round trip.
  auto t3 = Clock::now();
  auto bare = LocalBlockReader::open(block, grant->response.path(), kBlock, settings.advise,
                                     settings.thp, {});
  auto t4 = Clock::now();
  bare = ShortCircuitError::not_local();  // unmapped
  auto t5 = Clock::now();
  int fd = ::open(grant->response.path().c_str(), O_RDONLY | O_CLOEXEC);
  pread_all(fd, buffer.data(), kBlock);
  auto t6 = Clock::now();
  std::printf(
      "first read: short-circuit %.2f ms = open_reader %.2f ms (connect, OpenLocalBlock, open "
      "and mmap; the open and mmap alone %.3f ms) + first touch and copy %.2f ms; pread (open "
      "and read) %.2f ms\n",
      ms(t2 - t0), ms(t1 - t0), ms(t4 - t3), ms(t2 - t1), ms(t6 - t5));

  // Warm rounds. Each starts with the fresh-buffer read: freeing its 64 MiB
  // leaves the caches full of dirty lines, and whatever copies next pays for
  // writing them back. So the fresh read goes first and the two measured
  // roads take turns at coming right after it.
  std::vector<double> sc_ms, pread_ms, fresh_ms, memcpy_ms, ratios;
  for (int r = 0; r < rounds; ++r) {
    auto time = [](auto&& f) {
      const auto start = Clock::now();
      f();
      return ms(Clock::now() - start);
    };
    fresh_ms.push_back(time([&] {
      bench::FreshBuffer fresh = bench::fresh_huge_page_buffer(kBlock);
      pread_all(fd, fresh.get(), kBlock);
    }));
    auto sc = [&] {
      return time([&] {
        const ShortCircuitCopy copied =
            rt::block_on(copy_through_short_circuit(&factory, false, block, kBlock, 0, buffer));
        if (copied.decision != ShortCircuitDecision::Hit) {
          std::fprintf(stderr, "the warm re-read did not go through the mapping\n");
          std::exit(1);
        }
      });
    };
    auto ref = [&] { return time([&] { pread_all(fd, buffer.data(), kBlock); }); };
    if (r % 2 == 0) {
      sc_ms.push_back(sc());
      pread_ms.push_back(ref());
    } else {
      pread_ms.push_back(ref());
      sc_ms.push_back(sc());
    }
    ratios.push_back(pread_ms.back() / sc_ms.back());
    // The mapping copied by the caller itself, as a borrowed slice is used.
    memcpy_ms.push_back(time([&] {
      auto cached = rt::block_on(factory.open_reader(block, kBlock));
      auto bytes = (*cached)->read_slice(0, kBlock);
      std::memcpy(buffer.data(), bytes->data(), kBlock);
    }));
  }
  ::close(fd);
  std::printf(
      "warm re-read of 64 MiB (median of %d): short-circuit %.2f ms (%.2f GiB/s), "
      "pread %.2f ms (%.2f GiB/s)\n",
      rounds, median(sc_ms), 1000.0 / 16 / median(sc_ms), median(pread_ms),
      1000.0 / 16 / median(pread_ms));
  std::printf("ratio pread/short-circuit: %.2f (goal >= 1.0)\n", median(ratios));
  std::printf("the caller's own memcpy from a borrowed slice: %.2f ms (%.2f GiB/s)\n",
              median(memcpy_ms), 1000.0 / 16 / median(memcpy_ms));
  // What a reader returning new memory pays on top: the first touch of it.
  std::printf("pread into a fresh huge-page buffer: %.2f ms (%.2f GiB/s)\n", median(fresh_ms),
              1000.0 / 16 / median(fresh_ms));
  bench::report("pread of 64 MiB into a fresh huge-page buffer vs a reused one",
                bench::figure(median(fresh_ms), "ms", 2), bench::figure(median(pread_ms), "ms", 2),
                median(fresh_ms) / median(pread_ms), "- (the price of new memory)");
  bench::report("short-circuit warm re-read of 64 MiB vs pread",
                bench::figure(median(sc_ms), "ms", 2), bench::figure(median(pread_ms), "ms", 2),
                median(ratios), ">= 1.0 (pread/sc)");
  return 0;
}
