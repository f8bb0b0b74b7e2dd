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

// How long close() waits for each aborted probe to end.
constexpr std::chrono::seconds kProbeStopBound{5};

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

// The addresses remembered as silent and the probes that ask them, under one
// lock: looked up only where a connect would start (and, through the count,
// by writers choosing a worker), never on the hit path. Shared by the pool
// and its probes, so that a probe needs nothing of the pool itself.
struct WorkerClientPool::Silences {
  struct Entry {
    SdkError error;
    std::chrono::steady_clock::time_point until;
    // The probe that asks the worker (its number; 0: none). Only that probe
    // lets an expired entry go.
    std::uint64_t prober = 0;
  };

  Silences(Connector c, Options o) : connector(std::move(c)), options(std::move(o)) {}

  const Connector connector;
  const Options options;

  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> by_addr;
  // The probes under way, by number; each removes itself when it ends.
  std::unordered_map<std::uint64_t, rt::Task<void>> probes;
  std::uint64_t last_prober = 0;
  // close() or the pool's end: no probe starts any more.
  bool closed = false;
  // by_addr.size(), readable without the lock.
  std::atomic<std::size_t> remembered{0};

  void erase(std::unordered_map<std::string, Entry>::iterator it) {
    by_addr.erase(it);
    remembered.store(by_addr.size(), std::memory_order_relaxed);
  }

  // Whether probe `prober` of `addr` is still wanted; lets an expired
  // memory go.
  bool goes_on(const std::string& addr, std::uint64_t prober) {
    std::lock_guard lock(mu);
    auto it = by_addr.find(addr);
    // Ended by an answer or a refusal, and maybe remembered anew since,
    // with a probe of its own.
    if (closed || it == by_addr.end() || it->second.prober != prober) return false;
    if (options.clock() < it->second.until) return true;
    // No operation has found the worker silent for the whole time-to-live:
    // the next connect waits on it again.
    erase(it);
    return false;
  }

  // Ends the memory of `addr` if probe `prober` (0: any) still keeps it.
  // Whether it did.
  bool end(const std::string& addr, std::uint64_t prober) {
    std::lock_guard lock(mu);
    return end_locked(addr, prober);
  }
  // As end(), `mu` held.
  bool end_locked(const std::string& addr, std::uint64_t prober) {
    auto it = by_addr.find(addr);
    if (it == by_addr.end() || (prober != 0 && it->second.prober != prober)) return false;
    erase(it);
    return true;
  }

  void forget_probe(std::uint64_t prober) {
    std::lock_guard lock(mu);
    probes.erase(prober);
  }

  // No probe starts from now on; the ones under way are aborted and handed
  // over, for a caller that waits for their end. Never waits.
  std::vector<rt::Task<void>> stop_probes() {
    std::vector<rt::Task<void>> stopped;
    {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [prober, task] : probes) stopped.push_back(std::move(task));
      probes.clear();
    }
    // Outside the lock: an aborted probe leaves the table under it.
    for (const rt::Task<void>& probe : stopped) probe.abort();
    return stopped;
  }
};

// One probe of a silent worker (see "Silent workers" in the header).
class WorkerClientPool::Probe {
 public:
  static asio::awaitable<void> run(std::shared_ptr<Silences> silences,
                                   std::weak_ptr<WorkerClientPool> pool, std::string addr,
                                   std::uint64_t prober) {
    // However the probe ends (the memory ended, an abort), it leaves the table.
    struct Leave {
      Silences& silences;
      std::uint64_t prober;
      ~Leave() { silences.forget_probe(prober); }
    } leave{*silences, prober};
    const Options& options = silences->options;
    Probe probe(*silences, addr);
    std::chrono::nanoseconds wait = options.probe_backoff_first;
    for (;;) {
      co_await options.sleep(wait);
      if (!silences->goes_on(addr, prober)) co_return;
      switch (co_await probe.ask()) {
        case Heard::kSilence:
          wait = std::min(rt::saturating_add(wait, wait), options.probe_backoff_max);
          continue;
        case Heard::kAnswer:
          // Held only here, between two suspensions: a probe never keeps the
          // pool alive.
          if (std::shared_ptr<WorkerClientPool> alive = pool.lock()) {
            alive->heard_from(addr, prober, std::move(*probe.held_));
          }
          co_return;
        case Heard::kRefusal:
          silences->end(addr, prober);
          co_return;
      }
    }
  }

 private:
  enum class Heard { kAnswer, kSilence, kRefusal };

  Probe(const Silences& silences, std::string addr) : silences_(silences), addr_(std::move(addr)) {}

  // Connects unless a connection to the worker is held from the last
  // question, then asks. A connection whose question met silence is kept:
  // asking again on it queues no new connect at the worker.
  asio::awaitable<Heard> ask() {
    if (!held_) {
      Result<WorkerClient> connected = co_await silences_.connector(addr_);
      if (!connected)
        co_return worker_silent(connected.error()) ? Heard::kSilence : Heard::kRefusal;
      held_ = std::move(connected).value();
    }
    Result<void> answered = co_await silences_.options.ask(*held_);
    if (answered) co_return Heard::kAnswer;
    if (worker_silent(answered.error())) co_return Heard::kSilence;
    held_.reset();
    co_return Heard::kRefusal;
  }

  const Silences& silences_;
  std::string addr_;
  std::optional<WorkerClient> held_;
};

