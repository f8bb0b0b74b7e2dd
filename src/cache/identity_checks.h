#pragma once
// How often the readers ask the cache whether a file changed.
//
// Before a whole-file or range read uses the cache, the cache compares the
// file's identity (length, modification time) with the one it recorded and
// drops the file's pages when they differ (CacheManager::file_overwritten).
// Asking on every read would put that call, and its locks, in front of every
// cache hit; IdentityChecks remembers when each identity was last checked
// and skips the call while that is less than a minute ago.
//
// Entries are keyed by the manager as well as the identity: two contexts
// with their own caches each check their own pages (a cache restored from
// disk may hold an old version that another context's check says nothing
// about). The map is swept of stale entries above 4096 entries, then each
// time it has doubled (SweepSchedule), so it keeps within about twice the
// entries of the busiest minute.
//
// The lock is asynchronous (waiting suspends the task, never the thread) and
// is never held across the cache's call. Two readers that both find no fresh
// entry both ask; the later one's instant stays. A cancelled check records
// nothing, so the next reader asks again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/manager.h"
#include "cache/sweep_schedule.h"
#include "rt/async_rwlock.h"
#include "rt/deadline.h"

namespace korvane::cache {

class IdentityChecks {
 public:
  static constexpr std::chrono::seconds kFreshFor{60};
  static constexpr std::size_t kSweepAbove = 4096;

  // The process's instance, on the steady clock.
  static IdentityChecks& process();

  explicit IdentityChecks(CacheClock clock = {});

  // Calls manager.file_overwritten(file_id, identity) unless this manager
  // was asked about this identity less than a minute ago (or at an instant
  // that lies ahead of the clock).
  boost::asio::awaitable<void> check(CacheManager& manager, std::string_view file_id,
                                     FileIdentity identity);

  std::size_t size() const { return instants_.size(); }
  // How many sweeps ran (for tests).
  std::size_t sweeps() const { return sweeps_.sweeps(); }

 private:
  struct Key {
    std::uint64_t manager;
    std::string file_id;
    FileIdentity identity;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  bool fresh(rt::Clock::time_point checked, rt::Clock::time_point now) const;

  CacheClock clock_;
  rt::AsyncRwLock lock_;
  std::unordered_map<Key, rt::Clock::time_point, KeyHash> instants_;
  SweepSchedule sweeps_{kSweepAbove};  // guarded by lock_
};

}  // namespace korvane::cache
