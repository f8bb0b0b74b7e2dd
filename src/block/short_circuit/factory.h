#pragma once

// ShortCircuitReaderFactory: reads of blocks whose worker runs on this host,
// straight from the worker's block files.
//
// The streams ask should_short_circuit() for each block, then open_reader(),
// read through the reader, and fall back to gRPC reads when the answer is no
// or the open fails; after a failed read through a reader they call
// invalidate(). The factory keeps opened readers in a TTL-LRU cache (one
// OpenLocalBlock lock and one mapping serve every read of a block until the
// entry expires), remembers failed blocks in a negative cache, and turns
// short-circuit reads off for the rest of its life after a block file open
// was refused for lack of permission (EACCES or EPERM). Each context owns one
// factory, so the switch-off is per context; the WARN keeps its fixed text,
// which says "for this process".
//
// should_short_circuit(block, length): false when disabled; else routes the
// block (select_worker; a failure means "not local"), looks it up in the
// negative cache (an entry younger than neg_cache_ttl: count
// Client.ShortCircuitNegCacheHits, false; an older one is removed) and
// answers true when the block's worker is the local worker, the factory is
// still enabled and length >= min_block_size.
//
// open_reader(block, length), in order:
//   1. cache entry younger than cache_ttl: Client.ShortCircuitCacheHits, the
//      cached reader; an older one is removed (Client.ShortCircuitCacheEvictions);
//   2. route (error: OpenLocalBlockFailed with it); a worker without address:
//      OpenLocalBlockFailed(Internal "short-circuit: worker has no address");
//   3. DEBUG "short-circuit acquiring local worker" {block_id, worker}; acquire
//      (error: OpenLocalBlockFailed with it). Steps 2-3 count nothing and
//      leave no negative entry;
//   4. OpenLocalBlock with block_size = length (error: count
//      Client.ShortCircuitOpenLocalFail, OpenLocalBlockFailed; no path: count,
//      OpenLocalBlockNoPath);
//   5. map the file with the granted block_size (else length; negative: 0)
//      as the expected length;
//   6. success: cache it (evicting the least recently used entry when full:
//      Client.ShortCircuitCacheEvictions) and return it;
//   failures of 4-5: a permission-denied open logs WARN "short-circuit
//   File::open EACCES — disabling SC for this process" {block_id} and
//   disables the factory; every such failure records a negative entry.
// invalidate(block): drops the cached reader; readers handed out stay usable.
//
// The factory must outlive the operations it returns (held by shared
// pointer by the context and the streams). No lock is held while routing, acquiring, opening or
// mapping; the two caches have one asynchronous lock each and none is held with the other. Two
// tasks missing the same block both open it; the later insertion wins. Log target:
// korvane_sdk::block::short_circuit::factory.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "block/router.h"
#include "block/short_circuit/local_block.h"
#include "block/short_circuit/lru.h"
#include "block/short_circuit/reader.h"
#include "config/korvane_config.h"
#include "rt/async_mutex.h"

namespace korvane {

struct ShortCircuitSettings {
  // How long a cached reader (and so its lock and mapping) is handed out.
  // Longer: fewer OpenLocalBlock calls; shorter: a replaced block is seen sooner.
  std::chrono::nanoseconds cache_ttl = std::chrono::seconds(30);
  // How long a failure keeps short-circuit reads of its block off.
  std::chrono::nanoseconds neg_cache_ttl = std::chrono::seconds(5);
  // Readers kept (at least 1); the negative cache keeps max(this, 64) blocks.
  std::size_t cache_capacity = 64;
  // Smaller blocks are read over gRPC (not negative).
  std::int64_t min_block_size = 0;
  ShortCircuitAdvise advise = ShortCircuitAdvise::Random;
  // MADV_HUGEPAGE on each mapping.
  bool thp = false;

  static ShortCircuitSettings from_config(const KorvaneConfig& config);
};

// What a stream did with a block. Each is counted under its row's metric;
// what is logged, and where, is the reading road's (io/block_access.h).
enum class ShortCircuitDecision : std::uint8_t {
  Hit,            // read through a reader
  Skipped,        // should_short_circuit said no: gRPC
  FallbackOpen,   // open_reader failed: gRPC
  FallbackRead,   // a read through the reader failed: invalidate, then gRPC
  SemanticError,  // the read was out of range: the caller's error, no fallback
};

struct ShortCircuitDecisionRow {
  ShortCircuitDecision decision;
  std::string_view metric;
};

const ShortCircuitDecisionRow& decision_row(ShortCircuitDecision decision);
// The decision after a read through a reader failed.
ShortCircuitDecision decision_after_read_error(const ShortCircuitError& error);

class ShortCircuitReaderFactory {
 public:
  ShortCircuitReaderFactory(
      ShortCircuitSettings settings, std::shared_ptr<WorkerRouter> router,
      std::shared_ptr<LocalWorkerClients> clients,
      MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
  // The context's factory: settings from `config` (whose SIGBUS guard the
  // context installs first, see sigbus.h).
  static std::shared_ptr<ShortCircuitReaderFactory> make(
      const KorvaneConfig& config, std::shared_ptr<WorkerRouter> router,
      std::shared_ptr<LocalWorkerClients> clients);
  ShortCircuitReaderFactory(const ShortCircuitReaderFactory&) = delete;
  ShortCircuitReaderFactory& operator=(const ShortCircuitReaderFactory&) = delete;

  boost::asio::awaitable<bool> should_short_circuit(std::int64_t block_id, std::int64_t length);
  boost::asio::awaitable<Result<LocalBlockReader::Ref, ShortCircuitError>> open_reader(
      std::int64_t block_id, std::int64_t length);
  boost::asio::awaitable<void> invalidate(std::int64_t block_id);

  // True once a permission-denied open switched short-circuit reads off.
  bool disabled() const { return disabled_.load(); }
  const ShortCircuitSettings& settings() const { return settings_; }

 private:
  struct Cached {
    LocalBlockReader::Ref reader;
    std::chrono::steady_clock::time_point inserted;
  };

  bool is_local(std::int64_t block_id);
  boost::asio::awaitable<Result<LocalBlockReader::Ref, ShortCircuitError>> open_uncached(
      std::int64_t block_id, std::int64_t length);
  std::chrono::nanoseconds age(std::chrono::steady_clock::time_point since) const;

  const ShortCircuitSettings settings_;
  const std::shared_ptr<WorkerRouter> router_;
  const std::shared_ptr<LocalWorkerClients> clients_;
  const MonotonicClock clock_;
  std::atomic<bool> disabled_{false};

  rt::AsyncMutex reader_mu_;
  LruMap<std::int64_t, Cached> readers_;
  rt::AsyncMutex neg_mu_;
  LruMap<std::int64_t, std::chrono::steady_clock::time_point> failures_;
};

}  // namespace korvane
