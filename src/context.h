#pragma once

// FileSystemContext: the one owner of everything a client uses to reach the
// cluster.
//
//   Python client ──┐                         ┌── config, master_pool, worker_manager?
//   BaseFileSystem ─┤  shared_ptr             ├── worker_pool, router, short_circuit?
//   file reads ─────┼──────────▶ Context ─────┤
//   file writers ───┘  (one reference each)   ├── cache_manager?, file_info_cache?
//                                             ├── inquire, config_reloader, closed
//                                             └── task slots: worker refresh, config
//                                                 refresh, metrics reporting
//   worker refresh task ── router, worker_manager, closed    (never the context)
//   config refresh task ── config_reloader, closed           (never the context)
//   metrics tasks ──────── their own connection, closed / own stop flag
//   file input stream ──── worker_pool, cache_manager, short_circuit (not the context)
//   io (file reads) ─────── io_services(): the members io uses and a file_info that
//                           holds the context for the call
//
// Lifetime: built only by connect(); shared by reference counting. Every
// holder keeps the members it uses alive, so close() on one holder (the
// Python client) never cuts off a read, stream or writer that is still
// running: close() stops background work only, and the connections, pools,
// router and caches stay usable until the last reference goes. Members are
// never replaced after construction; the task slots are emptied by close().
// The context ends when its last holder lets go, closed or not; its
// destructor then stops the refresh tasks without waiting (see below).
//
// connect(config), in order (texts in the table at the end):
//   1. the inquire client: one address gives a SingleMasterInquireClient, two
//      or more a PollingMasterInquireClient over all of them in order;
//   2. the MasterClientPool and the WorkerManagerClient, connected
//      concurrently; a pool failure fails connect with the pool's error (the
//      worker-manager outcome is dropped);
//   3. the WorkerRouter (failed workers skipped 60 s, refresh at most every
//      30 s);
//   4. the first worker list: a worker-manager connect failure, a failed
//      GetWorkerInfoList (one call, no retry) or an empty list is a WARN, and
//      the context then has no worker_manager and no worker refresh for its
//      whole life (its router stays empty); otherwise DEBUG "initial worker
//      list fetched" {count} and the list goes to the router;
//   5. the WorkerClientPool (max(worker pool size, 1) slots per worker);
//   6. with short-circuit reads on: the process-wide SIGBUS guard when its
//      switch is on (installed once per process, never removed), then the
//      ShortCircuitReaderFactory over the worker pool and the router;
//   7. with korvane.user.client.cache.enabled: the page cache
//      (cache/open.h: stores, restore of the pages on disk, gauges), then its
//      expiry sweep when a page time-to-live is set, and DEBUG "client local
//      page cache enabled" {page_size (as configured, 0 included), dirs (as
//      configured, possibly empty)}. A failure (a cache directory that cannot
//      be created, an unsafe root, a page size above 1 GiB) is WARN "failed
//      to init client page cache; continuing without cache" {error} and the
//      context runs without cache_manager; it never fails connect. An
//      io_uring store that cannot be built falls back to the local store for
//      its directory (a WARN of the cache's own target);
//   8. the FileInfoCache unless its time-to-live is 0 (capacity 0 counts as 1);
//   9. the ConfigReloader and the closed flag; the context is assembled;
//  10. the worker refresh task (only with a worker_manager; else DEBUG
//      "worker refresh task skipped: no WorkerManager available") and the
//      config refresh task;
//  11. metrics reporting (metrics/reporting.h): with collection on, a failed
//      metrics-master connection fails connect; the context assembled in
//      step 9 is then released and its destructor stops the refresh tasks.
// connect waits for nothing the background tasks do. Abandoning it releases
// what it holds (pending connects are aborted).
//
// Background tasks (they run on the shared runtime, hold only what they use,
// and end when they find `closed` set after a sleep, or when aborted):
//   worker refresh: sleep 30 s; closed? DEBUG "worker refresh task: context
//     closed, exiting", end; when the router's last refresh is at least 30 s
//     old, fetch the list (router target: DEBUG "worker list refreshed"
//     {count} or WARN "worker list refresh failed, keeping stale list: <e>",
//     which keeps the list and counts as a refresh), then DEBUG "worker list
//     refreshed by background task"; a pass that is not due logs nothing.
//   config refresh: ConfigReloader::reload_if_due (on a blocking thread: it
//     may read the properties file), DEBUG "config refresh: initial load
//     completed" {transparent_acceleration_enabled, veyranger_enabled}; then
//     sleep 60 s; closed? DEBUG "config refresh task: context closed,
//     exiting", end; reload, DEBUG "config refresh check completed" {...}.
//
// close(): always succeeds; only the first call does anything (one atomic
// swap of `closed`), later and concurrent calls return at once. It aborts the
// worker refresh task (DEBUG "worker refresh task aborted"), the config
// refresh task (DEBUG "config refresh task aborted") and the page cache's
// expiry sweep (DEBUG "page cache expiry sweep aborted") without waiting for
// them, ends the worker pool's probes of silent workers and waits for their
// end (WorkerClientPool::close: no connect to a worker starts on this
// client's behalf after close returns; the pool itself stays usable), then
// closes metrics reporting: the heartbeat gets one flush and at
// most 3 s, the push one flush and at most 5 s; neither is ever aborted (one
// still running after its limit goes on, detached, until it sees its stop
// flag). Abandoning close leaves `closed` set; what it had not reached is
// stopped by the destructor.
//
// The page cache itself stays usable after close by whoever holds it (an
// open stream); without the sweep, an expired page is still discarded when it
// is next read or evicted.
//
// Destruction (the last reference went, with or without close): sets
// `closed`, aborts the refresh tasks and the expiry sweep whose slots it can
// lock without waiting and the worker pool's probes, and releases metrics reporting (stop flags
// set, one flush offered without waiting, tasks detached). Never waits; may run outside the
// runtime.
//
// BaseFileSystem operations and open readers and writers do not look at
// `closed`: refusing calls on a closed client is the Python client's job.
//
// Log target: korvane_sdk::context (router events: korvane_sdk::block::router).
//   WARN  "WorkerManager connection failed (<e>), proceeding without worker
//          discovery. Master-only operations (CreateFile, GetStatus, etc.)
//          will still work."
//   WARN  "GetWorkerInfoList failed (<e>), proceeding without worker
//          discovery. Master-only operations (CreateFile, GetStatus, etc.)
//          will still work."
//   WARN  "WorkerManager returned empty worker list — proceeding without
//          worker discovery"
//   DEBUG "FileInfo metadata cache enabled (opt-in), ttl=<duration>" {ttl_ms,
//          capacity (as configured)}
//   DEBUG "client local page cache enabled" {page_size, dirs}
//   WARN  "failed to init client page cache; continuing without cache" {error}

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "block/router.h"
#include "cache/open.h"
#include "config/korvane_config.h"
#include "config/reloader.h"
#include "error.h"
#include "file_info_cache.h"
#include "io/services.h"
#include "metrics/reporting.h"
#include "rt/async_mutex.h"
#include "rt/task.h"

