#include "metrics_registry.h"

#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace korvane {

void MetricCell::lower() {
  std::int64_t current = value_.load(std::memory_order_relaxed);
  while (true) {
    const std::int64_t next = current > 0 ? current - 1 : 0;
    if (value_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// A map split into shards, each under its own read-write lock, so that
// concurrent first uses of different names rarely contend and a reader walking
// one shard does not hold up the others.
class MetricsRegistry::Map {
 public:
  MetricCellRef get_or_create(std::string_view name) {
    Shard& shard = shard_for(name);
    {
      std::shared_lock lock(shard.mutex);
      if (auto it = shard.cells.find(name); it != shard.cells.end()) return it->second;
    }
    auto fresh = std::make_shared<MetricCell>();
    std::unique_lock lock(shard.mutex);
    // The first insert wins: a cell inserted since the read above is kept.
    auto [it, inserted] = shard.cells.try_emplace(std::string(name), std::move(fresh));
    return it->second;
  }

  void for_each(const Visitor& visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [name, cell] : shard.cells) visit(name, cell->load());
    }
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, MetricCellRef, NameHash, std::equal_to<>> cells;
  };

  Shard& shard_for(std::string_view name) { return shards_[NameHash{}(name) % kShards]; }

  std::array<Shard, kShards> shards_;
};

MetricsRegistry::MetricsRegistry()
    : counters_(std::make_unique<Map>()), gauges_(std::make_unique<Map>()) {}

MetricsRegistry::~MetricsRegistry() = default;

MetricsRegistry& MetricsRegistry::global() {
  // Leaked on purpose: cells may be touched by threads that outlive static
  // destruction at process exit.
  static MetricsRegistry* const registry = new MetricsRegistry();
  return *registry;
}

std::shared_ptr<MetricsRegistry> MetricsRegistry::make_standalone() {
  // The constructor and destructor are private (only global() and this make
  // one), so the shared pointer gets a deleter written here.
  return std::shared_ptr<MetricsRegistry>(new MetricsRegistry(),
                                          [](MetricsRegistry* r) { delete r; });
}

MetricCellRef MetricsRegistry::counter(std::string_view name) {
  return counters_->get_or_create(name);
}

MetricCellRef MetricsRegistry::gauge(std::string_view name) { return gauges_->get_or_create(name); }

void MetricsRegistry::for_each_counter(const Visitor& visit) const { counters_->for_each(visit); }

void MetricsRegistry::for_each_gauge(const Visitor& visit) const { gauges_->for_each(visit); }

void update_cache_hit_rate() {
  MetricsRegistry& registry = MetricsRegistry::global();
  const std::int64_t hits = registry.counter(metric::kCacheBytesReadCache)->load();
  const std::int64_t misses = registry.counter(metric::kCacheBytesReadExternal)->load();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Counters hold whatever callers added; saturate rather than wrap.
  std::int64_t sum;
  if (__builtin_add_overflow(hits, misses, &sum)) sum = hits > 0 ? kMax : kMin;
  std::int64_t rate = 0;
  if (sum > 0) {
    std::int64_t scaled;
    if (__builtin_mul_overflow(hits, std::int64_t{100}, &scaled)) scaled = hits > 0 ? kMax : kMin;
    rate = scaled / sum;
  }
  registry.gauge(metric::kCacheHitRate)->store(rate);
}

}  // namespace korvane
