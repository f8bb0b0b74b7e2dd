#include "context.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <utility>

#include "block/short_circuit/factory.h"
#include "block/short_circuit/local_block.h"
#include "block/short_circuit/sigbus.h"
#include "cache/store/uring/store.h"
#include "client/master.h"
#include "client/master_inquire.h"
#include "client/master_pool.h"
#include "client/worker_manager.h"
#include "client/worker_pool.h"
#include "io/worker_health.h"
#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "log/log.h"
#include "rt/keep_alive.h"
#include "rt/run_blocking.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::context";

constexpr const char* kMasterOnlyStillWork =
    "), proceeding without worker discovery. Master-only operations (CreateFile, GetStatus, "
    "etc.) will still work.";

// The short-circuit factory's view of the worker client pool: a pooled
// client for an address, as a local block opener.
class PoolLocalWorkerClients final : public LocalWorkerClients {
 public:
  explicit PoolLocalWorkerClients(std::shared_ptr<WorkerClientPool> pool)
      : pool_(std::move(pool)) {}

  asio::awaitable<Result<std::shared_ptr<LocalBlockOpener>>> acquire(std::string address) override {
    Result<WorkerClient> client = co_await pool_->acquire(std::move(address));
    if (!client) co_return std::move(client).error();
    co_return std::make_shared<WorkerLocalBlockOpener>(std::move(client).value());
  }

  // No snapshot: the short circuit routes on the router itself.
  void note_failure(const std::string& address, const SdkError& error) override {
    note_worker_failure(*pool_, nullptr, {address}, error, WorkerDirection::kRead);
  }

 private:
  std::shared_ptr<WorkerClientPool> pool_;
};

void log_flags(std::string_view message, AccelerationFlags flags) {
  KLOG_DEBUG(
      kTarget, message,
      log::display("transparent_acceleration_enabled", flags.transparent_acceleration_enabled),
      log::display("veyranger_enabled", flags.veyranger_enabled));
}

// Holds the router, the worker-manager client and the closed flag, never
// the context.
asio::awaitable<void> worker_refresh_task(std::shared_ptr<WorkerRouter> router,
                                          std::shared_ptr<WorkerManagerClient> worker_manager,
                                          FileSystemContext::StopFlag closed,
                                          std::chrono::nanoseconds period) {
  for (;;) {
    co_await rt::sleep(period);
    if (closed->load()) {
      KLOG_DEBUG(kTarget, "worker refresh task: context closed, exiting");
      co_return;
    }
    // The router decides whether a fetch is due (its last refresh at least
    // the minimum interval old) and logs its outcome; a pass that is not
    // due logs nothing here either.
    bool fetched = false;
    co_await router->refresh_if_due([&fetched, &worker_manager] {
      fetched = true;
      return worker_manager->get_worker_info_list();
    });
    if (fetched) KLOG_DEBUG(kTarget, "worker list refreshed by background task");
  }
}

// Holds the reloader and the closed flag, never the context. The reload
// may read the properties file: a blocking thread does it.
asio::awaitable<void> config_refresh_task(std::shared_ptr<ConfigReloader> reloader,
                                          FileSystemContext::StopFlag closed,
                                          std::chrono::nanoseconds period) {
  auto reload = [reloader] { return reloader->reload_if_due(); };
  log_flags("config refresh: initial load completed", co_await rt::run_blocking(reload));
  for (;;) {
    co_await rt::sleep(period);
    if (closed->load()) {
      KLOG_DEBUG(kTarget, "config refresh task: context closed, exiting");
      co_return;
    }
    log_flags("config refresh check completed", co_await rt::run_blocking(reload));
  }
}

