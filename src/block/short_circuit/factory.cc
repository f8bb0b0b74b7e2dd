/*
 * Decides whether a block can be read directly from a local file, opens such files and keeps their
 * readers for reuse. A caller asks should_short_circuit first, then open_reader, which returns a
 * cached reader or has open_uncached obtain a path from the worker and open it. A failed grant or
 * file open is remembered per block, and the gate refuses that block until the entry expires; a
 * permission failure closes the gate for every block. The reader cache and the failure cache each
 * have their own async mutex, and neither is held while a block is being opened.
 */
#include "block/short_circuit/factory.h"

#include <algorithm>
#include <array>

#include "log/log.h"
#include "metrics_registry.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::block::short_circuit::factory";
// A floor for the failure cache alone: a reader cache of capacity 1 still comes with room for 64
// failed blocks.
constexpr std::size_t kMinNegativeCapacity = 64;

using Row = ShortCircuitDecisionRow;

constexpr std::array<Row, 5> kDecisions{{
    {ShortCircuitDecision::Hit, metric::kShortCircuitDecisionHit},
    {ShortCircuitDecision::Skipped, metric::kShortCircuitDecisionSkipped},
    {ShortCircuitDecision::FallbackOpen, metric::kShortCircuitDecisionFallbackOpen},
    {ShortCircuitDecision::FallbackRead, metric::kShortCircuitDecisionFallbackRead},
    {ShortCircuitDecision::SemanticError, metric::kShortCircuitDecisionSemanticError},
}};

// Evaluated at compile time, so that decision_row can use the enum value as an index without a
// search.
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kDecisions.size(); ++i) {
    if (static_cast<std::size_t>(kDecisions[i].decision) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "one row per decision, in the enum's order");
// The order check alone would accept a table whose last row is gone; comparing the size with the
// last row's enum value catches that.
static_assert(kDecisions.size() ==
              static_cast<std::size_t>(ShortCircuitDecision::SemanticError) + 1);

}  // namespace

const ShortCircuitDecisionRow& decision_row(ShortCircuitDecision decision) {
  return kDecisions[static_cast<std::size_t>(decision)];
}

ShortCircuitDecision decision_after_read_error(const ShortCircuitError& error) {
  return error.kind() == ShortCircuitError::Kind::OutOfRange ? ShortCircuitDecision::SemanticError
                                                             : ShortCircuitDecision::FallbackRead;
}

ShortCircuitSettings ShortCircuitSettings::from_config(const KorvaneConfig& config) {
  ShortCircuitSettings s;
  // A TTL of zero is passed on as it is: age() is never below zero, so no entry counts as fresh
  // and that cache gives no hits.
  s.cache_ttl = config.short_circuit_cache_ttl;
  s.neg_cache_ttl = config.short_circuit_neg_cache_ttl;
  // A capacity of 0 becomes 1 and a negative minimum size becomes 0, which lets blocks of length 0
  // pass the size test.
  s.cache_capacity = std::max<std::uint64_t>(config.short_circuit_cache_capacity, 1);
  s.min_block_size = std::max<std::int64_t>(config.short_circuit_min_block_size, 0);
  s.advise = parse_short_circuit_advise(config.short_circuit_advise);
  s.thp = config.short_circuit_thp;
  return s;
}

// The capacity is raised to 1 again here because settings can also be filled in without
// from_config.
ShortCircuitReaderFactory::ShortCircuitReaderFactory(ShortCircuitSettings settings,
                                                     std::shared_ptr<WorkerRouter> router,
                                                     std::shared_ptr<LocalWorkerClients> clients,
                                                     MonotonicClock clock)
    : settings_(settings),
      router_(std::move(router)),
      clients_(std::move(clients)),
      clock_(std::move(clock)),
      readers_(std::max<std::size_t>(settings.cache_capacity, 1)),
      failures_(std::max(settings.cache_capacity, kMinNegativeCapacity)) {}

std::shared_ptr<ShortCircuitReaderFactory> ShortCircuitReaderFactory::make(
    const KorvaneConfig& config, std::shared_ptr<WorkerRouter> router,
    std::shared_ptr<LocalWorkerClients> clients) {
  return std::make_shared<ShortCircuitReaderFactory>(ShortCircuitSettings::from_config(config),
                                                     std::move(router), std::move(clients));
}

// A clock reading earlier than the stored time counts as age zero, so the entry is treated as just
// made.
std::chrono::nanoseconds ShortCircuitReaderFactory::age(
    std::chrono::steady_clock::time_point since) const {
  return std::max<std::chrono::nanoseconds>(clock_() - since, std::chrono::nanoseconds::zero());
}

// Knowing that a local worker exists is not enough: select_worker turns to the ring when that
// worker has no address, so the chosen id is compared with the local one.
bool ShortCircuitReaderFactory::is_local(std::int64_t block_id) {
  Result<WorkerInfo> chosen = router_->select_worker(block_id);
  if (!chosen || !chosen->has_id()) return false;
  std::optional<std::int64_t> local = router_->local_worker_id();
  return local && *local == chosen->id();
}

asio::awaitable<bool> ShortCircuitReaderFactory::should_short_circuit(std::int64_t block_id,
                                                                      std::int64_t length) {
  if (disabled_.load()) co_return false;
  const bool local = is_local(block_id);
  const bool disabled = disabled_.load();
  {
    rt::AsyncMutex::Guard lock = co_await neg_mu_.lock();
    // The failure is looked up even for a block that is not local, so the hit counter includes
    // those. With a TTL of 10 s, an entry 4 s old refuses the block, while one 10 s old is erased
    // and the block may be tried again.
    if (auto* failed = failures_.get(block_id)) {
      if (age(*failed) < settings_.neg_cache_ttl) {
        metrics_counter(metric::kShortCircuitNegCacheHits)->increment();
        co_return false;
      }
      failures_.erase(block_id);
    }
  }
  co_return local && !disabled && length >= settings_.min_block_size;
}

