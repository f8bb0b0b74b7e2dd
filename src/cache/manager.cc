#include "cache/manager.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <shared_mutex>

#include "cache/store/layout.h"
#include "config/korvane_config.h"
#include "log/log.h"
#include "os/memory.h"
#include "rt/event.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane::cache {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::int64_t gauge_value(std::uint64_t v) { return static_cast<std::int64_t>(v); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// Subtracts without wrapping below 0 (restore and eviction keep the counts
// exact; this only guards against a bug turning into a huge "used" figure).
void release_bytes(std::atomic<std::uint64_t>& used, std::uint64_t n) {
  std::uint64_t cur = used.load();
  while (!used.compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
  }
}

// Bytes reserved in a store's space, given back unless the page was indexed
// (also when the put is cancelled midway).
class Reservation {
 public:
  Reservation(std::atomic<std::uint64_t>& used, std::uint64_t n) : used_(&used), n_(n) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }
  void release() {
    if (used_) release_bytes(*used_, n_);
    used_ = nullptr;
  }
  void commit() { used_ = nullptr; }

 private:
  std::atomic<std::uint64_t>* used_;
  std::uint64_t n_;
};

// Page files (and identities of emptied files) whose pages have already
// left the index. run() removes them in order; when the caller is cancelled
// first, the destructor hands what is left to a detached task, so no file
// outlives its index entry and disk use stays within the capacity.
//
// After an identity goes, `recached` runs for its file: a put may have
// cached the file again meanwhile and written the identity just before this
// removal took it away, which would cost the new pages at the next restore.
class PendingRemovals {
 public:
  using Recached = std::function<boost::asio::awaitable<void>(std::string file_id)>;

  PendingRemovals(std::shared_ptr<PageStore> store, Recached recached)
      : store_(std::move(store)), recached_(std::move(recached)) {}
  PendingRemovals(const PendingRemovals&) = delete;
  PendingRemovals& operator=(const PendingRemovals&) = delete;
  ~PendingRemovals() {
    if (items_.empty()) return;
    rt::spawn(finish(store_, std::move(recached_), std::move(items_), [](const SdkError&) {
    })).detach();
  }

  void add(PageId page, bool identity_too) { items_.push_back({std::move(page), identity_too}); }
  // The last page added turned out to be its file's last: its identity goes too.
  void add_identity_of_last() { items_.back().identity_too = true; }

  // `on_error` sees each failed page removal; identity failures are ignored.
  template <class OnError>
  boost::asio::awaitable<void> run(OnError on_error) {
    while (!items_.empty()) {
      auto r = co_await store_->delete_page(items_.front().page);
      if (!r) on_error(r.error());
      if (items_.front().identity_too) {
        (void)co_await store_->delete_identity(items_.front().page.file());
        if (recached_) co_await recached_(std::string(items_.front().page.file()));
      }
      items_.pop_front();
    }
  }

 private:
  struct Item {
    PageId page;
    bool identity_too;
  };
  template <class OnError>
  static boost::asio::awaitable<void> finish(std::shared_ptr<PageStore> store, Recached recached,
                                             std::deque<Item> items, OnError on_error) {
    PendingRemovals rest(std::move(store), std::move(recached));
    rest.items_ = std::move(items);
    co_await rest.run(on_error);
  }

  std::shared_ptr<PageStore> store_;
  Recached recached_;
  std::deque<Item> items_;
};

}  // namespace

std::uint64_t dir_capacity_for(std::uint64_t configured_size) {
  const double v = std::trunc(static_cast<double>(configured_size) * 0.95);
  // 2^64 as a double: anything at or above does not fit.
  if (v >= 18446744073709551616.0) return kU64Max;
  if (v <= 0) return 0;
  return static_cast<std::uint64_t>(v);
}

CacheSettings CacheSettings::from_config(const KorvaneConfig& config) {
  CacheSettings s;
  s.dirs = config.cache_dirs;
  if (config.cache_ttl_seconds != 0) {
    s.ttl = rt::saturating_duration_cast<rt::Clock::duration>(
        std::chrono::duration<long double>(static_cast<long double>(config.cache_ttl_seconds)));
  }
  s.page_size = effective_page_size(config.cache_page_size);
  s.dir_capacity = dir_capacity_for(config.cache_size);
  s.async_write_threads = std::max<std::uint64_t>(1, config.cache_async_write_threads);
  s.uring_queue_depth = config.cache_uring_queue_depth;
  s.uring_thread_count = config.cache_uring_thread_count;
  s.eviction_policy = config.cache_eviction_policy;
  s.async_write_enabled = config.cache_async_write_enabled;
  s.quota_enabled = config.cache_quota_enabled;
  s.uring_enabled = config.cache_uring_enabled;
  return s;
}

