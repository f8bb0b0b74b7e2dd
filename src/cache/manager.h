#pragma once
// The client page cache's bookkeeper.
//
// LocalCacheManager keeps the index of the pages its stores hold (one
// PageStore per cache directory), picks the store of a file's pages, admits a
// page only when its store has room (evicting by LRU or LFU to make room),
// writes and removes page files through the stores, remembers which pages of
// each file are cached and each file's identity, and publishes the cache
// gauges. It never returns an error: store failures are logged (target
// "korvane_sdk::cache::manager"), counted under Client.Cache* and folded into
// the result (false, an empty buffer, 0 bytes): for a reader, a miss.
//
// Lifetime: built only through create() or open() (cache/open.h), held by
// shared_ptr: by the context, by the readers, by each running put_async task.
// The expiry sweep holds a weak reference and ends at its first tick after the
// last strong one is gone, or at once when its owner aborts it. Dropping the
// manager flushes nothing.
//
// Locks, in the only order they are taken: a page lock (1024 async
// reader-writer stripes; put/delete take it for writing, get for reading),
// then a store's evict lock (a plain mutex, never held across a suspension)
// or one of the two file maps (async locks, never both at once). Capacity is
// reserved with a compare-and-swap, so puts into one store may evict
// concurrently.
//
// Time: the expiry rule reads the injected clock (CacheClock), so tests move
// time by hand; store read times are measured on the steady clock.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/bytes.h"
#include "cache/evictor.h"
#include "cache/page_id.h"
#include "cache/store/page_store.h"
#include "cache/store/root.h"
#include "config/enums.h"
#include "metrics_registry.h"
#include "rt/async_rwlock.h"
#include "rt/deadline.h"
#include "rt/event.h"
#include "rt/semaphore.h"
#include "rt/task.h"

namespace korvane {
struct KorvaneConfig;
}

namespace korvane::cache {

struct CacheOpenOptions;  // cache/open.h

inline constexpr std::string_view kCacheLogTarget = "korvane_sdk::cache::manager";
inline constexpr std::uint64_t kDefaultCachePageSize = 1ull << 20;
// Larger pages are refused when the cache opens: a page is read and written
// whole, and one buffer per page must stay reasonable.
inline constexpr std::uint64_t kMaxCachePageSize = 1ull << 30;
inline constexpr std::size_t kPageLockCount = 1024;

// The configured page size, with 0 meaning the default (never 1-byte pages).
constexpr std::uint64_t effective_page_size(std::uint64_t configured) {
  return configured == 0 ? kDefaultCachePageSize : configured;
}
// 95% of the configured size per directory (double precision, truncated,
// clamped to 64 bits): room for the file system's own overhead.
std::uint64_t dir_capacity_for(std::uint64_t configured_size);

using CacheClock = std::function<rt::Clock::time_point()>;

// The manager's settings, fixed at construction.
struct CacheSettings {
  std::vector<std::string> dirs;                    // as configured (possibly empty)
  std::optional<rt::Clock::duration> ttl;           // absent: pages never expire, no sweep
  std::uint64_t page_size = kDefaultCachePageSize;  // never 0
  std::uint64_t dir_capacity = 0;                   // bytes per store
  std::uint64_t async_write_threads = 16;           // at least 1
  std::uint64_t uring_queue_depth = 32768;
  std::uint64_t uring_thread_count = 2;
  EvictionPolicy eviction_policy = EvictionPolicy::Lfu;
  bool async_write_enabled = true;  // read by the file readers, not the manager
  bool quota_enabled = false;       // carried only; the per-store capacity always applies
  bool uring_enabled = true;

  static CacheSettings from_config(const KorvaneConfig& config);
};

// NotReady: get and put refuse. ReadOnly: get serves, put refuses. Ready: both.
enum class CacheState : std::uint8_t { NotReady = 0, ReadOnly = 1, Ready = 2 };

struct PageReadRequest {
  PageId page_id;
  std::uint64_t offset = 0;  // within the page
  std::uint64_t len = 0;
};

// A read into the caller's memory: at most buf.size() bytes from `offset`.
// `keep` keeps `buf` alive: a batch read that its caller abandons goes on
// writing into `buf` until the store read under way has ended.
struct PageReadInto {
  PageId page_id;
  std::uint64_t offset = 0;
  std::span<std::byte> buf;
  std::shared_ptr<const void> keep;
};

// The cache as the readers see it.
class CacheManager {
 public:
  virtual ~CacheManager() = default;