asio::awaitable<Result<LocalBlockReader::Ref, ShortCircuitError>>
ShortCircuitReaderFactory::open_reader(std::int64_t block_id, std::int64_t length) {
  {
    // The lock covers only the lookup, so a slow open does not hold up readers of other blocks.
    // Two callers that miss on the same block may therefore both open it, and each gets the reader
    // it opened.
    rt::AsyncMutex::Guard lock = co_await reader_mu_.lock();
    if (Cached* cached = readers_.get(block_id)) {
      if (age(cached->inserted) < settings_.cache_ttl) {
        metrics_counter(metric::kShortCircuitCacheHits)->increment();
        // The result is taken while the lock is held, because the pointer leads into the cache and
        // another task could erase the entry afterwards.
        co_return cached->reader;
      }
      readers_.erase(block_id);
      metrics_counter(metric::kShortCircuitCacheEvictions)->increment();
    }
  }
  Result<LocalBlockReader::Ref, ShortCircuitError> opened =
      co_await open_uncached(block_id, length);
  if (opened) {
    rt::AsyncMutex::Guard lock = co_await reader_mu_.lock();
    // The entry's age counts from the end of the open, not from the request.
    if (readers_.put(block_id, Cached{*opened, clock_()})) {
      metrics_counter(metric::kShortCircuitCacheEvictions)->increment();
    }
  }
  co_return opened;
}

asio::awaitable<Result<LocalBlockReader::Ref, ShortCircuitError>>
ShortCircuitReaderFactory::open_uncached(std::int64_t block_id, std::int64_t length) {
  // Selects afresh and does not test for locality, so it relies on the caller having passed the
  // gate.
  Result<WorkerInfo> chosen = router_->select_worker(block_id);
  if (!chosen) co_return ShortCircuitError::open_local_block_failed(std::move(chosen).error());
  if (!chosen->has_address()) {
    co_return ShortCircuitError::open_local_block_failed(
        SdkError::internal("short-circuit: worker has no address"));
  }
  const std::string address = worker_rpc_address(chosen->address());
  KLOG_DEBUG(kTarget, "short-circuit acquiring local worker", log::display("block_id", block_id),
             log::text("worker", address));
  Result<std::shared_ptr<LocalBlockOpener>> client = co_await clients_->acquire(address);
  // This return and the two above leave the failure cache alone: without a worker, an address or a
  // client, nothing has been learned about the block itself.
  if (!client) co_return ShortCircuitError::open_local_block_failed(std::move(client).error());

  // The inner coroutine gathers the refused grant, the missing path and the failed open into one
  // result, so that all three reach the failure handling below. Its references stay valid because
  // it is awaited right here.
  Result<LocalBlockReader::Ref, ShortCircuitError> opened =
      co_await [&]() -> asio::awaitable<Result<LocalBlockReader::Ref, ShortCircuitError>> {
    Result<LocalBlockGrant> grant =
        co_await (*client)->open_local_block(block_id, length, std::nullopt);
    if (!grant) {
      metrics_counter(metric::kShortCircuitOpenLocalFail)->increment();
      // A pooled connection whose session the worker forgot is refused on
      // every later open too, and the fall-back reads need not land on the
      // same slot to renew it: drop it, or short-circuit reads stay off. A
      // silent worker is remembered, so the fall-back does not wait on it.
      clients_->note_failure(address, grant.error());
      co_return ShortCircuitError::open_local_block_failed(std::move(grant).error());
    }
    if (!grant->response.has_path()) {
      metrics_counter(metric::kShortCircuitOpenLocalFail)->increment();
      co_return ShortCircuitError::open_local_block_no_path();  // the grant's guard unlocks
    }
    // The size reported by the worker wins over the caller's length. A negative value is raised to
    // 0 before the cast, since -1 would turn into an enormous unsigned size.
    const std::int64_t size =
        grant->response.has_block_size() ? grant->response.block_size() : length;
    // Local file metadata calls only (open, fstat, mmap), on a cache miss:
    // cheaper here than a hop to the blocking pool.
    co_return LocalBlockReader::open(block_id, grant->response.path(),
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                                     settings_.advise, settings_.thp, std::move(grant->guard));
  }();
  if (opened) co_return opened;

  // Missing rights usually belong to the process, not to one block, so trying other blocks would
  // tend to fail the same way. Readers already cached are not dropped.
  if (opened.error().is_permission_denied()) {
    KLOG_WARN(kTarget, "short-circuit File::open EACCES — disabling SC for this process",
              log::display("block_id", block_id));
    disabled_.store(true);
  }
  {
    rt::AsyncMutex::Guard lock = co_await neg_mu_.lock();
    // Stamped after the attempt, so the full TTL runs from the failure, however long the open
    // took.
    failures_.put(block_id, clock_());
  }
  co_return opened;
}

asio::awaitable<void> ShortCircuitReaderFactory::invalidate(std::int64_t block_id) {
  LocalBlockReader::Ref dropped;
  {
    rt::AsyncMutex::Guard lock = co_await reader_mu_.lock();
    if (Cached* cached = readers_.get(block_id)) {
      // Moved out before the erase, which ends the life of the entry that cached points to.
      // Callers that hold their own Ref keep it, and the failure cache is not touched, so the
      // block can be opened again at once.
      dropped = std::move(cached->reader);
      readers_.erase(block_id);
    }
  }
  // `dropped` goes here, outside the lock.
}

}  // namespace korvane