namespace korvane {

class MasterClientPool;
class MasterInquireClient;
class WorkerManagerClient;
class WorkerClientPool;
class ShortCircuitReaderFactory;

// What connect takes besides the configuration: the fixed periods and the
// clocks and loaders of the members, as seams. The defaults are what a
// client uses; tests shorten the periods and inject clocks.
struct ContextOptions {
  // Sleep between passes of the worker list refresh.
  std::chrono::nanoseconds worker_refresh_period = std::chrono::seconds(30);
  // Sleep between passes of the configuration refresh.
  std::chrono::nanoseconds config_refresh_period = std::chrono::seconds(60);
  // The router's clock, host detection, failure time-to-live (60 s) and
  // minimum refresh interval (30 s).
  RouterOptions router;
  // The ConfigReloader's clock, check interval and loader; empty: its defaults.
  ConfigReloader::NowFn reloader_now;
  Duration reloader_interval = ConfigReloader::kCheckInterval;
  ConfigReloader::LoadFn reloader_load;
  // The FileInfoCache's monotonic clock; empty: steady_clock.
  FileInfoCache::Clock file_info_clock;
  metrics::MetricsReporting::Hooks metrics;
  // The page cache's io_uring side (probe, pool sizes, store factory); empty:
  // this process's own (cache/store/uring/store.h).
  std::optional<cache::UringHooks> page_cache_uring;
  // The page cache's clock for page expiry; empty: the steady clock.
  cache::CacheClock page_cache_clock;
  // The wait from a worker's write silence to its first write trial
  // (WorkerPoolOptions::trial_wait); zero: the pool's default.
  std::chrono::nanoseconds write_trial_wait{0};
  // The worker-manager connection; empty: WorkerManagerClient::connect.
  std::function<boost::asio::awaitable<Result<std::shared_ptr<WorkerManagerClient>>>(
      KorvaneConfig, std::shared_ptr<MasterInquireClient>)>
      connect_worker_manager;
};

class FileSystemContext : public std::enable_shared_from_this<FileSystemContext> {
  struct Private {
    explicit Private() = default;
  };

 public:
  using StopFlag = std::shared_ptr<std::atomic<bool>>;

  // Must run inside the runtime (it starts tasks there). Takes the
  // configuration by value and keeps it unchanged for the context's life.
  static boost::asio::awaitable<Result<std::shared_ptr<FileSystemContext>>> connect(
      KorvaneConfig config);
  static boost::asio::awaitable<Result<std::shared_ptr<FileSystemContext>>> connect(
      KorvaneConfig config, ContextOptions options);