// ---------------------------------------------------------------------------
// The page index: shards behind their own reader-writer locks, so reads of
// different pages do not contend.

class LocalCacheManager::PageIndex {
 public:
  static constexpr std::size_t kShards = 64;

  std::optional<PageInfo> find(const PageId& page) const {
    const Shard& s = shard(page);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(page);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const PageId& page) const { return find(page).has_value(); }
  void insert(const PageInfo& info) {
    Shard& s = shard(info.page_id);
    std::unique_lock lk(s.mu);
    s.map.insert_or_assign(info.page_id, info);
  }
  std::optional<PageInfo> remove(const PageId& page) {
    Shard& s = shard(page);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(page);
    if (it == s.map.end()) return std::nullopt;
    PageInfo info = std::move(it->second);
    s.map.erase(it);
    return info;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }
  // Visits every entry, each shard under its read lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      for (const auto& [id, info] : s.map) f(info);
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<PageId, PageInfo, PageIdHash> map;
  };
  // The high bits pick the shard; the page locks use the low ones.
  Shard& shard(const PageId& p) { return shards_[(page_hash(p) >> 40) % kShards]; }
  const Shard& shard(const PageId& p) const { return shards_[(page_hash(p) >> 40) % kShards]; }

  std::array<Shard, kShards> shards_;
};

struct LocalCacheManager::Metrics {
  MetricCellRef bytes_read_cache = metrics_counter(metric::kCacheBytesReadCache);
  MetricCellRef page_read_cache_time = metrics_counter(metric::kCachePageReadCacheTimeNanos);
  MetricCellRef bytes_discarded = metrics_counter(metric::kCacheBytesDiscarded);
  MetricCellRef pages_discarded = metrics_counter(metric::kCachePagesDiscarded);
  MetricCellRef get_errors = metrics_counter(metric::kCacheGetErrors);
  MetricCellRef get_not_ready = metrics_counter(metric::kCacheGetNotReadyErrors);
  MetricCellRef get_store_read = metrics_counter(metric::kCacheGetStoreReadErrors);
  MetricCellRef bytes_written_cache = metrics_counter(metric::kCacheBytesWrittenCache);
  MetricCellRef bytes_evicted = metrics_counter(metric::kCacheBytesEvicted);
  MetricCellRef pages_evicted = metrics_counter(metric::kCachePagesEvicted);
  MetricCellRef put_errors = metrics_counter(metric::kCachePutErrors);
  MetricCellRef put_benign = metrics_counter(metric::kCachePutBenignRacingErrors);
  MetricCellRef put_no_space = metrics_counter(metric::kCachePutInsufficientSpaceErrors);
  MetricCellRef put_not_ready = metrics_counter(metric::kCachePutNotReadyErrors);
  MetricCellRef put_store_write = metrics_counter(metric::kCachePutStoreWriteErrors);
  MetricCellRef put_async_rejected = metrics_counter(metric::kCachePutAsyncRejectionErrors);
  MetricCellRef delete_from_store = metrics_counter(metric::kCacheDeleteFromStoreErrors);
  MetricCellRef delete_errors = metrics_counter(metric::kCacheDeleteErrors);
  MetricCellRef delete_missing = metrics_counter(metric::kCacheDeleteNonExistingPageErrors);
  MetricCellRef delete_store_delete = metrics_counter(metric::kCacheDeleteStoreDeleteErrors);
  MetricCellRef pages = metrics_gauge(metric::kCachePages);
  MetricCellRef space_used_count = metrics_gauge(metric::kCacheSpaceUsedCount);
  MetricCellRef space_used = metrics_gauge(metric::kCacheSpaceUsed);
  MetricCellRef space_available = metrics_gauge(metric::kCacheSpaceAvailable);
  MetricCellRef hit_rate = metrics_gauge(metric::kCacheHitRate);
  MetricCellRef state = metrics_gauge(metric::kCacheState);
};

// ---------------------------------------------------------------------------

std::shared_ptr<LocalCacheManager> LocalCacheManager::create(
    CacheSettings settings, std::vector<std::shared_ptr<PageStore>> stores, CacheClock clock) {
  return std::shared_ptr<LocalCacheManager>(
      new LocalCacheManager(std::move(settings), std::move(stores), std::move(clock)));
}

