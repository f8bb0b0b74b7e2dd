/*
 * Turns the configured cache directories into a running page cache manager. Each directory has its
 * root created, checked, compared with those already seen and locked, in that order, and only then
 * does its store join the manager's list. Creation, check and lock run through rt::run_blocking as
 * jobs that own copies of what they need, and the coroutine waits for each before it goes on. A
 * failed local creation or check ends the opening, while a repeated or unlockable root only costs
 * that directory.
 */
#include "cache/open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "cache/store/file_ops.h"
#include "cache/store/layout.h"
#include "cache/store/local.h"
#include "cache/store/root.h"
#include "config/korvane_config.h"
#include "log/log.h"
#include "rt/run_blocking.h"

namespace korvane::cache {

boost::asio::awaitable<Result<std::filesystem::path>> ensure_cache_dir(
    const std::filesystem::path& dir, std::uint64_t page_size) {
  // A named job: see the note in store/local.cc on lambda temporaries.
  auto job = [root = store_root(dir, page_size)]() -> Result<std::filesystem::path> {
    if (auto ec = create_private_dirs(root)) {
      return store_error("create cache dir " + root.string(), ec);
    }
    return root;
  };
  auto r = co_await rt::run_blocking(std::move(job));
  co_return r;
}

Result<void> check_cache_root(const std::filesystem::path& root) {
  struct stat st {};
  auto refuse = [&](std::string_view reason) {
    return SdkError::permission_denied("cache dir " + root.string() + " " + std::string(reason));
  };
  // lstat looks at the path itself; stat would report a link's target, and the link test on the
  // next line could never be true.
  if (::lstat(root.c_str(), &st) != 0) return refuse("cannot be read");
  if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("is not a directory");
  if (st.st_uid != ::geteuid()) return refuse("is not owned by the current user");
  // The two bits are 0022 in octal: mode 0755 passes, while 0775 leaves 0020 and is refused. Read
  // access for others is not tested.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("is writable by group or others");
  return {};
}

namespace {

// Device and inode identify a directory whatever path led to it, so two spellings of one root
// compare equal. The defaulted ordering is what std::set needs for its keys.
struct RootId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const RootId&, const RootId&) = default;
};

Result<RootId> checked_root_id(const std::filesystem::path& root) {
  if (auto ok = check_cache_root(root); !ok) return std::move(ok).error();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return store_error("create cache dir " + root.string(),
                       std::error_code(errno, std::system_category()));
  }
  return RootId{st.st_dev, st.st_ino};
}

// The first answer of the process comes from a probe that sets up a ring and
// creates a file: not on a runtime thread.
boost::asio::awaitable<bool> uring_usable(const UringHooks& uring) {
  // Without a way to build stores a positive answer would be of no use, so the probe is not even
  // started. configure_pool may be empty, and the caller tests for that.
  if (!uring.available || !uring.make_store) co_return false;
  auto probe = [available = uring.available] { return available(); };
  bool answer = co_await rt::run_blocking(std::move(probe));
  co_return answer;
}

}  // namespace

