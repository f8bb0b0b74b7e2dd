#include "client/worker_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "log/log.h"
#include "metrics_registry.h"
#include "rt/deadline.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::worker";

// Larger than every generation: a slot reconnected with this as the observed
// generation is always reconnected.
constexpr std::uint64_t kAlwaysStale = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// A concurrent hash map: the key's hash picks one of a fixed number of
// shards, each an ordinary map under its own reader-writer lock. Locks are
// held for one lookup, insertion or removal, never across a suspension.
template <class V>
class WorkerClientPool::ShardedMap {
 public:
  // The value under `key`, or nullopt.
  std::optional<V> find(std::string_view key) const {
    const Shard& s = shard(key);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // The value under `key`, inserting make() first when there is none.
  template <class Make>
  V find_or_insert(std::string_view key, Make make) {
    Shard& s = shard(key);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(std::string(key), make()).first;
    return it->second;
  }

  void insert_if_absent(std::string_view key, V value) {
    Shard& s = shard(key);
    std::unique_lock lk(s.mu);
    if (!s.map.contains(key)) s.map.emplace(std::string(key), std::move(value));
  }

  void insert_or_assign(std::string_view key, V value) {
    Shard& s = shard(key);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::string(key), std::move(value));
    } else {
      it->second = std::move(value);
    }
  }

  // Every entry, each shard under its read lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      for (const auto& [key, value] : s.map) f(key, value);
    }
  }

  // Whether an entry was removed.
  bool erase(std::string_view key) {
    Shard& s = shard(key);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard(std::string_view key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard(std::string_view key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

namespace {

// A write silence's first trial waits at least a time-to-live, and ten write
// bounds: each trial that fails costs a real write its bound.
WorkerPoolOptions with_trial_wait(WorkerPoolOptions options, const KorvaneConfig& config) {
  if (options.trial_wait.count() <= 0) {
    const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(
        WorkerWaitBounds::from_config(config).write);
    const auto ten_bounds =
        bound > std::chrono::nanoseconds::max() / 10 ? std::chrono::nanoseconds::max() : bound * 10;
    options.trial_wait = std::max(options.silence_ttl, ten_bounds);
  }
  return options;
}

}  // namespace

WorkerClientPool::WorkerClientPool(KorvaneConfig config, Connector connector, Options options)
    : config_(std::move(config)),
      connector_(connector),
      silences_(std::make_shared<SilentWorkers>(std::move(connector),
                                                with_trial_wait(std::move(options), config_))),
      reconnect_locks_(std::make_unique<ShardedMap<std::shared_ptr<rt::AsyncMutex>>>()),
      slot_counters_(std::make_unique<ShardedMap<std::shared_ptr<std::atomic<std::size_t>>>>()),
      clients_(std::make_unique<ShardedMap<WorkerClient>>()),
      pool_size_(config_.worker_pool_size == 0 ? 1 : config_.worker_pool_size) {}

WorkerClientPool::~WorkerClientPool() { stop_probes(); }

void WorkerClientPool::stop_probes() { silences_->stop_probes(); }

std::shared_ptr<WorkerClientPool> WorkerClientPool::make(KorvaneConfig config, Options options) {
  // The connectors have their own copy of the configuration: probes use
  // them without the pool.
  auto shared = std::make_shared<const KorvaneConfig>(config.clone());
  Connector connect = [shared](std::string addr) -> asio::awaitable<Result<WorkerClient>> {
    return WorkerClient::connect(std::move(addr), shared->clone());
  };
  if (!options.probe_connector) {
    options.probe_connector = [shared](std::string addr,
                                       std::function<void(std::chrono::nanoseconds)> knock_answered)
        -> asio::awaitable<Result<WorkerClient>> {
      return WorkerClient::connect_patiently(std::move(addr), shared->clone(),
                                             std::move(knock_answered));
    };
  }
  return std::make_shared<WorkerClientPool>(std::move(config), std::move(connect),
                                            std::move(options));
}

std::shared_ptr<WorkerClientPool> WorkerClientPool::make(KorvaneConfig config, Connector connector,
                                                         Options options) {
  return std::make_shared<WorkerClientPool>(std::move(config), std::move(connector),
                                            std::move(options));
}

// ---------------------------------------------------------------------------
// Slots

std::size_t WorkerClientPool::next_slot(std::string_view addr) {
  if (pool_size_ == 1) return 0;
  std::optional<std::shared_ptr<std::atomic<std::size_t>>> counter = slot_counters_->find(addr);
  if (!counter) {
    counter = slot_counters_->find_or_insert(
        addr, [] { return std::make_shared<std::atomic<std::size_t>>(0); });
  }
  return (*counter)->fetch_add(1, std::memory_order_relaxed) % pool_size_;
}

std::size_t WorkerClientPool::peek_slot(std::string_view addr) const {
  if (pool_size_ == 1) return 0;
  std::optional<std::shared_ptr<std::atomic<std::size_t>>> counter = slot_counters_->find(addr);
  return counter ? (*counter)->load(std::memory_order_relaxed) % pool_size_ : 0;
}

std::size_t WorkerClientPool::slots_used(std::string_view addr) const {
  if (pool_size_ == 1) return 1;
  // Slots are handed out in turn from 0, so the address's counter bounds the
  // slots that can hold an entry or a lock: pool_size may be configured far
  // above the slots ever used (more than could be listed).
  std::optional<std::shared_ptr<std::atomic<std::size_t>>> counter = slot_counters_->find(addr);
  if (!counter) return 0;
  return std::min(pool_size_, (*counter)->load(std::memory_order_relaxed));
}

std::string WorkerClientPool::slot_key(std::string_view addr, std::size_t slot) const {
  std::string key(addr);
  if (pool_size_ > 1) {
    key += '#';
    key += std::to_string(slot);
  }
  return key;
}

std::shared_ptr<rt::AsyncMutex> WorkerClientPool::slot_lock(std::string_view key) {
  return reconnect_locks_->find_or_insert(key, [] { return std::make_shared<rt::AsyncMutex>(); });
}

void WorkerClientPool::insert_entry(const std::string& key, WorkerClient client) {
  clients_->insert_or_assign(key, std::move(client));
}

void WorkerClientPool::remove_entry(const std::string& key) { clients_->erase(key); }

std::shared_ptr<const WorkerClientPool::ClientMap> WorkerClientPool::snapshot() const {
  auto copy = std::make_shared<ClientMap>();
  clients_->for_each(
      [&](const std::string& key, const WorkerClient& client) { copy->emplace(key, client); });
  return copy;
}

asio::awaitable<Result<WorkerClient>> WorkerClientPool::connect_stamped(const std::string& addr) {
  Result<WorkerClient> connected = co_await connector_(addr);
  if (!connected) {
    if (worker_silent(connected.error())) {
      remember_silent(addr, connected.error());
    } else if (!says_nothing_of_worker(connected.error())) {
      // Refused at once (the worker's word, or the network's given at
      // once): the next connect is cheap, and a restarted worker is used
      // again as soon as it listens. A failure on this side says nothing,
      // and changes nothing of the memory.
      silences_->forget(addr);
    }
    co_return connected;
  }
  connected->set_generation(next_generation_.fetch_add(1, std::memory_order_relaxed));
  co_return connected;
}

// ---------------------------------------------------------------------------
// Silent workers

SilentWorkers::Sink WorkerClientPool::sink() {
  std::weak_ptr<WorkerClientPool> self = weak_from_this();
  return std::weak_ptr<HeardSink>(self);
}

void WorkerClientPool::remember_silent(std::string_view addr, SdkError error,
                                       WorkerDirection direction) {
  silences_->remember(addr, error, direction, sink());
}

std::optional<SdkError> WorkerClientPool::silence_of(std::string_view addr,
                                                     WorkerDirection direction) const {
  return silences_->silence_of(addr, direction);
}

bool WorkerClientPool::silent(std::string_view addr, WorkerDirection direction) const {
  return silences_->silent(addr, direction);
}

asio::awaitable<Result<void>> WorkerClientPool::hear_now(std::string addr,
                                                         WorkerDirection direction) {
  std::shared_ptr<WorkerClientPool> self = shared_from_this();
  co_return co_await silences_->hear_now(std::move(addr), direction, hear_bound(direction), sink());
}

namespace {

// acquire_for for an address remembered silent: the worker is heard from
// first. The awaitable outlives the call that made it, so it owns the pool
// and the address.
asio::awaitable<Result<WorkerClient>> hear_then_acquire(std::shared_ptr<WorkerClientPool> pool,
                                                        std::string addr,
                                                        WorkerDirection direction) {
  Result<void> heard = co_await pool->hear_now(addr, direction);
  if (!heard) co_return std::move(heard).error();
  co_return co_await pool->acquire(std::move(addr));
}

}  // namespace

// Not a coroutine: an operation pays for a frame of its own here only for a
// worker that is remembered. Any other awaits acquire()'s own frame, which
// holds the address and, once it runs, the pool.
asio::awaitable<Result<WorkerClient>> WorkerClientPool::acquire_for(std::string addr,
                                                                    WorkerDirection direction,
                                                                    bool ask_now) {
  if (!ask_now || !silent(addr, direction)) return acquire(std::move(addr));
  return hear_then_acquire(shared_from_this(), std::move(addr), direction);
}

bool WorkerClientPool::write_trial_waiting() const { return silences_->trial_waiting(); }

std::vector<std::string> WorkerClientPool::write_trials_waiting() const {
  return silences_->waiting_trials();
}

std::optional<WriteTrial> WorkerClientPool::take_write_trial(std::string_view addr) {
  return silences_->take_trial(addr);
}

std::optional<std::chrono::steady_clock::time_point> WorkerClientPool::write_trial_turn(
    std::string_view addr) const {
  return silences_->trial_turn(addr);
}

void WorkerClientPool::writes_acknowledged(std::string_view addr) {
  silences_->writes_acknowledged(addr);
}

std::chrono::nanoseconds WorkerClientPool::hear_bound(WorkerDirection direction) const {
  const Options& options = silences_->options();
  const WorkerWaitBounds bounds = WorkerWaitBounds::from_config(config_);
  if (direction == WorkerDirection::kRead) {
    return options.hear_read_bound.count() > 0 ? options.hear_read_bound : bounds.read;
  }
  return options.hear_write_bound.count() > 0 ? options.hear_write_bound : bounds.write;
}

bool WorkerClientPool::any_silent() const { return silences_->any(); }

std::size_t WorkerClientPool::probe_count() const { return silences_->probe_count(); }

void WorkerClientPool::heard(const std::string& addr, WorkerClient client) {
  client.set_generation(next_generation_.fetch_add(1, std::memory_order_relaxed));
  // Where the next acquire looks (an operation waiting in hear_now takes
  // it); a slot an operation filled meanwhile keeps its client.
  clients_->insert_if_absent(slot_key(addr, peek_slot(addr)), std::move(client));
}

asio::awaitable<void> WorkerClientPool::close() {
  std::shared_ptr<SilentWorkers> silences = silences_;
  co_await silences->close();
}

// ---------------------------------------------------------------------------
// Operations

asio::awaitable<Result<WorkerClient>> WorkerClientPool::acquire(std::string addr) {
  // Every operation keeps the pool alive until it ends, even when its caller
  // lets go of the pool meanwhile.
  std::shared_ptr<WorkerClientPool> self = shared_from_this();
  const std::string key = slot_key(addr, next_slot(addr));
  if (std::optional<WorkerClient> cached = clients_->find(key)) {
    KLOG_DEBUG(kTarget, "reusing cached WorkerClient", log::text("key", key),
               log::display("generation", cached->generation()));
    co_return std::move(*cached);
  }
  if (std::optional<SdkError> silent = silence_of(addr)) {
    KLOG_DEBUG(kTarget, "worker is silent; failing at once instead of connecting",
               log::text("key", key), log::text("addr", addr));
    co_return std::move(*silent);
  }
  co_return co_await fill_slot(key, std::move(addr));
}

asio::awaitable<Result<WorkerClient>> WorkerClientPool::fill_slot(std::string key,
                                                                  std::string addr) {
  std::shared_ptr<WorkerClientPool> self = shared_from_this();
  std::shared_ptr<rt::AsyncMutex> lock = slot_lock(key);
  rt::AsyncMutex::Guard held = co_await lock->lock();
  // Another task may have filled the slot while this one waited, or found
  // the worker silent: waiting on it again is what the memory spares.
  if (std::optional<WorkerClient> filled = clients_->find(key)) co_return std::move(*filled);
  if (std::optional<SdkError> silent = silence_of(addr)) co_return std::move(*silent);
  KLOG_DEBUG(kTarget, "creating new WorkerClient for pool", log::text("key", key),
             log::text("addr", addr));
  Result<WorkerClient> connected = co_await connect_stamped(addr);
  if (!connected) co_return connected;
  insert_entry(key, *connected);
  co_return connected;
}

asio::awaitable<Result<WorkerClient>> WorkerClientPool::reconnect_slot(std::string key,
                                                                       std::string addr,
                                                                       std::uint64_t observed) {
  std::shared_ptr<WorkerClientPool> self = shared_from_this();
  std::shared_ptr<rt::AsyncMutex> lock = slot_lock(key);
  rt::AsyncMutex::Guard held = co_await lock->lock();
  if (std::optional<WorkerClient> current = clients_->find(key);
      current && current->generation() > observed) {
    KLOG_DEBUG(kTarget, "reconnect coalesced — another task already refreshed this channel",
               log::text("key", key), log::display("observed", observed),
               log::display("current", current->generation()));
    metrics_counter(metric::kWorkerReconnectsCoalesced)->increment();
    co_return std::move(*current);
  }
  KLOG_DEBUG(kTarget, "performing single-flight reconnect", log::text("key", key),
             log::display("stale_generation", observed));
  metrics_counter(metric::kWorkerReconnectsTotal)->increment();
  remove_entry(key);
  Result<WorkerClient> connected = co_await connect_stamped(addr);
  if (!connected) co_return connected;
  insert_entry(key, *connected);
  KLOG_DEBUG(kTarget, "single-flight reconnect installed fresh WorkerClient", log::text("key", key),
             log::display("new_generation", connected->generation()));
  co_return connected;
}

asio::awaitable<Result<WorkerClient>> WorkerClientPool::reconnect(std::string addr) {
  std::shared_ptr<WorkerClientPool> self = shared_from_this();
  std::string key = slot_key(addr, next_slot(addr));
  co_return co_await reconnect_slot(std::move(key), std::move(addr), kAlwaysStale);
}

asio::awaitable<Result<WorkerClient>> WorkerClientPool::reconnect_stale(
    std::string addr, std::uint64_t stale_generation) {
  std::shared_ptr<WorkerClientPool> self = shared_from_this();
  if (pool_size_ == 1) {
    std::string key = addr;
    co_return co_await reconnect_slot(std::move(key), std::move(addr), stale_generation);
  }
  std::optional<std::string> matching;
  for (std::size_t slot = 0, used = slots_used(addr); slot < used && !matching; ++slot) {
    std::string key = slot_key(addr, slot);
    std::optional<WorkerClient> held = clients_->find(key);
    if (held && held->generation() == stale_generation) matching = std::move(key);
  }
  if (!matching) {
    KLOG_DEBUG(kTarget,
               "reconnect coalesced — no slot matches stale generation (already refreshed)",
               log::text("addr", addr), log::display("observed", stale_generation));
    metrics_counter(metric::kWorkerReconnectsCoalesced)->increment();
    co_return co_await acquire(std::move(addr));
  }
  co_return co_await reconnect_slot(std::move(*matching), std::move(addr), stale_generation);
}

void WorkerClientPool::invalidate(std::string_view addr) {
  std::vector<std::string> keys;
  const std::size_t used = slots_used(addr);
  keys.reserve(used);
  for (std::size_t slot = 0; slot < used; ++slot) keys.push_back(slot_key(addr, slot));

  for (const std::string& key : keys) {
    if (clients_->erase(key)) {
      KLOG_DEBUG(kTarget, "invalidated WorkerClient from pool", log::text("key", key));
    }
  }
  for (const std::string& key : keys) {
    if (reconnect_locks_->erase(key)) {
      KLOG_DEBUG(kTarget, "removed reconnect lock for invalidated worker", log::text("key", key));
    }
  }
}

}  // namespace korvane