// The first worker list: a worker-manager client to keep, or none (logged).
asio::awaitable<std::shared_ptr<WorkerManagerClient>> settle_worker_manager(
    Result<std::shared_ptr<WorkerManagerClient>> connected, WorkerRouter& router) {
  if (!connected) {
    KLOG_WARN(kTarget, "WorkerManager connection failed (" + connected.error().to_string() +
                           kMasterOnlyStillWork);
    co_return nullptr;
  }
  std::shared_ptr<WorkerManagerClient> client = std::move(connected).value();
  Result<WorkerList> workers = co_await client->get_worker_info_list();
  if (!workers) {
    KLOG_WARN(kTarget,
              "GetWorkerInfoList failed (" + workers.error().to_string() + kMasterOnlyStillWork);
    co_return nullptr;
  }
  if (workers->empty()) {
    KLOG_WARN(kTarget,
              "WorkerManager returned empty worker list — proceeding without worker discovery");
    co_return nullptr;
  }
  KLOG_DEBUG(kTarget, "initial worker list fetched", log::display("count", workers->size()));
  co_await router.update_workers(std::move(workers).value());
  co_return client;
}

// The page cache and its expiry sweep, or neither.
struct OpenedPageCache {
  std::shared_ptr<cache::CacheManager> manager;
  rt::Task<void> sweep;  // empty without a page time-to-live
};

// A cache that cannot be opened is logged and left out: the context works
// without one (every read goes to the workers).
asio::awaitable<OpenedPageCache> open_page_cache(const KorvaneConfig& config,
                                                 const ContextOptions& options) {
  OpenedPageCache opened;
  cache::CacheOpenOptions open_options;
  open_options.uring =
      options.page_cache_uring ? *options.page_cache_uring : cache::uring::uring_hooks();
  open_options.clock = options.page_cache_clock;
  Result<std::shared_ptr<cache::LocalCacheManager>> manager =
      co_await cache::LocalCacheManager::open(config, open_options);
  if (!manager) {
    KLOG_WARN(kTarget, "failed to init client page cache; continuing without cache",
              log::display("error", manager.error()));
    co_return opened;
  }
  opened.sweep = cache::LocalCacheManager::spawn_ttl_task(*manager);
  KLOG_DEBUG(kTarget, "client local page cache enabled",
             log::display("page_size", config.cache_page_size),
             log::display("dirs", fmt::format("{}", config.cache_dirs)));
  opened.manager = std::move(manager).value();
  co_return opened;
}

std::shared_ptr<FileInfoCache> make_file_info_cache(const KorvaneConfig& config,
                                                    const ContextOptions& options) {
  const Duration ttl = config.file_info_cache_ttl;
  if (ttl <= Duration::zero()) return nullptr;
  const std::uint64_t capacity = config.file_info_cache_capacity;
  KLOG_DEBUG(
      kTarget, "FileInfo metadata cache enabled (opt-in), ttl=" + log::display_duration(ttl),
      log::display("ttl_ms", std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()),
      log::display("capacity", capacity));
  return std::make_shared<FileInfoCache>(
      ttl, static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1)), options.file_info_clock);
}

}  // namespace

FileSystemContext::FileSystemContext(Private, Members m) : m_(std::move(m)) {}

asio::awaitable<Result<std::shared_ptr<FileSystemContext>>> FileSystemContext::connect(
    KorvaneConfig config) {
  return connect_impl(std::move(config), ContextOptions{});
}

asio::awaitable<Result<std::shared_ptr<FileSystemContext>>> FileSystemContext::connect(
    KorvaneConfig config, ContextOptions options) {
  return connect_impl(std::move(config), std::move(options));
}

