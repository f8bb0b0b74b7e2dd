#pragma once
// Opening the page cache for a context: the store kind, one store per cache
// directory, the manager, restoration of the pages found on disk and the
// gauges. The context calls LocalCacheManager::open once when
// korvane.user.client.cache.enabled is true, then spawn_ttl_task; on failure
// it logs and goes on without a cache.
//
// Order of checks and effects:
// 1. A page size above 1 GiB (kMaxCachePageSize) is refused before anything
//    touches the disk: SdkError::Config "cache page size <n> is larger than
//    the largest supported page size of 1073741824 bytes".
// 2. The directories: korvane.user.client.cache.dirs, or "/tmp/korvane_cache"
//    when the list is empty; store i serves entry i.
// 3. The store kind: the io_uring store when uring_enabled and
//    `uring.available()` (asked on the blocking pool: the process's first
//    answer comes from a probe) says yes (then `uring.configure_pool(max(1,
//    queue depth), max(1, thread count))`); else, when uring was asked for, WARN
//    "io_uring requested but unavailable; falling back to the blocking thread
//    pool" and the local store everywhere.
// 4. Per directory, the store root "<dir>/<effective page size>" is created
//    with its missing ancestors, mode 0700. An io_uring root that cannot be
//    created or made: WARN "UringPageStore creation failed; fallback to
//    LocalPageStore" (field error) and a local store for that directory. A
//    local root that cannot be created fails the opening: Internal "create
//    cache dir <root>". A root that is a symbolic link, not a directory, not
//    owned by this user, or writable by group or others is not used: the
//    opening fails with PermissionDenied "cache dir <root> <reason>" (the
//    cache would otherwise read and delete files others can plant). A
//    directory listed twice (same device and inode) gets one store: WARN
//    "cache dir listed twice; using it once" (field dir). Each root is then
//    locked (store/root.h, held as long as the manager): a root that another
//    cache holds, in this process or another, gets no store, with WARN
//    "cache dir in use by another cache; running without it" (fields dir:
//    the root, error); reads of its files go to the workers. A root that
//    cannot be locked for another reason (not readable, no descriptor left)
//    gets no store either, with WARN "cache dir cannot be locked; running
//    without it" (fields dir, error, reason: the system's text). With no root
//    left the manager has no store: every read misses, every put is refused.
// 5. The manager is built Ready, restore() runs (a failure: WARN "cache
//    restore failed; starting with empty cache", field error, and the
//    opening goes on with what it restored), then init_gauges() zeroes
//    the page and space gauges whatever restore found (they show the
//    restored pages from the first put or delete on), and DEBUG
//    "LocalCacheManager initialized".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "cache/manager.h"
#include "cache/store/page_store.h"
#include "error.h"

namespace korvane::cache {

// What the io_uring side supplies; empty functions mean "no io_uring".
struct UringHooks {
  // The process-wide availability answer (computed once by the probe).
  std::function<bool()> available;
  // Hands the queue depth and thread count to the io_uring thread pool (the
  // first hand-over of the process wins).
  std::function<void(std::uint64_t queue_depth, std::uint64_t thread_count)> configure_pool;
  // Builds an io_uring store on an existing root.
  std::function<Result<std::shared_ptr<PageStore>>(const std::filesystem::path& root)> make_store;
};

struct CacheOpenOptions {
  UringHooks uring;
  CacheClock clock;  // the manager's clock; the steady clock when empty
};

inline constexpr std::string_view kDefaultCacheDir = "/tmp/korvane_cache";

// Creates "<dir>/<page size>" and its missing ancestors (0700) and returns it;
// Internal "create cache dir <root>" with the I/O error as source on failure.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_cache_dir(
    const std::filesystem::path& dir, std::uint64_t page_size);

// The root is safe to use: a real directory (not a link), owned by this user,
// not writable by group or others. Blocking (one lstat).
Result<void> check_cache_root(const std::filesystem::path& root);

}  // namespace korvane::cache