  // Stores a page; true when it was stored. Refused (false): not Ready, empty
  // or longer than page_size(), a file id that is not one plain name (no
  // "/", not "." or ".."), already cached, no room after evicting every
  // page the evictor offers (the evicted files are deleted all the same), or
  // the store write failed.
  // `version`: the identity of the file the bytes were read from; when
  // given, the page is refused unless that is the identity recorded for the
  // file at the moment the page is indexed (a reader that read an older
  // version while another reader found the file changed must not leave its
  // page behind as the new version's).
  virtual boost::asio::awaitable<bool> put(const PageId& page, Bytes data,
                                           std::optional<FileIdentity> version = std::nullopt) = 0;
  // put() as a background task, never waiting: with no free write permit the
  // page is dropped (Client.CachePutAsyncRejectionErrors).
  virtual void put_async(PageId page, Bytes data,
                         std::optional<FileIdentity> version = std::nullopt) = 0;
  // The page's bytes from `offset`, at most `len`; empty on a miss, a refusal
  // or a failure. An expired page is discarded (index and file) and missed;
  // so is a page whose file is missing or shorter than indexed.
  virtual boost::asio::awaitable<Bytes> get(const PageId& page, std::uint64_t offset,
                                            std::uint64_t len) = 0;
  // get() into `buf`; the number of bytes copied, 0 on a miss.
  virtual boost::asio::awaitable<std::uint64_t> get_into(const PageId& page, std::uint64_t offset,
                                                         std::span<std::byte> buf) = 0;
  // One get() per request, all at once; the answers in request order.
  virtual boost::asio::awaitable<std::vector<Bytes>> get_batch(
      std::vector<PageReadRequest> requests) = 0;
  // One get_into() per request, all at once (except that requests of 256 KiB
  // or more whose buffers start in the same 2 MiB of memory run one after
  // another); the counts in request order (0: a miss). A buffer holds
  // whatever the store placed there even for a page that then counts as a
  // miss.
  virtual boost::asio::awaitable<std::vector<std::uint64_t>> get_batch_into(
      std::vector<PageReadInto> requests) = 0;
  // True when the page was indexed and is now out of the index (even if its
  // file could not be deleted).
  virtual boost::asio::awaitable<bool> delete_page(const PageId& page) = 0;
  // Deletes every cached page of the file.
  virtual boost::asio::awaitable<void> invalidate_file(std::string_view file_id) = 0;
  // Records the file's identity; when a different one was recorded, the
  // file's cached pages are invalidated first.
  virtual boost::asio::awaitable<void> file_overwritten(std::string_view file_id,
                                                        FileIdentity identity) = 0;
  virtual CacheState state() const = 0;
  // The page size every reader must cut ranges with (never 0).
  virtual std::uint64_t page_size() const = 0;

  // Distinct for every manager of the process (never reused, unlike an
  // address), so that what is remembered about one cache is never taken for
  // another's.
  std::uint64_t instance_id() const noexcept { return instance_id_; }

