#pragma once
// UringPageStore: the page store whose page reads, temporary-file writes and
// page removals run as requests on the io_uring threads (driver.h). It keeps
// the layout, files and texts of LocalPageStore; directory creation, the
// durable publish of a written page (fdatasync, then rename), clean-up and
// every identity operation run on the blocking pool exactly as the local
// store does them. Like the local store it reaches every file from the root's
// descriptor without following a link: directories are opened with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) on the ring, page files and
// temporary files relative to their directory's descriptor.
//
// Two descriptor caches save system calls on the read path:
// - the page descriptor cache, one per process: open page files keyed by
//   (store, file id, page index), at most 10000 (see below), each living 60 s from its
//   insertion (reads do not extend it). The store is part of the key, so no
//   store serves another's bytes: not one over another root, and not a later
//   store over the same root either, whose pages another owner of the root
//   may have rewritten in between (store/root.h). put and delete_page drop
//   the page's entry; a store that goes drops all of its entries.
// - the directory table, one per store: file id -> open descriptor of
//   "<root>/<bucket>/<file id>", against which page files are opened by
//   relative name. Once it holds more than 4096 directories, an insertion
//   removes those idle for more than 300 s, and so again each time the table
//   has doubled since (SweepSchedule). An entry may name a directory
//   removed since: a page not found through it is looked for once more in
//   the directory opened anew, which replaces the entry.
// Neither may take the descriptors the program needs: the page cache keeps
// to a quarter of the process's limit (RLIMIT_NOFILE), the directory tables
// of all stores to an eighth (their least recently used go first), and an
// open refused for want of descriptors (EMFILE, ENFILE) empties both and is
// tried once more.
// Both hold descriptors by reference count: a read, or a request still queued
// or in the kernel, keeps its descriptor open even when an eviction, an
// expiry or a sweep removes it from its cache. In a child made by fork() both
// caches start empty.
//
// Failure messages (SdkError::Internal, the OS error or a time-out as source):
//   get_page / get: "uring read (page fd cache hit)", "uring open dir",
//                   "uring open page", "uring read"
//   put:            "create page dir", "cstring", "uring open tmp",
//                   "uring open tmp timeout", "uring write",
//                   "uring write timeout", "sync temp page file",
//                   "rename temp page file"
//   delete_page:    "uring unlink"
//   identities:     as LocalPageStore
// Time-out sources: "io_uring open timed out", "io_uring openat_relative
// timed out", "io_uring read timed out", "io_uring write timed out",
// "io_uring unlink timed out". A not-found failure while a page is opened or
// read is a missing page (empty result), never a failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "cache/open.h"
#include "cache/store/local.h"
#include "cache/store/page_store.h"
#include "cache/store/root.h"
#include "cache/store/uring/driver.h"
#include "cache/sweep_schedule.h"

namespace korvane::cache::uring {

inline constexpr std::size_t kPageFdCacheCapacity = 10000;
inline constexpr std::chrono::seconds kPageFdLifetime{60};
inline constexpr std::size_t kDirTableSweepAbove = 4096;
inline constexpr std::uint64_t kDirIdleNanos = 300'000'000'000ull;

// An open descriptor, closed when the last holder lets go.
class SharedFd {
 public:
  explicit SharedFd(int fd) noexcept : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The directory table of one store.
class DirTable {
 public:
  struct Entry {
    std::shared_ptr<SharedFd> fd;
    std::shared_ptr<std::atomic<std::uint64_t>> last_use_ns;
  };
  DirTable();
  ~DirTable();
  DirTable(const DirTable&) = delete;
  DirTable& operator=(const DirTable&) = delete;

  // The descriptor of `file_id`'s directory, its last use set to `now_ns`.
  std::shared_ptr<SharedFd> find(const std::string& file_id, std::uint64_t now_ns);
  // Inserts unless another caller got there first; returns the descriptor in
  // the table (the loser's is released, and so closed).
  std::shared_ptr<SharedFd> insert(const std::string& file_id, std::shared_ptr<SharedFd> fd,
                                   std::uint64_t now_ns);
  // Drops the entry of `file_id` if it still holds `fd`.
  void forget(const std::string& file_id, const std::shared_ptr<SharedFd>& fd);
  // With more than 4096 entries (later: twice what the last sweep left),
  // drops those idle for more than 300 s (exactly 300 s stays). A dropped
  // descriptor closes once no request uses it.
  void sweep_idle(std::uint64_t now_ns);
  // Above `bound` entries, drops the least recently used down to three
  // quarters of it, so the ranking runs once per quarter of the bound
  // inserted. Keeps the process's descriptors for the program (store.cc).
  void trim(std::size_t bound);
  // Drops every entry: the process ran out of descriptors.
  void clear();
  std::size_t size() const;
  // How many sweeps ran (for tests).
  std::size_t sweeps() const;

