/*
 * Lets a cache test run coroutines step by step and check what they left on disk and in the
 * metrics. run() turns an awaitable into a plain result, while the file helpers look at the disk
 * directly, past the cache. A MetricDeltas must be made before the operation it measures, since
 * its constructor takes the baseline. ManualClock reaches a cache through fn(), and NullManager is
 * a base for fakes that override a few calls.
 */
#pragma once
// Small helpers of the page-cache suites: running operations, files on disk,
// metric deltas and a hand-moved clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cache/bytes.h"
#include "cache/manager.h"
#include "metrics_registry.h"
#include "testing/support/run.h"
#include "testing/support/temp_dir.h"

namespace korvane::cache::testing {

using korvane::testing::TempDir;
namespace fs = std::filesystem;

// The default argument is evaluated at the call site, so `where` names the caller's line, not this
// helper's.
template <class T>
T run(boost::asio::awaitable<T> op,
      const std::source_location& where = std::source_location::current()) {
  return korvane::testing::run_inside_runtime(std::move(op), where);
}

inline Bytes bytes_of(std::string_view text) { return Bytes::copy_of(text); }
inline std::string text_of(const Bytes& b) { return std::string(b.view()); }

inline std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file sets failbit on `s`, but str() still gives "", which stays distinct from the
  // nullopt of a file that can't be opened.
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream ends with this statement, so the text is flushed and the file closed
  // before returning.
  std::ofstream(p, std::ios::binary) << text;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at a link itself, not its target. The mask drops the file type: 0100644 becomes
  // 0644. A failure gives 0, just like a file with no permission bits.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every path below `root` (relative, sorted), links not followed.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // On an error the iterator becomes the end iterator instead of throwing, so a missing root gives
  // an empty list.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Counter and gauge values relative to when the object was made (the
// registry is process-wide and never reset).
class MetricDeltas {
 public:
  MetricDeltas() {
    MetricsRegistry::global().for_each_counter(
        [&](std::string_view n, std::int64_t v) { start_[std::string(n)] = v; });
  }
  std::int64_t operator[](std::string_view name) const {
    auto it = start_.find(std::string(name));
    // A counter registered after the snapshot has no baseline and counts from 0. With a baseline
    // of 5 and a value of 8, the result is 3.
    return metrics_counter(name)->load() - (it == start_.end() ? 0 : it->second);
  }
  // Names of the Client.Cache* counters that changed.
  std::vector<std::string> changed() const {
    std::vector<std::string> out;
    MetricsRegistry::global().for_each_counter([&](std::string_view n, std::int64_t v) {
      auto it = start_.find(std::string(n));
      if (n.starts_with("Client.Cache") && v != (it == start_.end() ? 0 : it->second)) {
        out.emplace_back(n);
      }
    });
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::map<std::string, std::int64_t> start_;
};

inline std::int64_t gauge(std::string_view name) { return metrics_gauge(name)->load(); }

// A monotonic clock that moves only when told.
class ManualClock {
 public:
  rt::Clock::time_point now() const {
    return rt::Clock::time_point(rt::Clock::duration(ticks_.load()));
  }
  void advance(rt::Clock::duration d) { ticks_ += d.count(); }
  // The function holds a plain pointer to this clock, so the clock must outlive whatever calls it.
  CacheClock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<rt::Clock::rep> ticks_{rt::Clock::duration(std::chrono::hours(1)).count()};
};

// A manager that holds nothing: every read misses, every store is refused.
// Tests override what they watch.
class NullManager : public CacheManager {
 public:
  boost::asio::awaitable<bool> put(const PageId&, Bytes,
                                   std::optional<FileIdentity> = std::nullopt) override {
    co_return false;
  }
  void put_async(PageId, Bytes, std::optional<FileIdentity> = std::nullopt) override {}
  boost::asio::awaitable<Bytes> get(const PageId&, std::uint64_t, std::uint64_t) override {
    co_return Bytes{};
  }
  boost::asio::awaitable<std::uint64_t> get_into(const PageId&, std::uint64_t,
                                                 std::span<std::byte>) override {
    co_return 0;
  }
  boost::asio::awaitable<std::vector<Bytes>> get_batch(
      std::vector<PageReadRequest> requests) override {
    co_return std::vector<Bytes>(requests.size());
  }
  boost::asio::awaitable<std::vector<std::uint64_t>> get_batch_into(
      std::vector<PageReadInto> requests) override {
    // Parentheses give one zero per request; braces would give a single element holding the count.
    co_return std::vector<std::uint64_t>(requests.size());
  }
  boost::asio::awaitable<bool> delete_page(const PageId&) override { co_return false; }
  boost::asio::awaitable<void> invalidate_file(std::string_view) override { co_return; }
  boost::asio::awaitable<void> file_overwritten(std::string_view, FileIdentity) override {
    co_return;
  }
  CacheState state() const override { return CacheState::Ready; }
  std::uint64_t page_size() const override { return 10; }
};

}  // namespace korvane::cache::testing