 private:
  static std::uint64_t next_instance_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  const std::uint64_t instance_id_ = next_instance_id();
};

struct PageInfo {
  std::uint64_t size = 0;
  std::size_t store_index = 0;
  PageId page_id;
  rt::Clock::time_point created_at;
};

class LocalCacheManager final : public CacheManager,
                                public std::enable_shared_from_this<LocalCacheManager> {
 public:
  // A Ready manager over `stores` (one per directory, in order), with empty
  // index and one evictor of the configured policy per store. `clock` drives
  // the expiry rule (the steady clock when empty).
  // Opens the cache as a context does (cache/open.h): the stores, the
  // manager, restore, init_gauges. The sweep is started by the caller.
  static boost::asio::awaitable<Result<std::shared_ptr<LocalCacheManager>>> open(
      const KorvaneConfig& config, const CacheOpenOptions& options);

  static std::shared_ptr<LocalCacheManager> create(CacheSettings settings,
                                                   std::vector<std::shared_ptr<PageStore>> stores,
                                                   CacheClock clock = {});

  boost::asio::awaitable<bool> put(const PageId& page, Bytes data,
                                   std::optional<FileIdentity> version = std::nullopt) override;
  void put_async(PageId page, Bytes data,
                 std::optional<FileIdentity> version = std::nullopt) override;
  boost::asio::awaitable<Bytes> get(const PageId& page, std::uint64_t offset,
                                    std::uint64_t len) override;
  boost::asio::awaitable<std::uint64_t> get_into(const PageId& page, std::uint64_t offset,
                                                 std::span<std::byte> buf) override;
  boost::asio::awaitable<std::vector<Bytes>> get_batch(
      std::vector<PageReadRequest> requests) override;
  boost::asio::awaitable<std::vector<std::uint64_t>> get_batch_into(
      std::vector<PageReadInto> requests) override;
  boost::asio::awaitable<bool> delete_page(const PageId& page) override;
  boost::asio::awaitable<void> invalidate_file(std::string_view file_id) override;
  boost::asio::awaitable<void> file_overwritten(std::string_view file_id,
                                                FileIdentity identity) override;
  CacheState state() const override { return state_; }
  std::uint64_t page_size() const override { return settings_.page_size; }

  const CacheSettings& settings() const { return settings_; }
  std::size_t store_count() const { return stores_.size(); }
  const std::shared_ptr<PageStore>& store(std::size_t i) const { return stores_[i]; }

  // Rebuilds the index from the store directories (cache/restore.cc): keeps
  // the pages it can use, removes what it cannot (links planted where cache
  // files belong included), never follows a symbolic link and removes only
  // inside the store roots. Fails, after walking every store it can, when a
  // store root cannot be walked; what was restored stays.
  boost::asio::awaitable<Result<void>> restore();

  // Gauges: init_gauges (after restore, as the opening does) publishes an
  // empty cache whatever restore found; update_gauges (after each put,
  // delete and discard) the real figures.
  void init_gauges();
  void update_gauges();

  // The sweep period for a time-to-live: clamped to [1 s, 60 s].
  static rt::Clock::duration sweep_period(rt::Clock::duration ttl);
  // Starts the expiry sweep when a time-to-live is set; the task keeps only a
  // weak reference. The handle (empty without a time-to-live) lets an owner
  // stop the sweep early with abort(); dropping it leaves the sweep running
  // until the manager is gone.
  static rt::Task<void> spawn_ttl_task(const std::shared_ptr<LocalCacheManager>& manager);
  // One sweep: deletes every expired page (the sweep task's body, also
  // called by tests).
  boost::asio::awaitable<void> expire_pages();

  // Introspection for tests and the restore walk.
  std::optional<PageInfo> find(const PageId& page) const;
  std::size_t page_count() const;
  std::uint64_t used_bytes(std::size_t store) const;
  std::optional<FileIdentity> recorded_identity(std::string_view file_id);
  std::vector<std::uint64_t> cached_pages_of(std::string_view file_id);

  LocalCacheManager(const LocalCacheManager&) = delete;
  LocalCacheManager& operator=(const LocalCacheManager&) = delete;
  ~LocalCacheManager() override;

 private:
  struct StoreSpace {
    std::unique_ptr<CacheEvictor> evictor;
    std::atomic<std::uint64_t> used_bytes{0};
    std::uint64_t capacity = 0;
  };
  class PageIndex;  // the sharded concurrent page index (manager.cc)
  struct Metrics;

  LocalCacheManager(CacheSettings settings, std::vector<std::shared_ptr<PageStore>> stores,
                    CacheClock clock);

  rt::AsyncRwLock& page_lock(const PageId& page);
  bool expired(const PageInfo& info) const;
  // Removes a page index from its file's set; true when the set became empty.
  bool forget_file_page(const PageId& page);
  // Takes a page out of the index and the accounting and removes its file
  // (and its file's identity with the file's last page); true when it did.
  boost::asio::awaitable<bool> drop_page(const PageId& page, bool only_if_expired);
  // The first half of a read, under the page's read lock: the store holding
  // the page, with `len` cut to the page's end; nullopt for a miss (not
  // Ready, not indexed, expired: discarded, nothing at `offset`).
  boost::asio::awaitable<std::optional<std::size_t>> find_readable(const PageId& page,
                                                                   std::uint64_t offset,
                                                                   std::uint64_t& len);
  // The second half: true when the store delivered all `len` bytes (counted
  // as a cache read); a failure is logged and counted, a short page dropped.
  boost::asio::awaitable<bool> settle_read(const PageId& page, const Result<std::uint64_t>& got,
                                           std::uint64_t len, rt::Clock::time_point started);
  // get_into(); with `keep` (which keeps `buf` alive) the store may read
  // straight into `buf`.
  boost::asio::awaitable<std::uint64_t> get_into_kept(const PageId& page, std::uint64_t offset,
                                                      std::span<std::byte> buf,
                                                      std::shared_ptr<const void> keep);
  // Whether a page read from `version` of the file may be stored: no version
  // given, no identity recorded, or the recorded one.
  bool version_current(std::string_view file_id, const std::optional<FileIdentity>& version);
  // The identity to write beside the file's pages: the recorded one, none
  // while file_overwritten is dropping the file's pages.
  std::optional<FileIdentity> identity_to_persist(std::string_view file_id);
  // Whether one of the file's listed pages is indexed in `store` (with
  // file_pages_mu_ held).
  bool indexed_in_store(const std::string& file, const std::set<std::uint64_t>& indices,
                        std::size_t store) const;
  // Run after a store removed a file's identity, and after an overwrite
  // dropped the old pages: writes the identity when the file has pages
  // indexed in that store (cached anew meanwhile).
  boost::asio::awaitable<void> keep_identity_if_cached(std::size_t store, std::string file);
  // Whether the file has a page indexed in `store` now.
  bool cached_in_store(const std::string& file, std::size_t store);
  // Writes `identity` beside the file's pages in `store`. When the file's
  // last page there left while the write was under way, its removal may have
  // come before the write landed: the identity is taken away again (and
  // written once more when a page was indexed meanwhile).
  boost::asio::awaitable<void> persist_identity(std::size_t store, const std::string& file,
                                                FileIdentity identity);
  // Takes `file` off invalidating_ unless a later overwrite (another
  // `done`) took it over.
  void end_invalidation(const std::string& file, const std::shared_ptr<rt::Event>& done);
  // keep_identity_if_cached for `store`, holding the manager weakly (it may
  // run in a detached clean-up).
  std::function<boost::asio::awaitable<void>(std::string)> identity_keeper(std::size_t store);
  bool restore_page(std::size_t store, const PageId& page, std::uint64_t size);
  boost::asio::awaitable<void> restore_store(std::size_t store);

  CacheSettings settings_;
  // The advisory locks of the store roots (store/root.h); declared before
  // the stores so that they are released after them.
  std::vector<RootLock> root_locks_;
  std::vector<std::shared_ptr<PageStore>> stores_;
  std::vector<std::unique_ptr<StoreSpace>> spaces_;
  std::unique_ptr<std::mutex[]> evict_locks_;
  std::unique_ptr<rt::AsyncRwLock[]> page_locks_;
  std::unique_ptr<PageStoreSelector> selector_;
  std::unique_ptr<PageIndex> pages_;
  std::shared_ptr<rt::Semaphore> async_write_permits_;
  // The two file maps change together with the index, so their locks are
  // never held across a suspension: an operation that stops midway can then
  // never leave an indexed page off its file's list (where invalidation
  // would miss it) or a removed one on it.
  std::mutex file_pages_mu_;
  std::unordered_map<std::string, std::set<std::uint64_t>> file_pages_;
  std::mutex file_identities_mu_;
  std::unordered_map<std::string, FileIdentity> file_identities_;
  // Files whose pages file_overwritten is dropping (under
  // file_identities_mu_): set once the old version's pages are gone.
  std::unordered_map<std::string, std::shared_ptr<rt::Event>> invalidating_;
  CacheState state_ = CacheState::Ready;
  CacheClock clock_;
  std::unique_ptr<Metrics> metrics_;
};

}  // namespace korvane::cache