  // Forgets every entry and makes the lock anew; only for a forked child,
  // while the fork handlers hold the lock (see store.cc).
  void reset_after_fork();
  std::shared_mutex& mutex() { return mu_; }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> map_;
  SweepSchedule sweeps_{kDirTableSweepAbove};  // guarded by mu_
};

// Clocks of a store; tests move them by hand.
struct UringStoreClocks {
  std::function<std::uint64_t()> wall_ns;                      // nanoseconds since the epoch
  std::function<std::chrono::steady_clock::time_point()> now;  // page descriptor expiry
};

class UringPageStore final : public PageStore {
 public:
  // `put_write_timeout` bounds the wait for a put's write; only tests shorten
  // it, to reach the time-out path without a write that really hangs.
  explicit UringPageStore(std::filesystem::path root, UringStoreClocks clocks = {},
                          std::chrono::steady_clock::duration put_write_timeout = kRequestTimeout);
  ~UringPageStore() override;

  boost::asio::awaitable<Result<void>> put(const PageId& page, Bytes data) override;
  boost::asio::awaitable<Result<std::uint64_t>> get(const PageId& page, std::uint64_t offset,
                                                    std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<Bytes>> get_page(const PageId& page, std::uint64_t offset,
                                                 std::uint64_t length) override;
  // Straight into `buf`: the ring writes there, `keep` holds it.
  boost::asio::awaitable<Result<std::uint64_t>> read_into(
      const PageId& page, std::uint64_t offset, std::span<std::byte> buf,
      std::shared_ptr<const void> keep) override;
  boost::asio::awaitable<Result<void>> delete_page(const PageId& page) override;
  const std::filesystem::path& root() const noexcept override { return local_.root(); }
  boost::asio::awaitable<Result<void>> write_identity(std::string_view file_id,
                                                      FileIdentity identity) override;
  boost::asio::awaitable<std::optional<FileIdentity>> read_identity(
      std::string_view file_id) override;
  boost::asio::awaitable<Result<void>> delete_identity(std::string_view file_id) override;

  // For tests: the directory table's size, and whether the page descriptor
  // cache holds `page` of this store.
  std::size_t dir_table_size() const { return dirs_->size(); }
  bool page_fd_cached(const PageId& page) const;

 private:
  // Where a read goes: `length` bytes into the read's own buffer, or into
  // `dst` (kept alive by `keep`).
  struct Target {
    std::uint64_t length = 0;
    std::byte* dst = nullptr;
    std::shared_ptr<const void> keep;
  };
  // The page's bytes from `offset`: the read's own buffer, or a view of
  // `dst` holding what was read there.
  boost::asio::awaitable<Result<Bytes>> read_page(const PageId& page, std::uint64_t offset,
                                                  Target target);
  boost::asio::awaitable<Result<Bytes>> read_through(std::shared_ptr<SharedFd> fd,
                                                     std::uint64_t offset, const Target& target,
                                                     const char* failure);
  // The descriptor of `file_id`'s directory from the table (`cached`), else
  // opened below the root (and entered); null when it does not exist.
  // Failures carry `failure`.
  struct FileDir {
    std::shared_ptr<SharedFd> fd;
    bool cached = false;
  };
  boost::asio::awaitable<Result<FileDir>> file_dir(const std::string& file_id, const char* failure);
  // Whether to look again after a page was not found through `dir`: once,
  // when `dir` came from the table (which then forgets it).
  bool stale_dir(const std::string& file_id, const FileDir& dir, bool again);
  std::uint64_t wall_ns() const;

  std::shared_ptr<const StoreRoot> root_;  // opened once, shared with local_
  LocalPageStore local_;                   // identities: the same files and texts
  std::string key_prefix_;                 // this store's part of its page descriptor cache keys
  UringStoreClocks clocks_;
  std::chrono::steady_clock::duration put_write_timeout_;
  std::shared_ptr<DirTable> dirs_;
};

// What the cache opening needs to choose this store: the availability
// answer, the pool sizes hand-over and the store's constructor.
UringHooks uring_hooks();

}  // namespace korvane::cache::uring