LocalCacheManager::LocalCacheManager(CacheSettings settings,
                                     std::vector<std::shared_ptr<PageStore>> stores,
                                     CacheClock clock)
    : settings_(std::move(settings)),
      stores_(std::move(stores)),
      evict_locks_(std::make_unique<std::mutex[]>(stores_.size())),
      page_locks_(std::make_unique<rt::AsyncRwLock[]>(kPageLockCount)),
      selector_(make_hash_selector()),
      pages_(std::make_unique<PageIndex>()),
      async_write_permits_(std::make_shared<rt::Semaphore>(
          static_cast<std::size_t>(std::max<std::uint64_t>(1, settings_.async_write_threads)))),
      clock_(clock ? std::move(clock) : CacheClock([] { return rt::Clock::now(); })),
      metrics_(std::make_unique<Metrics>()) {
  settings_.page_size = effective_page_size(settings_.page_size);
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    auto space = std::make_unique<StoreSpace>();
    space->evictor = make_evictor(settings_.eviction_policy);
    space->capacity = settings_.dir_capacity;
    spaces_.push_back(std::move(space));
  }
}

LocalCacheManager::~LocalCacheManager() = default;

rt::AsyncRwLock& LocalCacheManager::page_lock(const PageId& page) {
  return page_locks_[page_hash(page) & (kPageLockCount - 1)];
}

bool LocalCacheManager::expired(const PageInfo& info) const {
  return settings_.ttl && clock_() - info.created_at > *settings_.ttl;
}

bool LocalCacheManager::forget_file_page(const PageId& page) {
  std::lock_guard lk(file_pages_mu_);
  auto it = file_pages_.find(std::string(page.file()));
  if (it == file_pages_.end()) return false;
  it->second.erase(page.page_index);
  if (!it->second.empty()) return false;
  file_pages_.erase(it);
  return true;
}

bool LocalCacheManager::version_current(std::string_view file_id,
                                        const std::optional<FileIdentity>& version) {
  if (!version) return true;
  const std::optional<FileIdentity> recorded = recorded_identity(file_id);
  return !recorded || *recorded == *version;
}

boost::asio::awaitable<bool> LocalCacheManager::put(const PageId& page, Bytes data,
                                                    std::optional<FileIdentity> version) {
  if (state_ != CacheState::Ready) {
    metrics_->put_not_ready->increment();
    metrics_->put_errors->increment();
    co_return false;
  }
  const std::uint64_t n = data.size();
  if (n == 0 || n > settings_.page_size || stores_.empty() || !is_valid_file_id(page.file()) ||
      !version_current(page.file(), version)) {
    co_return false;
  }
  auto page_guard = co_await page_lock(page).write();
  const std::size_t si = selector_->select(page.file(), stores_.size());
  if (pages_->contains(page)) {
    metrics_->put_benign->increment();
    co_return false;
  }

  StoreSpace& space = *spaces_[si];
  PendingRemovals victims(stores_[si], identity_keeper(si));
  auto log_victim_error = [this](const SdkError& error) {
    KLOG_WARN(kCacheLogTarget, "evict: failed to delete page from store",
              log::display("error", error));
    metrics_->delete_from_store->increment();
  };
  for (;;) {
    std::uint64_t used = space.used_bytes.load();
    if (used <= space.capacity && space.capacity - used >= n) {
      if (space.used_bytes.compare_exchange_weak(used, used + n)) break;
      continue;
    }
    std::optional<PageId> victim;
    std::uint64_t victim_size = 0;
    bool indexed = false;
    {
      std::lock_guard lk(evict_locks_[si]);
      victim = space.evictor->evict();
      if (victim) {
        if (auto info = pages_->remove(*victim)) {
          victim_size = info->size;
          indexed = true;
        }
        space.evictor->remove(*victim);
        release_bytes(space.used_bytes, victim_size);
      }
    }
    if (!victim) {
      metrics_->put_no_space->increment();
      metrics_->put_errors->increment();
      // An oversized page empties the store before it is refused; the
      // evicted files go all the same, so disk use matches the index.
      co_await victims.run(log_victim_error);
      update_gauges();
      co_return false;
    }
    // Ranked yet not indexed: a read ranked the page again just after it
    // left the index, or a removal is finishing it. It frees nothing, and
    // its name is not this put's to clear: the file there may be a new copy
    // that a put of the page has written and is about to index.
    if (!indexed) continue;
    victims.add(*victim, false);
    if (forget_file_page(*victim)) victims.add_identity_of_last();
    metrics_->bytes_evicted->add(static_cast<std::int64_t>(victim_size));
    metrics_->pages_evicted->increment();
  }
  Reservation reserved(space.used_bytes, n);
  co_await victims.run(log_victim_error);

  auto written = co_await stores_[si]->put(page, data);
  if (!written) {
    KLOG_WARN(kCacheLogTarget, "put: failed to write page to store",
              log::display("error", written.error()));
    reserved.release();
    update_gauges();
    metrics_->put_store_write->increment();
    metrics_->put_errors->increment();
    co_return false;
  }
  // The file's list takes the page before the index does and with no
  // suspension in between, so a put stopped after this point still leaves
  // the page where invalidation finds it. Holding the page's lock keeps a
  // concurrent delete of it waiting until the page is indexed. The version
  // is checked under the same lock: file_overwritten records a new identity
  // before it collects the file's pages, so a page of the old version is
  // either collected (and deleted) or refused here.
  const std::string file(page.file());
  bool first_in_store = false;
  bool current;
  {
    std::lock_guard lk(file_pages_mu_);
    current = version_current(file, version);
    if (current) {
      auto [it, inserted] = file_pages_.try_emplace(file);
      first_in_store = inserted || !indexed_in_store(file, it->second, si);
      it->second.insert(page.page_index);
    }
  }
  if (!current) {
    reserved.release();
    update_gauges();
    PendingRemovals written_file(stores_[si], identity_keeper(si));
    written_file.add(page, false);
    co_await written_file.run([](const SdkError&) {});
    co_return false;
  }
  reserved.commit();
  {
    std::lock_guard lk(evict_locks_[si]);
    pages_->insert(PageInfo{n, si, page, clock_()});
    space.evictor->on_put(page);
    metrics_->bytes_written_cache->add(static_cast<std::int64_t>(n));
  }
  update_gauges();

  // The first cached page of a file in a store carries the file's recorded
  // identity to that store, so that restore can tell the pages belong to
  // that version. Per store: pages restored from another store (the
  // directory list changed) leave this one without the identity. A later
  // page writes it only when the store lacks it: lost with a root removed
  // under the cache, or never written (a failed write), the identity would
  // take every page of the file with it at the next start.
  std::optional<FileIdentity> identity = identity_to_persist(file);
  if (identity && !first_in_store) {
    const std::optional<FileIdentity> stored = co_await stores_[si]->read_identity(file);
    if (stored == identity) identity.reset();
  }
  if (identity) co_await persist_identity(si, file, *identity);
  co_return true;
}

