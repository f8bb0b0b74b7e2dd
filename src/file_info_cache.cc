#include "file_info_cache.h"

#include <algorithm>

#include "korvane/file.pb.h"
#include "log/log.h"

namespace korvane {
namespace {

constexpr std::string_view kTarget = "korvane_sdk::file_info_cache";

bool cacheable(const pb::file::FileInfo& info) { return info.folder() || info.completed(); }

}  // namespace

std::string canonical_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string subtree_prefix(std::string_view path) {
  std::string prefix(path);
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

FileInfoCache::FileInfoCache(std::chrono::nanoseconds time_to_live, std::size_t capacity,
                             Clock clock)
    : time_to_live_(time_to_live),
      capacity_(std::max<std::size_t>(capacity, 1)),
      clock_(std::move(clock)) {
  // Sized once for the capacity, so inserting below it never rehashes; but
  // a capacity set far above any real working set (as "no bound") is a
  // bound, not an allocation: beyond kMaxReserved the map grows as it fills.
  index_.reserve(std::min(capacity_, kMaxReserved));
}

std::chrono::steady_clock::time_point FileInfoCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FileInfoCache::erase(Lru::iterator it) {
  index_.erase(it->key);
  ordered_.erase({it->canonical, it->key});
  lru_.erase(it);
}

FileInfoCache::FileInfoRef FileInfoCache::get(std::string_view path) {
  std::lock_guard lock(mu_);
  auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  Lru::iterator it = found->second;
  // A clock that reads earlier than the insertion counts as age zero.
  const auto age = std::max(now() - it->inserted, std::chrono::steady_clock::duration::zero());
  if (age >= time_to_live_) {
    erase(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it);
  return it->status;
}

FileInfoCache::Ticket FileInfoCache::fetch_ticket() const {
  std::lock_guard lock(mu_);
  return Ticket{epoch_};
}

bool FileInfoCache::invalidated_since(std::string_view canonical, std::uint64_t epoch) const {
  if (epoch == epoch_) return false;
  // Invalidations between the ticket and the oldest one remembered are lost:
  // they may have touched this path.
  if (recent_.empty() || recent_.front().epoch > epoch + 1) return true;
  for (auto it = recent_.rbegin(); it != recent_.rend() && it->epoch > epoch; ++it) {
    if (canonical == it->path || canonical.starts_with(it->prefix)) return true;
  }
  return false;
}

bool FileInfoCache::put(std::string_view path, FileInfoRef status, Ticket ticket) {
  if (!status || !cacheable(*status)) return false;
  // Key copies and clock read happen before the lock is taken.
  std::string key(path);
  std::string canonical = canonical_path(path);
  const auto inserted = now();
  std::lock_guard lock(mu_);
  if (invalidated_since(canonical, ticket.epoch)) return false;
  if (auto found = index_.find(key); found != index_.end()) {
    Lru::iterator it = found->second;
    it->status = std::move(status);
    it->inserted = inserted;
    lru_.splice(lru_.begin(), lru_, it);
    return true;
  }
  // Eviction looks at recency only, not at age.
  if (lru_.size() >= capacity_) erase(std::prev(lru_.end()));
  lru_.push_front(Entry{std::move(key), std::move(canonical), std::move(status), inserted});
  const Entry& stored = lru_.front();
  index_.emplace(stored.key, lru_.begin());
  ordered_.emplace(stored.canonical, stored.key);
  return true;
}

void FileInfoCache::invalidate(std::string_view path) {
  std::string canonical = canonical_path(path);
  std::string prefix = subtree_prefix(canonical);
  std::lock_guard lock(mu_);
  ++epoch_;
  recent_.push_back(Invalidation{epoch_, canonical, prefix});
  if (recent_.size() > kRememberedInvalidations) recent_.pop_front();

  auto remove = [this](Lru::iterator it) {
    KLOG_DEBUG(kTarget, "FileInfoCache: invalidated entry after write/delete/rename",
               log::text("path", it->key));
    erase(it);
  };
  // Every spelling of the path, then the keys below it: each group is
  // contiguous in the ordered index.
  auto remove_from = [&](std::string_view from, auto matches) {
    for (auto it = ordered_.lower_bound({from, {}}); it != ordered_.end() && matches(it->first);) {
      Lru::iterator entry = index_.at(it->second);
      ++it;  // erase() drops the current element of ordered_
      remove(entry);
    }
  };
  remove_from(canonical, [&](std::string_view c) { return c == canonical; });
  remove_from(prefix, [&](std::string_view c) { return c.starts_with(prefix); });
}

std::size_t FileInfoCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace korvane