asio::awaitable<Result<std::shared_ptr<FileSystemContext>>> FileSystemContext::connect_impl(
    KorvaneConfig given, ContextOptions options) {
  Members m;
  m.config = std::make_shared<const KorvaneConfig>(std::move(given));
  const KorvaneConfig& config = *m.config;

  m.inquire = create_master_inquire_client(config);

  // The pool and the worker-manager client connect concurrently: connect
  // takes as long as the slower of the two, not their sum. Abandoning
  // connect (or a failed pool) stops the worker-manager connect.
  rt::Task<Result<std::shared_ptr<WorkerManagerClient>>> worker_manager_connect = rt::spawn(
      options.connect_worker_manager ? options.connect_worker_manager(config.clone(), m.inquire)
                                     : WorkerManagerClient::connect(config.clone(), m.inquire));
  struct AbortOnExit {
    rt::Task<Result<std::shared_ptr<WorkerManagerClient>>>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{worker_manager_connect};
  Result<std::shared_ptr<MasterClientPool>> pool =
      co_await MasterClientPool::connect(config, m.inquire);
  if (!pool) co_return std::move(pool).error();
  m.master_pool = std::move(pool).value();
  Result<std::shared_ptr<WorkerManagerClient>> worker_manager =
      co_await worker_manager_connect.join();

  m.router = std::make_shared<WorkerRouter>(options.router);
  m.worker_manager = co_await settle_worker_manager(std::move(worker_manager), *m.router);

  // The pool remembers a silent worker as long as a snapshot routes around
  // a failed one, on the same clock.
  WorkerClientPool::Options pool_options;
  pool_options.silence_ttl = options.router.failure_ttl;
  pool_options.clock = options.router.clock;
  pool_options.trial_wait = options.write_trial_wait;
  m.worker_pool = WorkerClientPool::make(config.clone(), std::move(pool_options));

  if (config.short_circuit_enabled) {
    if (config.short_circuit_sigbus_handler) install_sigbus_handler();
    m.short_circuit = ShortCircuitReaderFactory::make(
        config, m.router, std::make_shared<PoolLocalWorkerClients>(m.worker_pool));
  }

  OpenedPageCache page_cache;
  if (config.cache_enabled) {
    page_cache = co_await open_page_cache(config, options);
    m.cache_manager = page_cache.manager;
  }

  m.file_info_cache = make_file_info_cache(config, options);

  m.config_reloader = std::make_shared<ConfigReloader>(
      config,
      options.reloader_now ? options.reloader_now : [] { return ConfigReloader::Clock::now(); },
      options.reloader_interval, options.reloader_load);
  m.closed = std::make_shared<std::atomic<bool>>(false);

  auto context = std::make_shared<FileSystemContext>(Private(), std::move(m));
  if (page_cache.sweep) {
    rt::AsyncMutex::Guard slot = context->cache_sweep_mu_.try_lock();  // nobody else holds it yet
    context->cache_sweep_task_ = std::move(page_cache.sweep);
  }
  context->start_refresh_tasks(options);

  Result<std::unique_ptr<metrics::MetricsReporting>> reporting =
      co_await metrics::MetricsReporting::start(config.clone(), context->m_.inquire,
                                                context->m_.closed, std::move(options.metrics));
  // A failure releases the context: its destructor stops the refresh tasks.
  if (!reporting) co_return std::move(reporting).error();
  {
    rt::AsyncMutex::Guard slot = context->metrics_mu_.try_lock();  // nobody else holds it yet
    context->metrics_ = std::move(reporting).value();
  }
  co_return context;
}

void FileSystemContext::start_refresh_tasks(const ContextOptions& options) {
  // The slots are uncontended: no other holder of the context exists yet.
  if (m_.worker_manager) {
    rt::AsyncMutex::Guard slot = worker_refresh_mu_.try_lock();
    worker_refresh_task_ = rt::spawn(worker_refresh_task(m_.router, m_.worker_manager, m_.closed,
                                                         options.worker_refresh_period));
  } else {
    KLOG_DEBUG(kTarget, "worker refresh task skipped: no WorkerManager available");
  }
  rt::AsyncMutex::Guard slot = config_refresh_mu_.try_lock();
  config_refresh_task_ =
      rt::spawn(config_refresh_task(m_.config_reloader, m_.closed, options.config_refresh_period));
}

asio::awaitable<Result<void>> FileSystemContext::close() {
  return rt::keep_alive(shared_from_this(), close_impl());
}

asio::awaitable<Result<void>> FileSystemContext::close_impl() {
  if (m_.closed->exchange(true)) {
    // A second close() returns no sooner than the first as far as the
    // probes of silent workers go: after any close() returns, nothing
    // connects to a worker on this client's behalf.
    if (m_.worker_pool) co_await m_.worker_pool->close();
    co_return Result<void>();
  }
  auto abort_slot = [](rt::AsyncMutex& mu, std::optional<rt::Task<void>>& slot,
                       std::string_view message) -> asio::awaitable<void> {
    std::optional<rt::Task<void>> task;
    {
      rt::AsyncMutex::Guard guard = co_await mu.lock();
      task.swap(slot);
    }
    if (task) {
      task->abort();  // the handle goes without waiting for the task's end
      KLOG_DEBUG(kTarget, message);
    }
  };
  co_await abort_slot(worker_refresh_mu_, worker_refresh_task_, "worker refresh task aborted");
  co_await abort_slot(config_refresh_mu_, config_refresh_task_, "config refresh task aborted");
  co_await abort_slot(cache_sweep_mu_, cache_sweep_task_, "page cache expiry sweep aborted");
  // The pool stays usable by whoever holds it, but no longer probes silent
  // workers: nothing connects to one on this client's behalf after close.
  if (m_.worker_pool) co_await m_.worker_pool->close();

  rt::AsyncMutex::Guard guard = co_await metrics_mu_.lock();
  // Left in its slot: each reporter is taken out only when its turn comes,
  // so a close abandoned while it waits for the heartbeat leaves the push
  // running until the context is released.
  if (metrics_) co_await metrics_->close();
  co_return Result<void>();
}

IoServices FileSystemContext::io_services() {
  std::shared_ptr<FileSystemContext> self = shared_from_this();
  return IoServices{
      .config = m_.config,
      .router = m_.router,
      .worker_pool = m_.worker_pool,
      .master_pool = m_.master_pool,
      .short_circuit = m_.short_circuit,
      .cache_manager = m_.cache_manager,
      .file_info_cache = m_.file_info_cache,
      .file_info = [self](std::string path) { return self->file_info(std::move(path)); },
  };
}

asio::awaitable<Result<FileInfoCache::FileInfoRef>> FileSystemContext::file_info(std::string path) {
  return rt::keep_alive(shared_from_this(), file_info_impl(std::move(path)));
}

asio::awaitable<Result<FileInfoCache::FileInfoRef>> FileSystemContext::file_info_impl(
    std::string path) {
  FileInfoCache* cache = m_.file_info_cache.get();
  if (cache != nullptr) {
    if (FileInfoCache::FileInfoRef hit = cache->get(path)) co_return hit;
  }
  // Taken before the fetch: a record read before this client's own change
  // of the path must not be stored after that change's invalidation.
  const FileInfoCache::Ticket ticket =
      cache != nullptr ? cache->fetch_ticket() : FileInfoCache::Ticket{};
  Result<pb::file::FileInfo> fetched = co_await m_.master_pool->pick()->get_status(path);
  if (!fetched) co_return std::move(fetched).error();
  auto info = std::make_shared<const pb::file::FileInfo>(std::move(fetched).value());
  if (cache != nullptr) cache->put(path, info, ticket);
  co_return info;
}

FileSystemContext::TaskSlots FileSystemContext::task_slots() const {
  TaskSlots slots;
  if (auto g = worker_refresh_mu_.try_lock())
    slots.worker_refresh = worker_refresh_task_.has_value();
  if (auto g = config_refresh_mu_.try_lock())
    slots.config_refresh = config_refresh_task_.has_value();
  if (auto g = cache_sweep_mu_.try_lock()) slots.cache_sweep = cache_sweep_task_.has_value();
  if (auto g = metrics_mu_.try_lock(); g && metrics_) {
    slots.heartbeat = metrics_->heartbeat_started();
    slots.pushgateway = metrics_->pushgateway_started();
  }
  return slots;
}

FileSystemContext::~FileSystemContext() {
  // Never waits: only slots that are free right now are looked at.
  if (m_.closed) m_.closed->store(true);
  if (auto g = worker_refresh_mu_.try_lock(); g && worker_refresh_task_)
    worker_refresh_task_->abort();
  if (auto g = config_refresh_mu_.try_lock(); g && config_refresh_task_)
    config_refresh_task_->abort();
  if (auto g = cache_sweep_mu_.try_lock(); g && cache_sweep_task_) cache_sweep_task_->abort();
  if (m_.worker_pool) m_.worker_pool->stop_probes();
  // Releasing the reporters sets their stop flags, offers each one flush and
  // detaches their tasks.
  if (auto g = metrics_mu_.try_lock()) metrics_.reset();
  // The members go in their declared order.
  m_ = Members{};
}

}  // namespace korvane