std::function<boost::asio::awaitable<void>(std::string)> LocalCacheManager::identity_keeper(
    std::size_t store) {
  return [weak = weak_from_this(), store](std::string file) -> boost::asio::awaitable<void> {
    if (auto m = weak.lock()) co_await m->keep_identity_if_cached(store, std::move(file));
  };
}

bool LocalCacheManager::indexed_in_store(const std::string& file,
                                         const std::set<std::uint64_t>& indices,
                                         std::size_t store) const {
  // A file's pages normally share one store, so the first page answers.
  for (std::uint64_t index : indices) {
    auto info = pages_->find(PageId(file, index));
    if (info && info->store_index == store) return true;
  }
  return false;
}

boost::asio::awaitable<void> LocalCacheManager::keep_identity_if_cached(std::size_t store,
                                                                        std::string file) {
  // Only an indexed page counts: a put that has listed its page but not yet
  // indexed it writes the identity itself, after this check.
  const std::optional<FileIdentity> identity =
      cached_in_store(file, store) ? identity_to_persist(file) : std::nullopt;
  if (identity) co_await persist_identity(store, file, *identity);
}

bool LocalCacheManager::cached_in_store(const std::string& file, std::size_t store) {
  std::lock_guard lk(file_pages_mu_);
  auto it = file_pages_.find(file);
  return it != file_pages_.end() && indexed_in_store(file, it->second, store);
}

boost::asio::awaitable<void> LocalCacheManager::persist_identity(std::size_t store,
                                                                 const std::string& file,
                                                                 FileIdentity identity) {
  for (;;) {
    auto r = co_await stores_[store]->write_identity(file, identity);
    if (!r) {
      KLOG_DEBUG(kCacheLogTarget, "failed to persist cache identity", log::text("file_id", file),
                 log::display("error", r.error()));
      co_return;
    }
    // An eviction that takes the last page off the list after this check
    // removes the identity itself, after its page.
    if (cached_in_store(file, store)) co_return;
    (void)co_await stores_[store]->delete_identity(file);
    // A put that indexed a page of the file during that removal may have
    // written the identity just before it went.
    const std::optional<FileIdentity> again =
        cached_in_store(file, store) ? identity_to_persist(file) : std::nullopt;
    if (!again) co_return;
    identity = *again;
  }
}

void LocalCacheManager::put_async(PageId page, Bytes data, std::optional<FileIdentity> version) {
  rt::Semaphore::Permit permit = async_write_permits_->try_acquire();
  if (!permit) {
    metrics_->put_async_rejected->increment();
    return;
  }
  auto self = weak_from_this().lock();
  if (!self) return;  // not owned by a shared_ptr: nothing may outlive the call
  rt::spawn([](std::shared_ptr<LocalCacheManager> m, PageId page, Bytes data,
               std::optional<FileIdentity> version, std::shared_ptr<rt::Semaphore> sem,
               rt::Semaphore::Permit permit) -> boost::asio::awaitable<void> {
    (void)sem;  // keeps the semaphore alive for the permit
    (void)co_await m->put(page, std::move(data), version);
    permit.release();
  }(std::move(self), std::move(page), std::move(data), version, async_write_permits_,
                                             std::move(permit)))
      .detach();
}

