#pragma once

// FileInfoCache: the master's FileInfo records of recently read paths, per
// file-system context, so that repeated reads of one path skip GetStatus.
//
// Keys are the path bytes exactly as the caller passed them: a lookup is
// never normalised ("/a" and "/a/" are two entries). Invalidation is: the
// master reads "/a", "/a/" and "//a" as one path, so a change made under any
// spelling drops the entries of all of them (see invalidate). Entries are
// evicted in least-recently-used order at `capacity`; an entry counts only
// while it is younger than `time_to_live` (measured from its last put).
// Expiry is lazy: an expired entry stays (and counts against the capacity)
// until a get of its path removes it, a put refreshes it, an invalidation
// removes it or it is evicted. get moves a hit to the most-recently-used position but never
// extends its life.
//
// What is cached: only folders and completed files. A record of a file still
// being written is refused by put, so that a reader that saw it incomplete
// cannot keep every later reader failing with FileIncomplete after the file
// was completed.
//
// Invalidation covers a subtree: invalidate(path) forgets `path` and every
// key below it, because a delete or rename of a directory makes every cached
// child record stale as well. Both sides are compared in their canonical
// form (canonical_path: runs of "/" collapsed, no trailing "/").
//
// A fetch racing an invalidation: a reader takes a ticket (fetch_ticket())
// before it asks the master and hands it to put. If an invalidation touching
// the path ran after the ticket was taken, put refuses the record: it may
// describe the state before this client's own write, delete or rename. The
// cache remembers the last kRememberedInvalidations invalidations; a ticket
// older than those is refused whatever its path (safe, merely a miss).
//
// Threads: every operation is synchronous, takes one blocking mutex for the
// map work only (a hash lookup and list relinking; a subtree invalidation
// walks an ordered index of the keys) and may be called from any thread.
// Nothing here fails or aborts. Log target: korvane_sdk::file_info_cache;
// DEBUG "FileInfoCache: invalidated entry after write/delete/rename" {path}
// for each removed entry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::file {
class FileInfo;
}

namespace korvane {

class FileInfoCache {
 public:
  using FileInfoRef = std::shared_ptr<const pb::file::FileInfo>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Taken before a fetch from the master; see put.
  struct Ticket {
    std::uint64_t epoch = 0;
  };

  static constexpr std::size_t kRememberedInvalidations = 1024;
  // The most entries the map is sized for up front.
  static constexpr std::size_t kMaxReserved = std::size_t{1} << 16;

  // `time_to_live` > 0 (the context makes no cache for 0); `capacity` is
  // raised to 1. `clock`: the monotonic clock (tests inject one).
  FileInfoCache(std::chrono::nanoseconds time_to_live, std::size_t capacity, Clock clock = {});
  FileInfoCache(const FileInfoCache&) = delete;
  FileInfoCache& operator=(const FileInfoCache&) = delete;

  // The record when `path` has an entry younger than the time-to-live (the
  // entry becomes the most recently used); an expired entry is removed and
  // nothing is returned. The record is shared, never copied.
  FileInfoRef get(std::string_view path);

  // The ticket for a fetch that may end in put.
  Ticket fetch_ticket() const;

  // Stores or refreshes `path` (a new full time-to-live, most recently used),
  // evicting the least recently used entry when a new key meets the
  // capacity. Refused, with false, for a record that is neither a folder nor
  // a completed file, and when an invalidation touching `path` ran after
  // `ticket` was taken.
  bool put(std::string_view path, FileInfoRef status, Ticket ticket);

  // Forgets every key whose canonical form is that of `path` or lies below
  // it. Logs each removed entry.
  void invalidate(std::string_view path);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  std::chrono::nanoseconds time_to_live() const { return time_to_live_; }

 private:
  struct Entry;
  using Lru = std::list<Entry>;
  struct Entry {
    std::string key;
    std::string canonical;  // canonical_path(key)
    FileInfoRef status;
    std::chrono::steady_clock::time_point inserted;
  };
  struct Invalidation {
    std::uint64_t epoch;
    std::string path;    // canonical
    std::string prefix;  // canonical keys below it
  };

  std::chrono::steady_clock::time_point now() const;
  // Mutex held.
  void erase(Lru::iterator it);
  // `canonical`: the canonical form of the path.
  bool invalidated_since(std::string_view canonical, std::uint64_t epoch) const;

  const std::chrono::nanoseconds time_to_live_;
  const std::size_t capacity_;
  const Clock clock_;

  mutable std::mutex mu_;
  Lru lru_;                                                    // most recently used first
  std::unordered_map<std::string_view, Lru::iterator> index_;  // views into Entry::key
  // (canonical form, key) of every entry, sorted: a subtree is contiguous.
  std::set<std::pair<std::string_view, std::string_view>> ordered_;
  std::uint64_t epoch_ = 0;  // the number of invalidations so far
  std::deque<Invalidation> recent_;
};

// The form in which the master reads a path: runs of "/" collapsed into
// one, and no trailing "/" except for the root itself.
std::string canonical_path(std::string_view path);

// The prefix of the keys below `path`: path + "/", or `path` itself when it
// ends in "/".
std::string subtree_prefix(std::string_view path);

}  // namespace korvane