  // Stops the background work (see above). Always succeeds; holds the
  // context until it has ended.
  boost::asio::awaitable<Result<void>> close();

  // The master's record of `path` for a reader: the file-information
  // cache's entry when it has a live one, else GetStatus on a picked master
  // client, stored in the cache (when it is a folder or a completed file and
  // no invalidation of the path ran while it was fetched). Errors are the
  // master call's, unchanged. Holds the context until it has ended.
  boost::asio::awaitable<Result<FileInfoCache::FileInfoRef>> file_info(std::string path);

  // What the file readers use of this context (io/services.h); its
  // file_info holds the context until each call ends.
  IoServices io_services();

  ~FileSystemContext();
  FileSystemContext(const FileSystemContext&) = delete;
  FileSystemContext& operator=(const FileSystemContext&) = delete;

  // --- members (never replaced after connect; optional ones may be null) ---
  const KorvaneConfig& config() const { return *m_.config; }
  const std::shared_ptr<const KorvaneConfig>& shared_config() const { return m_.config; }
  const std::shared_ptr<MasterClientPool>& master_pool() const { return m_.master_pool; }
  // Null when worker discovery is off for this context's life.
  const std::shared_ptr<WorkerManagerClient>& worker_manager() const { return m_.worker_manager; }
  const std::shared_ptr<WorkerClientPool>& worker_pool() const { return m_.worker_pool; }
  const std::shared_ptr<WorkerRouter>& router() const { return m_.router; }
  // Null unless short-circuit reads are enabled.
  const std::shared_ptr<ShortCircuitReaderFactory>& short_circuit() const {
    return m_.short_circuit;
  }
  // Null: the page cache is disabled or could not be opened.
  const std::shared_ptr<cache::CacheManager>& cache_manager() const { return m_.cache_manager; }
  // Null when the file-information time-to-live is 0.
  const std::shared_ptr<FileInfoCache>& file_info_cache() const { return m_.file_info_cache; }
  const std::shared_ptr<MasterInquireClient>& inquire() const { return m_.inquire; }
  const std::shared_ptr<ConfigReloader>& config_reloader() const { return m_.config_reloader; }
  const StopFlag& closed_flag() const { return m_.closed; }
  bool is_closed() const { return m_.closed->load(); }

  // Which background tasks the context holds now (for tests and diagnostics;
  // a slot being worked on by close counts as empty).
  struct TaskSlots {
    bool worker_refresh = false;
    bool config_refresh = false;
    bool heartbeat = false;
    bool pushgateway = false;
    bool cache_sweep = false;
  };
  TaskSlots task_slots() const;

  // What connect() assembles; never replaced afterwards. Declared in the
  // order in which they are released.
  struct Members {
    std::shared_ptr<const KorvaneConfig> config;
    std::shared_ptr<MasterClientPool> master_pool;
    std::shared_ptr<WorkerManagerClient> worker_manager;
    std::shared_ptr<WorkerClientPool> worker_pool;
    std::shared_ptr<WorkerRouter> router;
    std::shared_ptr<ShortCircuitReaderFactory> short_circuit;
    std::shared_ptr<cache::CacheManager> cache_manager;
    std::shared_ptr<FileInfoCache> file_info_cache;
    std::shared_ptr<MasterInquireClient> inquire;
    std::shared_ptr<ConfigReloader> config_reloader;
    StopFlag closed;
  };

  // Only connect() builds a context (the key is private).
  FileSystemContext(Private, Members members);

 private:
  static boost::asio::awaitable<Result<std::shared_ptr<FileSystemContext>>> connect_impl(
      KorvaneConfig config, ContextOptions options);
  boost::asio::awaitable<Result<void>> close_impl();
  boost::asio::awaitable<Result<FileInfoCache::FileInfoRef>> file_info_impl(std::string path);
  void start_refresh_tasks(const ContextOptions& options);

  Members m_;

  // Task slots: asynchronous mutexes because close takes the handles out
  // while other holders of the context may be running.
  mutable rt::AsyncMutex worker_refresh_mu_;
  std::optional<rt::Task<void>> worker_refresh_task_;
  mutable rt::AsyncMutex config_refresh_mu_;
  std::optional<rt::Task<void>> config_refresh_task_;
  // The page cache's expiry sweep (empty without a cache or a page
  // time-to-live). It holds only a weak reference to the cache, but a stream
  // may keep the cache alive after the context: the context stops it.
  mutable rt::AsyncMutex cache_sweep_mu_;
  std::optional<rt::Task<void>> cache_sweep_task_;
  // The heartbeat and the push, started and stopped as one (in that order).
  mutable rt::AsyncMutex metrics_mu_;
  std::unique_ptr<metrics::MetricsReporting> metrics_;
};

}  // namespace korvane