boost::asio::awaitable<bool> LocalCacheManager::drop_page(const PageId& page,
                                                          bool only_if_expired) {
  auto info = pages_->find(page);
  if (!info) co_return false;
  const std::size_t si = info->store_index;
  std::optional<PageInfo> removed;
  {
    std::lock_guard lk(evict_locks_[si]);
    auto again = pages_->find(page);
    if (again && (!only_if_expired || expired(*again))) removed = pages_->remove(page);
  }
  if (!removed) co_return false;
  spaces_[si]->evictor->remove(page);
  release_bytes(spaces_[si]->used_bytes, removed->size);
  // The file goes too: a page out of the index no longer counts against the
  // capacity, so leaving its file would let disk use outgrow it.
  PendingRemovals files(stores_[si], identity_keeper(si));
  files.add(page, false);
  if (forget_file_page(page)) files.add_identity_of_last();
  if (only_if_expired) {
    metrics_->pages_discarded->increment();
    metrics_->bytes_discarded->add(static_cast<std::int64_t>(removed->size));
  }
  update_gauges();
  co_await files.run([](const SdkError&) {});
  co_return true;
}

boost::asio::awaitable<std::optional<std::size_t>> LocalCacheManager::find_readable(
    const PageId& page, std::uint64_t offset, std::uint64_t& len) {
  if (state_ == CacheState::NotReady) {
    metrics_->get_not_ready->increment();
    co_return std::nullopt;
  }
  if (len == 0) co_return std::nullopt;
  auto info = pages_->find(page);
  if (!info) co_return std::nullopt;
  if (expired(*info)) {
    (void)co_await drop_page(page, /*only_if_expired=*/true);
    co_return std::nullopt;
  }
  spaces_[info->store_index]->evictor->on_access(page);
  // The store never has more than the indexed page: asking for more would
  // only make it allocate a larger buffer.
  if (offset >= info->size) co_return std::nullopt;
  len = std::min(len, info->size - offset);
  co_return info->store_index;
}

