// Cache-hit whole-file reads: read_file of a 64 MiB file whose pages are all
// in the page cache (1 MiB pages, cache on by properties), against pread of
// the same page files into one reused buffer, which is the least any cache
// hit must cost. Once with the local store and once with the io_uring store
// (when the kernel lets this process use it).
//
// read_file returns a new buffer each time, as a caller gets it; so does the
// reference the goal is set against (pread into a fresh buffer advised for
// huge pages); pread into memory that is already mapped is shown beside. Rounds alternate
// between the two and medians count (shared, noisy machines).
//
//   bench_cache_read [--rounds N] [--uring-threads N (default: the configured 2)]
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
#include <string>
#include <vector>

#include "bench/support/fresh_buffer.h"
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

// The SDK's result buffer in the memory of the fresh-buffer reference.
Result<FileBufferAllocation> huge_page_buffer(std::size_t size) {
  if (size == 0) return FileBufferAllocation{};
  bench::FreshBuffer buffer = bench::fresh_huge_page_buffer(size);
  if (!buffer) return SdkError::internal("posix_memalign");
  std::byte* data = buffer.get();
  std::shared_ptr<void> owner(buffer.release(), [](void* q) { std::free(q); });
  return FileBufferAllocation{data, std::move(owner)};
}

int run_store(fake::FakeCluster& cluster, const fs::path& dir, bool uring, int rounds,
              int uring_threads, const std::string& data) {
  const KorvaneConfig config = KorvaneConfig::from_properties_str(
      "korvane.master.rpc.addresses=" + cluster.master_address(0) +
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
      "\n");
  auto connected = rt::block_on(FileSystemContext::connect(config));
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<FileSystemContext> context = *connected;
  if (!context->cache_manager()) {
    std::fprintf(stderr, "the page cache did not open\n");
    return 1;
  }
  FileBufferAllocator allocate = allocate_heap_file_buffer;
  auto read_file = [&] {
    auto got =
        rt::block_on(KorvaneFileReader::read_file_with_context(context, "/bench/big", allocate));
    if (!got || got->size() != data.size()) {
      std::fprintf(stderr, "read_file failed\n");
      std::exit(1);
    }
  };
  read_file();  // fills the cache: every page is stored before the read returns
  const std::int64_t external_before = metrics_counter(metric::kCacheBytesReadExternal)->load();

  const auto status = cluster.status("/bench/big");
  const fs::path root = dir / std::to_string(kPage);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < kFileSize / kPage; ++i) {
    files.push_back(
        cache::page_path(root, cache::PageId(std::to_string(status->file_id()), i)).string());
  }
  std::vector<std::byte> reused(kFileSize);
  pread_pages(files, reused.data());  // touch the reused buffer once
  read_file();

  for (const bool huge : {false, true}) {
    allocate = huge ? FileBufferAllocator(huge_page_buffer) : allocate_heap_file_buffer;
    std::vector<double> hit_ms, pread_ms, fresh_ms;
    for (int r = 0; r < rounds; ++r) {
      auto time = [](auto&& f) {
        const auto start = Clock::now();
        f();
        return ms(Clock::now() - start);
      };
      auto hit = [&] { return time(read_file); };
      auto ref = [&] { return time([&] { pread_pages(files, reused.data()); }); };
      auto fresh = [&] {
        return time([&] {
          bench::FreshBuffer buffer = bench::fresh_huge_page_buffer(kFileSize);
          pread_pages(files, buffer.get());
        });
      };
      if (r % 2 == 0) {
        hit_ms.push_back(hit());
        pread_ms.push_back(ref());
        fresh_ms.push_back(fresh());
      } else {
        fresh_ms.push_back(fresh());
        pread_ms.push_back(ref());
        hit_ms.push_back(hit());
      }
    }
    if (metrics_counter(metric::kCacheBytesReadExternal)->load() != external_before) {
      std::fprintf(stderr, "a cache-hit read went to the workers\n");
      return 1;
    }
    const double h = median(hit_ms), p = median(pread_ms), f = median(fresh_ms);
    // Throughput ratios: pread time / read_file time (1.0 = as fast as
    // pread). read_file returns new memory, so the goal is against pread
    // into new memory; pread into mapped memory is the floor beside it.
    std::printf(
        "BENCH cache-hit read_file 64 MiB, %s store, %s result | %.2f ms (%.0f MiB/s) | "
        "pread of the page files into a fresh huge-page buffer %.2f ms (%.0f MiB/s); into a "
        "reused buffer %.2f ms (%.0f MiB/s) | %.2fx (reused %.2fx) | >= 0.8x of fresh\n",
        uring ? "io_uring" : "local", huge ? "huge-page" : "default heap", h, 64.0 / (h / 1000), f,
        64.0 / (f / 1000), p, 64.0 / (p / 1000), f / h, p / h);
  }
  (void)rt::block_on(context->close());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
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

  int rc = run_store(cluster, base / "local", false, rounds, uring_threads, data);
  if (rc == 0) {
    if (cache::uring::uring_available()) {
      rc = run_store(cluster, base / "uring", true, rounds, uring_threads, data);
    } else {
      std::printf(
          "BENCH cache-hit read_file 64 MiB, io_uring store | n/a | n/a | n/a | "
          "io_uring is not available here\n");
    }
  }
  fs::remove_all(base);
  return rc;
}