WorkerClientPool::WorkerClientPool(KorvaneConfig config, Connector connector, Options options)
    : config_(std::move(config)),
      silences_(std::make_shared<Silences>(std::move(connector), std::move(options))),
      reconnect_locks_(std::make_unique<ShardedMap<std::shared_ptr<rt::AsyncMutex>>>()),
      slot_counters_(std::make_unique<ShardedMap<std::shared_ptr<std::atomic<std::size_t>>>>()),
      clients_(std::make_unique<ShardedMap<WorkerClient>>()),
      pool_size_(config_.worker_pool_size == 0 ? 1 : config_.worker_pool_size) {}

WorkerClientPool::~WorkerClientPool() { stop_probes(); }

void WorkerClientPool::stop_probes() {
  // The probes end on their own strands once aborted, and start nothing new
  // (closed is set under the lock they check it under).
  silences_->stop_probes();
}

std::shared_ptr<WorkerClientPool> WorkerClientPool::make(KorvaneConfig config, Options options) {
  // The connector has its own copy of the configuration: probes use it
  // without the pool.
  auto shared = std::make_shared<const KorvaneConfig>(config.clone());
  Connector connect = [shared](std::string addr) -> asio::awaitable<Result<WorkerClient>> {
    return WorkerClient::connect(std::move(addr), shared->clone());
  };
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
  Result<WorkerClient> connected = co_await silences_->connector(addr);
  if (!connected) {
    if (worker_silent(connected.error())) {
      remember_silent(addr, connected.error());
    } else {
      // Refused at once: the next connect is cheap, and a restarted worker
      // is used again as soon as it listens.
      silences_->end(addr, 0);
    }
    co_return connected;
  }
  connected->set_generation(next_generation_.fetch_add(1, std::memory_order_relaxed));
  co_return connected;
}

// ---------------------------------------------------------------------------
// Silent workers

void WorkerClientPool::remember_silent(std::string_view addr, SdkError error) {
  Silences& silences = *silences_;
  const auto until = rt::saturating_add(silences.options.clock(), silences.options.silence_ttl);
  bool first = false;
  {
    std::lock_guard lock(silences.mu);
    auto it = silences.by_addr.find(std::string(addr));
    if (it == silences.by_addr.end()) {
      // The memory's own answer, brought back by an operation that got it
      // just before the worker was heard from: no new silence.
      if (error.is_recalled()) return;
      // The remembered error came from one operation (one block, maybe one
      // call): the others are told so, its kind and status kept for their
      // judgement.
      SdkError answer = error.recalled(
          fmt::format("worker {} has not been answering: {}", addr, error.message()));
      it = silences.by_addr.emplace(std::string(addr), Silences::Entry{std::move(answer), until})
               .first;
      silences.remembered.store(silences.by_addr.size(), std::memory_order_relaxed);
      first = true;
    }
    // While remembered, the first silence stays the answer; a later one
    // renews the memory.
    Silences::Entry& entry = it->second;
    entry.until = until;
    if (entry.prober == 0 && !silences.closed) {
      entry.prober = ++silences.last_prober;
      silences.probes.emplace(entry.prober, rt::spawn(Probe::run(silences_, weak_from_this(),
                                                                 std::string(addr), entry.prober)));
    }
  }
  if (first) {
    KLOG_DEBUG(kTarget, "worker is silent; connects wait no more for it", log::text("addr", addr),
               log::display("error", error));
  }
}

std::optional<SdkError> WorkerClientPool::silence_of(std::string_view addr) const {
  std::lock_guard lock(silences_->mu);
  auto it = silences_->by_addr.find(std::string(addr));
  if (it == silences_->by_addr.end() || silences_->options.clock() >= it->second.until) {
    return std::nullopt;
  }
  return it->second.error;
}

std::vector<std::string> WorkerClientPool::silent_addresses() const {
  std::vector<std::string> silent;
  if (silences_->remembered.load(std::memory_order_relaxed) == 0) return silent;
  const auto now = silences_->options.clock();
  std::lock_guard lock(silences_->mu);
  for (const auto& [addr, entry] : silences_->by_addr) {
    if (now < entry.until) silent.push_back(addr);
  }
  return silent;
}

std::size_t WorkerClientPool::probe_count() const {
  std::lock_guard lock(silences_->mu);
  return silences_->probes.size();
}

void WorkerClientPool::heard_from(const std::string& addr, std::uint64_t prober,
                                  WorkerClient client) {
  client.set_generation(next_generation_.fetch_add(1, std::memory_order_relaxed));
  const std::string key = slot_key(addr, next_slot(addr));
  bool ended = false;
  {
    // One step for whoever asks the memory (silence_of, silent_addresses):
    // an operation that took the client, and so has used the worker again,
    // is never told afterwards that the worker is silent.
    std::lock_guard lock(silences_->mu);
    // A slot an operation filled meanwhile keeps its client.
    clients_->insert_if_absent(key, std::move(client));
    ended = silences_->end_locked(addr, prober);
  }
  if (ended) KLOG_DEBUG(kTarget, "silent worker answered again", log::text("addr", addr));
}

asio::awaitable<void> WorkerClientPool::close() {
  std::vector<rt::Task<void>> probes = silences_->stop_probes();
  for (rt::Task<void>& probe : probes) {
    // Each wait of a probe honours cancellation; the bound only keeps a
    // stuck connector from holding close() (the probe can start nothing
    // new once closed).
    try {
      co_await probe.join_for(kProbeStopBound);
    } catch (...) {
      // Aborted (TaskAborted), or ended by an error of its own: either way
      // it is over, which is all close() waits for.
    }
  }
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