boost::asio::awaitable<bool> LocalCacheManager::settle_read(const PageId& page,
                                                            const Result<std::uint64_t>& got,
                                                            std::uint64_t len,
                                                            rt::Clock::time_point started) {
  if (!got) {
    KLOG_WARN(kCacheLogTarget, "get: failed to read page from store",
              log::display("error", got.error()));
    metrics_->get_store_read->increment();
    metrics_->get_errors->increment();
    co_return false;
  }
  if (*got != len) {
    // The file is gone or shorter than indexed (removed behind the cache's
    // back, by a /tmp cleaner say, or lost to an eviction racing a put of
    // the same page). Left indexed, the page would miss forever: a reader's
    // put of it would be refused as already cached.
    KLOG_DEBUG(kCacheLogTarget, "get: cached page file is missing; dropping it from the index",
               log::text("file_id", page.file()), log::display("page_index", page.page_index));
    (void)co_await drop_page(page, /*only_if_expired=*/false);
    co_return false;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  metrics_->bytes_read_cache->add(static_cast<std::int64_t>(len));
  metrics_->page_read_cache_time->add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  update_cache_hit_rate();
  co_return true;
}

boost::asio::awaitable<Bytes> LocalCacheManager::get(const PageId& page, std::uint64_t offset,
                                                     std::uint64_t len) {
  auto page_guard = co_await page_lock(page).read();
  const std::optional<std::size_t> store = co_await find_readable(page, offset, len);
  if (!store) co_return Bytes{};
  const auto started = std::chrono::steady_clock::now();
  auto got = co_await stores_[*store]->get_page(page, offset, len);
  const Result<std::uint64_t> count =
      got ? Result<std::uint64_t>(got->size()) : Result<std::uint64_t>(got.error());
  if (!co_await settle_read(page, count, len, started)) co_return Bytes{};
  co_return std::move(*got);
}

boost::asio::awaitable<std::uint64_t> LocalCacheManager::get_into(const PageId& page,
                                                                  std::uint64_t offset,
                                                                  std::span<std::byte> buf) {
  co_return co_await get_into_kept(page, offset, buf, nullptr);
}

boost::asio::awaitable<std::uint64_t> LocalCacheManager::get_into_kept(
    const PageId& page, std::uint64_t offset, std::span<std::byte> buf,
    std::shared_ptr<const void> keep) {
  std::uint64_t len = buf.size();
  auto page_guard = co_await page_lock(page).read();
  const std::optional<std::size_t> store = co_await find_readable(page, offset, len);
  if (!store) co_return 0;
  // Straight from the store into the caller's memory: no buffer in between.
  const auto started = std::chrono::steady_clock::now();
  const std::span<std::byte> dst = buf.first(static_cast<std::size_t>(len));
  Result<std::uint64_t> got = std::uint64_t{0};
  if (keep) {
    got = co_await stores_[*store]->read_into(page, offset, dst, std::move(keep));
  } else {
    got = co_await stores_[*store]->get(page, offset, dst);
  }
  if (!co_await settle_read(page, got, len, started)) co_return 0;
  co_return *got;
}

namespace {

// Requests at least this large fault most of a huge page each.
constexpr std::size_t kSharedFaultMin = os::kHugePageSize / 8;

// Whether two large buffers start inside the same huge page of memory.
bool shares_huge_page(std::span<std::byte> a, std::span<std::byte> b) {
  const auto page = [](std::span<std::byte> s) {
    return reinterpret_cast<std::uintptr_t>(s.data()) / os::kHugePageSize;
  };
  return a.size() >= kSharedFaultMin && b.size() >= kSharedFaultMin && page(a) == page(b);
}

// Runs op(i) for i in [0, n) as concurrent coroutines on the runtime and
// gathers their results in order. The shared state outlives this frame if
// the caller is cancelled while they run; the reads then finish on the
// runtime (never on a caller's borrowed context that nobody may run again),
// releasing their page locks.
template <class T, class Op>
boost::asio::awaitable<std::vector<T>> gather(std::size_t n, Op op) {
  struct Batch {
    std::mutex mu;
    std::vector<T> results;
    std::size_t pending;
    rt::Event done;
  };
  auto batch = std::make_shared<Batch>();
  batch->results.resize(n);
  batch->pending = n;
  for (std::size_t i = 0; i < n; ++i) {
    boost::asio::co_spawn(rt::runtime_executor(), op(i), [batch, i](std::exception_ptr, T result) {
      std::lock_guard lk(batch->mu);
      batch->results[i] = std::move(result);
      if (--batch->pending == 0) batch->done.set();
    });
  }
  co_await batch->done.wait();
  std::lock_guard lk(batch->mu);
  co_return std::move(batch->results);
}

}  // namespace

boost::asio::awaitable<std::vector<Bytes>> LocalCacheManager::get_batch(
    std::vector<PageReadRequest> requests) {
  std::vector<Bytes> out(requests.size());
  if (requests.empty()) co_return out;
  if (requests.size() == 1) {
    out[0] = co_await get(requests[0].page_id, requests[0].offset, requests[0].len);
    co_return out;
  }
  auto self = shared_from_this();
  // Named before it is awaited (g++ 12 and lambda temporaries in co_await).
  auto one = [&](std::size_t i) {
    return [](std::shared_ptr<LocalCacheManager> m,
              PageReadRequest r) -> boost::asio::awaitable<Bytes> {
      co_return co_await m->get(r.page_id, r.offset, r.len);
    }(self, std::move(requests[i]));
  };
  co_return co_await gather<Bytes>(requests.size(), one);
}

boost::asio::awaitable<std::vector<std::uint64_t>> LocalCacheManager::get_batch_into(
    std::vector<PageReadInto> requests) {
  std::vector<std::uint64_t> out(requests.size());
  if (requests.empty()) co_return out;
  if (requests.size() == 1) {
    out[0] = co_await get_into_kept(requests[0].page_id, requests[0].offset, requests[0].buf,
                                    std::move(requests[0].keep));
    co_return out;
  }
  // Large requests whose buffers start in the same huge page of memory are
  // read one after another: a fresh huge page is zeroed by whichever read
  // faults it first, and two reads faulting it at once both zero it (the
  // loser's work is thrown away), which doubled the CPU of a read of 1 MiB
  // pages into new memory. Small requests stay concurrent: a chain of them
  // would wait through many store round trips for little to share.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, end) of requests
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!runs.empty() && shares_huge_page(requests[runs.back().first].buf, requests[i].buf)) {
      runs.back().second = i + 1;
    } else {
      runs.emplace_back(i, i + 1);
    }
  }
  auto self = shared_from_this();
  auto shared = std::make_shared<std::vector<PageReadInto>>(std::move(requests));
  // Named before it is awaited, as in get_batch.
  auto one = [&](std::size_t r) {
    return [](std::shared_ptr<LocalCacheManager> m,
              std::shared_ptr<std::vector<PageReadInto>> requests, std::size_t first,
              std::size_t end) -> boost::asio::awaitable<std::vector<std::uint64_t>> {
      std::vector<std::uint64_t> counts;
      counts.reserve(end - first);
      for (std::size_t i = first; i < end; ++i) {
        PageReadInto& r = (*requests)[i];
        counts.push_back(co_await m->get_into_kept(r.page_id, r.offset, r.buf, std::move(r.keep)));
      }
      co_return counts;
    }(self, shared, runs[r].first, runs[r].second);
  };
  std::vector<std::vector<std::uint64_t>> counts =
      co_await gather<std::vector<std::uint64_t>>(runs.size(), one);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t i = 0; i < counts[r].size(); ++i) out[runs[r].first + i] = counts[r][i];
  }
  co_return out;
}

