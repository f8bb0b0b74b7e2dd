#pragma once

// The process-wide store of the client's Client.* metrics: two independent
// maps (counters, gauges) from a name to a shared cell holding a signed
// 64-bit integer. Cells are created with 0 on first use (the first insert
// wins), never removed and never reset. Updating a cell is one atomic
// operation and takes no lock; components may keep their cells.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace korvane {

class MetricCell {
 public:
  void add(std::int64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void increment() { add(1); }
  void store(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t load() const { return value_.load(std::memory_order_relaxed); }

  // The in-progress gauges: up by one when a thing starts, down by one when
  // it ends, never below 0 (a lower step on 0 or less stores 0).
  void raise() { add(1); }
  void lower();

 private:
  std::atomic<std::int64_t> value_{0};
};

using MetricCellRef = std::shared_ptr<MetricCell>;

class MetricsRegistry {
 public:
  // The one registry of the process, made on first use and never destroyed.
  static MetricsRegistry& global();
  // A registry of its own, apart from the process-wide one, for code that
  // reads a registry (the reporters) to be tested against known contents.
  static std::shared_ptr<MetricsRegistry> make_standalone();

  MetricCellRef counter(std::string_view name);
  MetricCellRef gauge(std::string_view name);

  // Walk a map: every entry's name and current value, shard by shard, in no
  // meaningful order. Entries created during the walk may be missed.
  using Visitor = std::function<void(std::string_view name, std::int64_t value)>;
  void for_each_counter(const Visitor& visit) const;
  void for_each_gauge(const Visitor& visit) const;

  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

 private:
  class Map;  // a sharded concurrent map (metrics_registry.cc)

  MetricsRegistry();
  ~MetricsRegistry();

  std::unique_ptr<Map> counters_;
  std::unique_ptr<Map> gauges_;
};

// Shorthands for MetricsRegistry::global().
inline MetricCellRef metrics_counter(std::string_view name) {
  return MetricsRegistry::global().counter(name);
}
inline MetricCellRef metrics_gauge(std::string_view name) {
  return MetricsRegistry::global().gauge(name);
}

// Client.CacheHitRate = 100 * Client.CacheBytesReadCache /
// (Client.CacheBytesReadCache + Client.CacheBytesReadExternal), a whole
// percentage truncated toward zero; 0 when the sum is not positive.
void update_cache_hit_rate();

// The metric names, as the components count them.
namespace metric {
// master client
inline constexpr std::string_view kGetStatusOps = "Client.GetStatusOps";
inline constexpr std::string_view kGetStatusLatencyUs = "Client.GetStatusLatencyUs";
inline constexpr std::string_view kListStatusOps = "Client.ListStatusOps";
inline constexpr std::string_view kListStatusLatencyUs = "Client.ListStatusLatencyUs";
inline constexpr std::string_view kCreateFileOps = "Client.CreateFileOps";
inline constexpr std::string_view kCreateDirOps = "Client.CreateDirOps";
inline constexpr std::string_view kDeleteOps = "Client.DeleteOps";
inline constexpr std::string_view kRenameOps = "Client.RenameOps";
inline constexpr std::string_view kRpcErrorsTotal = "Client.RpcErrorsTotal";
inline constexpr std::string_view kRpcAuthErrors = "Client.RpcAuthErrors";
inline constexpr std::string_view kRpcUnavailableErrors = "Client.RpcUnavailableErrors";
// block reader and writer, file writer
inline constexpr std::string_view kBlocksReadTotal = "Client.BlocksReadTotal";
inline constexpr std::string_view kBytesReadLocal = "Client.BytesReadLocal";
inline constexpr std::string_view kBlocksReadInProgress = "Client.BlocksReadInProgress";
inline constexpr std::string_view kBlocksWrittenTotal = "Client.BlocksWrittenTotal";
inline constexpr std::string_view kBlocksWrittenInProgress = "Client.BlocksWrittenInProgress";
inline constexpr std::string_view kBytesWrittenLocal = "Client.BytesWrittenLocal";
inline constexpr std::string_view kBytesWrittenUfs = "Client.BytesWrittenUfs";
// short-circuit reads
inline constexpr std::string_view kShortCircuitDecisionHit = "Client.ShortCircuitDecisionHit";
inline constexpr std::string_view kShortCircuitDecisionSkipped =
    "Client.ShortCircuitDecisionSkipped";
inline constexpr std::string_view kShortCircuitDecisionSemanticError =
    "Client.ShortCircuitDecisionSemanticError";
inline constexpr std::string_view kShortCircuitDecisionFallbackOpen =
    "Client.ShortCircuitDecisionFallbackOpen";
inline constexpr std::string_view kShortCircuitDecisionFallbackRead =
    "Client.ShortCircuitDecisionFallbackRead";
inline constexpr std::string_view kShortCircuitCacheHits = "Client.ShortCircuitCacheHits";
inline constexpr std::string_view kShortCircuitCacheEvictions = "Client.ShortCircuitCacheEvictions";
inline constexpr std::string_view kShortCircuitNegCacheHits = "Client.ShortCircuitNegCacheHits";
inline constexpr std::string_view kShortCircuitOpenSuccess = "Client.ShortCircuitOpenSuccess";
inline constexpr std::string_view kShortCircuitOpenLocalFail = "Client.ShortCircuitOpenLocalFail";
inline constexpr std::string_view kShortCircuitFileOpenFail = "Client.ShortCircuitFileOpenFail";
inline constexpr std::string_view kShortCircuitMmapFail = "Client.ShortCircuitMmapFail";
inline constexpr std::string_view kShortCircuitActiveReaders = "Client.ShortCircuitActiveReaders";
inline constexpr std::string_view kShortCircuitReadCalls = "Client.ShortCircuitReadCalls";
inline constexpr std::string_view kShortCircuitReadBytes = "Client.ShortCircuitReadBytes";
// worker client pool
inline constexpr std::string_view kWorkerReconnectsTotal = "Client.WorkerReconnectsTotal";
inline constexpr std::string_view kWorkerReconnectsCoalesced = "Client.WorkerReconnectsCoalesced";
// page cache
inline constexpr std::string_view kCacheBytesReadExternal = "Client.CacheBytesReadExternal";
inline constexpr std::string_view kCacheBytesRequestedExternal =
    "Client.CacheBytesRequestedExternal";
inline constexpr std::string_view kCachePageReadExternalTimeNanos =
    "Client.CachePageReadExternalTimeNanos";
inline constexpr std::string_view kCacheBytesReadCache = "Client.CacheBytesReadCache";
inline constexpr std::string_view kCachePageReadCacheTimeNanos =
    "Client.CachePageReadCacheTimeNanos";
inline constexpr std::string_view kCacheBytesDiscarded = "Client.CacheBytesDiscarded";
inline constexpr std::string_view kCachePagesDiscarded = "Client.CachePagesDiscarded";
inline constexpr std::string_view kCacheGetErrors = "Client.CacheGetErrors";
inline constexpr std::string_view kCacheGetNotReadyErrors = "Client.CacheGetNotReadyErrors";
inline constexpr std::string_view kCacheGetStoreReadErrors = "Client.CacheGetStoreReadErrors";
inline constexpr std::string_view kCacheBytesWrittenCache = "Client.CacheBytesWrittenCache";
inline constexpr std::string_view kCacheBytesEvicted = "Client.CacheBytesEvicted";
inline constexpr std::string_view kCachePagesEvicted = "Client.CachePagesEvicted";
inline constexpr std::string_view kCachePutErrors = "Client.CachePutErrors";
inline constexpr std::string_view kCachePutBenignRacingErrors = "Client.CachePutBenignRacingErrors";
inline constexpr std::string_view kCachePutInsufficientSpaceErrors =
    "Client.CachePutInsufficientSpaceErrors";
inline constexpr std::string_view kCachePutNotReadyErrors = "Client.CachePutNotReadyErrors";
inline constexpr std::string_view kCachePutStoreWriteErrors = "Client.CachePutStoreWriteErrors";
inline constexpr std::string_view kCachePutAsyncRejectionErrors =
    "Client.CachePutAsyncRejectionErrors";
inline constexpr std::string_view kCacheDeleteFromStoreErrors = "Client.CacheDeleteFromStoreErrors";
inline constexpr std::string_view kCacheDeleteErrors = "Client.CacheDeleteErrors";
inline constexpr std::string_view kCacheDeleteNonExistingPageErrors =
    "Client.CacheDeleteNonExistingPageErrors";
inline constexpr std::string_view kCacheDeleteStoreDeleteErrors =
    "Client.CacheDeleteStoreDeleteErrors";
// page cache gauges
inline constexpr std::string_view kCacheHitRate = "Client.CacheHitRate";
inline constexpr std::string_view kCachePages = "Client.CachePages";
inline constexpr std::string_view kCacheSpaceAvailable = "Client.CacheSpaceAvailable";
inline constexpr std::string_view kCacheSpaceUsed = "Client.CacheSpaceUsed";
inline constexpr std::string_view kCacheSpaceUsedCount = "Client.CacheSpaceUsedCount";
inline constexpr std::string_view kCacheState = "Client.CacheState";
}  // namespace metric

}  // namespace korvane
