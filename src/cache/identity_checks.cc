/*
 * Lets a reader skip the cache's identity comparison when a recent one is on record: check() looks
 * the key up under the read lock, calls the manager with no lock held, then records the instant
 * under the write lock.
 */
#include "cache/identity_checks.h"

#include <functional>

namespace korvane::cache {

IdentityChecks& IdentityChecks::process() {
  // Never destroyed: readers may still run while the process exits.
  static IdentityChecks* const instance = new IdentityChecks();
  return *instance;
}

IdentityChecks::IdentityChecks(CacheClock clock)
    : clock_(clock ? std::move(clock) : CacheClock([] { return rt::Clock::now(); })) {}

std::size_t IdentityChecks::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = std::hash<std::string>()(k.file_id);
  for (std::uint64_t v : {k.manager, static_cast<std::uint64_t>(k.identity.first),
                          static_cast<std::uint64_t>(k.identity.second)}) {
    h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

bool IdentityChecks::fresh(rt::Clock::time_point checked, rt::Clock::time_point now) const {
  // An entry 59 seconds old still counts; at exactly 60 it is stale.
  return checked > now || now - checked < kFreshFor;
}

boost::asio::awaitable<void> IdentityChecks::check(CacheManager& manager, std::string_view file_id,
                                                   FileIdentity identity) {
  Key key{manager.instance_id(), std::string(file_id), identity};
  {
    auto read = co_await lock_.read();
    auto it = instants_.find(key);
    if (it != instants_.end() && fresh(it->second, clock_())) co_return;
  }
  // The caller's file_id view is read here after a possible suspension, so its characters must
  // outlive the wait for the lock.
  co_await manager.file_overwritten(file_id, identity);
  auto write = co_await lock_.write();
  // Read after the manager's call, so time spent dropping old pages does not shorten the entry's
  // minute.
  const rt::Clock::time_point now = clock_();
  if (sweeps_.due(instants_.size())) {
    std::erase_if(instants_, [&](const auto& entry) { return !fresh(entry.second, now); });
    sweeps_.swept(instants_.size());
  }
  instants_.insert_or_assign(std::move(key), now);
}

}  // namespace korvane::cache