boost::asio::awaitable<bool> LocalCacheManager::delete_page(const PageId& page) {
  auto page_guard = co_await page_lock(page).write();
  auto info = pages_->find(page);
  if (!info) {
    metrics_->delete_missing->increment();
    co_return false;
  }
  const std::size_t si = info->store_index;
  {
    std::lock_guard lk(evict_locks_[si]);
    auto removed = pages_->remove(page);
    if (!removed) {
      metrics_->delete_missing->increment();
      co_return false;
    }
    spaces_[si]->evictor->remove(page);
    release_bytes(spaces_[si]->used_bytes, removed->size);
  }
  PendingRemovals files(stores_[si], identity_keeper(si));
  files.add(page, false);
  if (forget_file_page(page)) files.add_identity_of_last();
  update_gauges();
  co_await files.run([this](const SdkError& error) {
    KLOG_WARN(kCacheLogTarget, "delete: failed to remove page from store",
              log::display("error", error));
    metrics_->delete_store_delete->increment();
    metrics_->delete_errors->increment();
  });
  co_return true;
}

boost::asio::awaitable<void> LocalCacheManager::invalidate_file(std::string_view file_id) {
  std::vector<PageId> pages;
  {
    std::lock_guard lk(file_pages_mu_);
    auto it = file_pages_.find(std::string(file_id));
    if (it == file_pages_.end()) co_return;
    for (std::uint64_t index : it->second) pages.emplace_back(file_id, index);
  }
  for (const PageId& p : pages) (void)co_await delete_page(p);
  KLOG_DEBUG(kCacheLogTarget, "invalidated cached pages for file", log::text("file_id", file_id));
}

boost::asio::awaitable<void> LocalCacheManager::file_overwritten(std::string_view file_id,
                                                                 FileIdentity identity) {
  const std::string file(file_id);
  // The new identity is recorded before the pages are collected, so that a
  // put of the old version racing this either lands among the collected
  // pages or is refused (see put). The invalidation then runs to its end
  // even when the caller gives up (the identity no longer says that pages
  // of the old version are left), and a reader that finds the new identity
  // already recorded waits for it before it reads.
  std::shared_ptr<rt::Event> done;
  bool invalidate = false;
  {
    std::lock_guard lk(file_identities_mu_);
    auto [it, inserted] = file_identities_.try_emplace(file, identity);
    if (!inserted && it->second != identity) {
      it->second = identity;
      done = std::make_shared<rt::Event>();
      invalidating_[file] = done;
      invalidate = true;
    } else if (auto pending = invalidating_.find(file); pending != invalidating_.end()) {
      done = pending->second;
    }
  }
  if (!invalidate) {
    if (done) co_await done->wait();
    co_return;
  }
  KLOG_WARN(kCacheLogTarget, "file overwritten; invalidating cached pages",
            log::text("file_id", file));
  // Drops the old pages, then releases the waiters however the run ends.
  // `keep` holds the manager for a detached run.
  auto drop_old_pages = [](LocalCacheManager* m, std::shared_ptr<LocalCacheManager> keep,
                           std::string file,
                           std::shared_ptr<rt::Event> done) -> boost::asio::awaitable<void> {
    struct Finish {
      LocalCacheManager* m;
      const std::string& file;
      const std::shared_ptr<rt::Event>& done;
      ~Finish() {
        m->end_invalidation(file, done);
        done->set();
      }
    } finish{m, file, done};
    (void)keep;
    co_await m->invalidate_file(file);
    // Pages of the new version cached while the old ones went wrote no
    // identity (identity_to_persist): with the old pages gone, it is theirs.
    m->end_invalidation(file, done);
    for (std::size_t si = 0; si < m->stores_.size(); ++si) {
      co_await m->keep_identity_if_cached(si, file);
    }
  };
  auto self = weak_from_this().lock();
  if (!self) {
    // Not owned by a shared_ptr (tests): nothing may outlive the call.
    co_await drop_old_pages(this, nullptr, file, done);
    co_return;
  }
  rt::spawn(drop_old_pages(this, std::move(self), file, done)).detach();
  co_await done->wait();
}