// g++ 12 inlines Asio's frame allocation (aligned_alloc) into this
// coroutine's ramp but not the matching frame deallocation, and then
// mistakes the pair for a mismatch; the two are Asio's own new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::shared_ptr<LocalCacheManager>>> LocalCacheManager::open(
    const KorvaneConfig& config, const CacheOpenOptions& options) {
  CacheSettings settings = CacheSettings::from_config(config);
  if (settings.page_size > kMaxCachePageSize) {
    co_return SdkError::config("cache page size " + std::to_string(settings.page_size) +
                               " is larger than the largest supported page size of " +
                               std::to_string(kMaxCachePageSize) + " bytes");
  }
  std::vector<std::string> dirs = settings.dirs;
  if (dirs.empty()) dirs.emplace_back(kDefaultCacheDir);

  const UringHooks& uring = options.uring;
  bool use_uring = false;
  if (settings.uring_enabled) {
    use_uring = co_await uring_usable(uring);
    if (use_uring) {
      if (uring.configure_pool) {
        // A configured 0 becomes 1. This runs ahead of the loop, so the sizes are handed over
        // before the first make_store call.
        uring.configure_pool(std::max<std::uint64_t>(1, settings.uring_queue_depth),
                             std::max<std::uint64_t>(1, settings.uring_thread_count));
      }
    } else {
      KLOG_WARN(kCacheLogTarget,
                "io_uring requested but unavailable; falling back to the blocking thread pool");
    }
  }

  std::vector<std::shared_ptr<PageStore>> stores;
  std::vector<RootLock> locks;
  std::set<RootId> seen;
  for (const auto& dir : dirs) {
    std::shared_ptr<PageStore> store;
    std::filesystem::path root;
    if (use_uring) {
      root = store_root(dir, settings.page_size);
      // On success the job returns a null store: its result type matches make_store's, so that
      // made can hold the error of either step and one warning below serves both.
      auto create = [root]() -> Result<std::shared_ptr<PageStore>> {
        if (auto ec = create_private_dirs(root)) {
          return store_error("create uring cache dir " + root.string(), ec);
        }
        return std::shared_ptr<PageStore>();
      };
      auto made = co_await rt::run_blocking(std::move(create));
      if (made) {
        auto built = uring.make_store(root);
        if (built) {
          store = std::move(*built);
        } else {
          made = std::move(built).error();
        }
      }
      if (!made) {
        KLOG_WARN(kCacheLogTarget, "UringPageStore creation failed; fallback to LocalPageStore",
                  log::display("error", made.error()));
      }
    }
    // After a failed io_uring attempt the creation is tried again here, and this time a failure
    // ends the opening instead of falling back.
    if (!store) {
      auto created = co_await ensure_cache_dir(dir, settings.page_size);
      if (!created) co_return std::move(created).error();
      root = *created;
      store = std::make_shared<LocalPageStore>(root);
    }
    auto check = [root] { return checked_root_id(root); };
    auto id = co_await rt::run_blocking(std::move(check));
    if (!id) co_return std::move(id).error();
    // The test precedes the lock so that a repeat is reported as such and not as a root held by
    // another cache. The id stays in the set even if locking then fails, so a later repeat is
    // skipped here without a second attempt.
    if (!seen.insert(*id).second) {
      KLOG_WARN(kCacheLogTarget, "cache dir listed twice; using it once", log::text("dir", dir));
      continue;
    }
    // One owner per root: another cache (of this process or another) that
    // holds it keeps it, and this one runs without that directory.
    auto lock = [root] { return lock_store_root(root); };
    auto locked = co_await rt::run_blocking(std::move(lock));
    if (!locked) {
      // Only a lock held elsewhere means another cache; anything else (no
      // read permission, no descriptor left) is told with its reason, which
      // the error's printed form leaves out.
      const ErrorSource* cause = locked.error().source();
      if (cause && cause->code == std::errc::resource_unavailable_try_again) {
        KLOG_WARN(kCacheLogTarget, "cache dir in use by another cache; running without it",
                  log::text("dir", root.string()), log::display("error", locked.error()));
      } else {
        KLOG_WARN(kCacheLogTarget, "cache dir cannot be locked; running without it",
                  log::text("dir", root.string()), log::display("error", locked.error()),
                  log::text("reason", cause ? cause->text : std::string()));
      }
      continue;
    }
    // Both lists grow together, so lock i guards the root of store i; the continue paths above add
    // to neither.
    locks.push_back(std::move(*locked));
    stores.push_back(std::move(store));
  }

  auto manager = create(std::move(settings), std::move(stores), options.clock);
  // The locks move into the manager before restore renames and deletes files under the roots, and
  // they are then held past the end of this coroutine.
  manager->root_locks_ = std::move(locks);
  if (auto restored = co_await manager->restore(); !restored) {
    KLOG_WARN(kCacheLogTarget, "cache restore failed; starting with empty cache",
              log::display("error", restored.error()));
  }
  manager->init_gauges();
  // The local settings were moved from above, so the log reads the manager's copy.
  const CacheSettings& s = manager->settings();
  KLOG_DEBUG(
      kCacheLogTarget, "LocalCacheManager initialized", log::display("page_size", s.page_size),
      log::display("num_dirs", manager->store_count()),
      log::display("dir_capacity", s.dir_capacity),
      log::display("async_write_threads", s.async_write_threads),
      log::display("evictor", debug_text(s.eviction_policy)),
      log::display("ttl", s.ttl ? log::display_duration(
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(*s.ttl))
                                : std::string("None")));
  co_return manager;
}

#pragma GCC diagnostic pop

}  // namespace korvane::cache