void LocalCacheManager::update_gauges() {
  const std::size_t count = pages_->size();
  metrics_->pages->store(gauge_value(count));
  metrics_->space_used_count->store(gauge_value(count));
  std::uint64_t used = 0;
  for (const auto& s : spaces_) used += s->used_bytes.load();
  metrics_->space_used->store(gauge_value(used));
  const std::uint64_t total = saturating_mul(settings_.dir_capacity, spaces_.size());
  metrics_->space_available->store(gauge_value(total > used ? total - used : 0));
}

void LocalCacheManager::init_gauges() {
  metrics_->space_available->store(
      gauge_value(saturating_mul(settings_.dir_capacity, spaces_.size())));
  metrics_->space_used->store(0);
  metrics_->pages->store(0);
  metrics_->space_used_count->store(0);
  metrics_->hit_rate->store(0);
  metrics_->state->store(static_cast<std::int64_t>(state_));
}

rt::Clock::duration LocalCacheManager::sweep_period(rt::Clock::duration ttl) {
  return std::clamp<rt::Clock::duration>(ttl, std::chrono::seconds(1), std::chrono::seconds(60));
}

rt::Task<void> LocalCacheManager::spawn_ttl_task(
    const std::shared_ptr<LocalCacheManager>& manager) {
  if (!manager || !manager->settings_.ttl) return {};
  const auto period = sweep_period(*manager->settings_.ttl);
  return rt::spawn([](std::weak_ptr<LocalCacheManager> weak,
                      rt::Clock::duration period) -> boost::asio::awaitable<void> {
    auto next = rt::Clock::now();
    for (;;) {
      next = rt::saturating_add(next, period);
      co_await rt::sleep_until(next);
      auto m = weak.lock();
      if (!m) co_return;
      if (m->settings_.ttl) co_await m->expire_pages();
      // A sweep that outlasted its period does not queue up catch-up ticks.
      if (next < rt::Clock::now()) next = rt::Clock::now();
    }
  }(manager, period));
}

boost::asio::awaitable<void> LocalCacheManager::expire_pages() {
  std::vector<PageId> expired_pages;
  pages_->for_each([&](const PageInfo& info) {
    if (expired(info)) expired_pages.push_back(info.page_id);
  });
  for (const PageId& p : expired_pages) (void)co_await delete_page(p);
}

bool LocalCacheManager::restore_page(std::size_t store, const PageId& page, std::uint64_t size) {
  StoreSpace& space = *spaces_[store];
  const std::uint64_t used = space.used_bytes.load();
  if (used > space.capacity || space.capacity - used < size) return false;
  if (pages_->contains(page)) return false;  // the copy found first stays
  pages_->insert(PageInfo{size, store, page, clock_()});
  {
    std::lock_guard lk(evict_locks_[store]);
    space.evictor->on_put(page);
  }
  space.used_bytes += size;
  return true;
}

void LocalCacheManager::end_invalidation(const std::string& file,
                                         const std::shared_ptr<rt::Event>& done) {
  std::lock_guard lk(file_identities_mu_);
  auto it = invalidating_.find(file);
  if (it != invalidating_.end() && it->second == done) invalidating_.erase(it);
}

std::optional<FileIdentity> LocalCacheManager::identity_to_persist(std::string_view file_id) {
  // While file_overwritten drops the file's pages, the recorded identity is
  // already the new version's but pages of the old one may still be on
  // disk: written beside them, it would pass them for the new version after
  // a crash. The invalidation removes them (and the file's identity with the
  // last), then writes it for the new version's pages cached meanwhile; later
  // pages write it themselves.
  std::lock_guard lk(file_identities_mu_);
  const std::string file(file_id);
  if (invalidating_.contains(file)) return std::nullopt;
  auto it = file_identities_.find(file);
  if (it == file_identities_.end()) return std::nullopt;
  return it->second;
}

std::optional<PageInfo> LocalCacheManager::find(const PageId& page) const {
  return pages_->find(page);
}
std::size_t LocalCacheManager::page_count() const { return pages_->size(); }
std::uint64_t LocalCacheManager::used_bytes(std::size_t store) const {
  return spaces_[store]->used_bytes.load();
}
std::optional<FileIdentity> LocalCacheManager::recorded_identity(std::string_view file_id) {
  std::lock_guard lk(file_identities_mu_);
  auto it = file_identities_.find(std::string(file_id));
  if (it == file_identities_.end()) return std::nullopt;
  return it->second;
}
std::vector<std::uint64_t> LocalCacheManager::cached_pages_of(std::string_view file_id) {
  std::lock_guard lk(file_pages_mu_);
  auto it = file_pages_.find(std::string(file_id));
  if (it == file_pages_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace korvane::cache
