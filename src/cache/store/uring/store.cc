#include "cache/store/uring/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "cache/store/file_ops.h"
#include "cache/store/layout.h"
#include "cache/store/uring/driver.h"
#include "cache/store/uring/sys.h"
#include "os/c_string.h"
#include "rt/run_blocking.h"

namespace korvane::cache::uring {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// ---------------------------------------------------------------------------
// Descriptors kept open are only a saving, and a process may open few in all
// (a soft limit of 1024 is common): the page descriptor cache keeps to a
// quarter of what the process may open, the directory tables of all stores
// together to an eighth, so that the caches never leave the program (or
// gRPC's sockets) without descriptors. The limit is read at each insertion,
// which follows an open anyway, so a limit raised later counts.

std::size_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t page_fd_capacity() {
  return std::clamp<std::size_t>(descriptor_limit() / 4, 1, kPageFdCacheCapacity);
}

// ---------------------------------------------------------------------------
// The page descriptor cache of the process: key "<root>\0<file id>\0<index>".

class PageFdCache {
 public:
  std::shared_ptr<SharedFd> find(const std::string& key,
                                 std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (now - it->second.inserted >= kPageFdLifetime) {
      erase(it);
      return nullptr;
    }
    return it->second.fd;
  }

  void insert(const std::string& key, std::shared_ptr<SharedFd> fd,
              std::chrono::steady_clock::time_point now) {
    const std::size_t capacity = page_fd_capacity();
    std::vector<std::shared_ptr<SharedFd>> dropped;  // closed after the unlock
    std::lock_guard lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) dropped.push_back(take(it));
    // Oldest insertion first: it is also the first to expire.
    while (map_.size() >= capacity) dropped.push_back(take(map_.find(order_.front())));
    order_.push_back(key);
    map_.emplace(key, Entry{std::move(fd), now, std::prev(order_.end())});
  }

  void invalidate(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) erase(it);
  }

  // Drops every entry: the process ran out of descriptors.
  void forget_all() {
    std::vector<std::shared_ptr<SharedFd>> dropped;  // closed after the unlock
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : map_) dropped.push_back(std::move(entry.fd));
    map_.clear();
    order_.clear();
  }

  // Drops every entry whose key starts with `prefix` (one store's).
  void forget_prefix(const std::string& prefix) {
    std::vector<std::shared_ptr<SharedFd>> dropped;  // closed after the unlock
    std::lock_guard lock(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (!it->first.starts_with(prefix)) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second.fd));
      order_.erase(it->second.order);
      it = map_.erase(it);
    }
  }

  bool contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return map_.count(key) != 0;
  }

  std::mutex& mutex() { return mu_; }
  // Only for a forked child, with the lock held by the fork handlers: the
  // lock is made anew (unlocking one taken by the parent's thread is not
  // reliable in the child).
  void reset_after_fork() {
    map_.clear();
    order_.clear();
    std::construct_at(&mu_);
  }

 private:
  struct Entry {
    std::shared_ptr<SharedFd> fd;
    std::chrono::steady_clock::time_point inserted;
    std::list<std::string>::iterator order;
  };
  void erase(std::unordered_map<std::string, Entry>::iterator it) {
    order_.erase(it->second.order);
    map_.erase(it);
  }
  // Erases the entry and hands over its descriptor, to be closed outside the lock.
  std::shared_ptr<SharedFd> take(std::unordered_map<std::string, Entry>::iterator it) {
    std::shared_ptr<SharedFd> fd = std::move(it->second.fd);
    erase(it);
    return fd;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> order_;
};

// ---------------------------------------------------------------------------
// Fork: descriptors cached in the parent must not be used by a child (they
// share file offsets with the parent, and the child's own caches must not
// outlive its view of the files). The handlers take every cache lock before
// fork(), so the child finds consistent maps and empties them.

struct Caches {
  std::mutex registry_mu;
  std::set<DirTable*> tables;
  PageFdCache pages;
};

Caches& caches();

void before_fork() {
  auto& c = caches();
  c.registry_mu.lock();
  for (DirTable* t : c.tables) t->mutex().lock();
  c.pages.mutex().lock();
}

void after_fork_parent() {
  auto& c = caches();
  c.pages.mutex().unlock();
  for (DirTable* t : c.tables) t->mutex().unlock();
  c.registry_mu.unlock();
}

void after_fork_child() {
  auto& c = caches();
  c.pages.reset_after_fork();
  for (DirTable* t : c.tables) t->reset_after_fork();
  std::construct_at(&c.registry_mu);
}

Caches& caches() {
  static Caches* c = [] {
    auto* made = new Caches();  // leaked: shared by every store until the process ends
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return made;
  }();
  return *c;
}

// The bound of each store's directory table: an eighth of the process's
// descriptors shared among the stores that live.
std::size_t dir_table_bound() {
  const std::size_t limit = descriptor_limit();
  auto& c = caches();
  std::lock_guard lock(c.registry_mu);
  return std::max<std::size_t>(limit / 8 / std::max<std::size_t>(c.tables.size(), 1), 1);
}

// The process has no descriptor left: every cached one goes (those that
// requests still use close when those end).
void shed_cached_descriptors() {
  auto& c = caches();
  c.pages.forget_all();
  std::lock_guard lock(c.registry_mu);
  for (DirTable* t : c.tables) t->clear();
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// ---------------------------------------------------------------------------
// Requests and their failures

struct Answer {
  bool timed_out = false;
  UringOutcome out;
  bool ok() const { return !timed_out && out.result >= 0; }
  bool not_found() const { return !timed_out && out.result == -ENOENT; }
};

boost::asio::awaitable<Answer> ask(UringRequestPtr req,
                                   std::chrono::steady_clock::duration timeout = kRequestTimeout) {
  auto waited = co_await run_request(std::move(req), timeout);
  if (!waited) co_return Answer{true, {}};
  co_return Answer{false, std::move(*waited)};
}

// An open on the ring. Refused for want of descriptors, it lets go of the
// cached ones (only a saving) and asks once more with a request made anew.
template <class MakeRequest>
boost::asio::awaitable<Answer> ask_open(MakeRequest make) {
  Answer a = co_await ask(make());
  if (a.timed_out || !out_of_descriptors(-a.out.result)) co_return a;
  shed_cached_descriptors();
  co_return co_await ask(make());
}

SdkError request_error(const char* message, const Answer& a, const char* timeout_text) {
  if (a.timed_out) {
    return SdkError::internal(
        message, ErrorSource{std::make_error_code(std::errc::timed_out), timeout_text});
  }
  // -1 carries no errno: it reads as error number 1, with the driver's text.
  const std::error_code ec(-a.out.result, std::system_category());
  return SdkError::internal(
      message, ErrorSource{ec, a.out.error_text.empty() ? ec.message() : a.out.error_text});
}

SdkError invalid_path(const char* message) {
  return store_error(message, std::make_error_code(std::errc::invalid_argument));
}

std::uint64_t system_wall_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// DirTable

DirTable::DirTable() {
  auto& c = caches();
  std::lock_guard lock(c.registry_mu);
  c.tables.insert(this);
}

DirTable::~DirTable() {
  auto& c = caches();
  std::lock_guard lock(c.registry_mu);
  c.tables.erase(this);
}

std::shared_ptr<SharedFd> DirTable::find(const std::string& file_id, std::uint64_t now_ns) {
  std::shared_lock lock(mu_);
  auto it = map_.find(file_id);
  if (it == map_.end()) return nullptr;
  it->second.last_use_ns->store(now_ns, std::memory_order_relaxed);
  return it->second.fd;
}

std::shared_ptr<SharedFd> DirTable::insert(const std::string& file_id, std::shared_ptr<SharedFd> fd,
                                           std::uint64_t now_ns) {
  std::unique_lock lock(mu_);
  auto [it, inserted] =
      map_.try_emplace(file_id, Entry{fd, std::make_shared<std::atomic<std::uint64_t>>(now_ns)});
  if (!inserted) it->second.last_use_ns->store(now_ns, std::memory_order_relaxed);
  return it->second.fd;  // the loser's `fd` closes as it goes out of scope
}

void DirTable::forget(const std::string& file_id, const std::shared_ptr<SharedFd>& fd) {
  std::shared_ptr<SharedFd> dropped;  // released after the unlock
  std::unique_lock lock(mu_);
  auto it = map_.find(file_id);
  if (it == map_.end() || it->second.fd != fd) return;
  dropped = std::move(it->second.fd);
  map_.erase(it);
}

void DirTable::sweep_idle(std::uint64_t now_ns) {
  std::vector<std::shared_ptr<SharedFd>> dropped;  // released after the unlock
  {
    std::unique_lock lock(mu_);
    if (!sweeps_.due(map_.size())) return;
    for (auto it = map_.begin(); it != map_.end();) {
      const std::uint64_t last = it->second.last_use_ns->load(std::memory_order_relaxed);
      const std::uint64_t idle = now_ns > last ? now_ns - last : 0;
      if (idle > kDirIdleNanos) {
        // A request that still uses the directory keeps its own reference:
        // the descriptor closes only when that request is done.
        dropped.push_back(std::move(it->second.fd));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    sweeps_.swept(map_.size());
  }
}

void DirTable::trim(std::size_t bound) {
  std::vector<std::shared_ptr<SharedFd>> dropped;  // released after the unlock
  std::unique_lock lock(mu_);
  if (map_.size() <= bound) return;
  using Use = std::pair<std::uint64_t, std::unordered_map<std::string, Entry>::iterator>;
  std::vector<Use> uses;
  uses.reserve(map_.size());
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    uses.emplace_back(it->second.last_use_ns->load(std::memory_order_relaxed), it);
  }
  const std::size_t drop = map_.size() - (bound - bound / 4);
  std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(drop), uses.end(),
                   [](const Use& a, const Use& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < drop; ++i) {
    dropped.push_back(std::move(uses[i].second->second.fd));
    map_.erase(uses[i].second);
  }
}

void DirTable::clear() {
  std::vector<std::shared_ptr<SharedFd>> dropped;  // released after the unlock
  std::unique_lock lock(mu_);
  for (auto& [id, entry] : map_) dropped.push_back(std::move(entry.fd));
  map_.clear();
  sweeps_.reset();
}

std::size_t DirTable::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

std::size_t DirTable::sweeps() const {
  std::shared_lock lock(mu_);
  return sweeps_.sweeps();
}

void DirTable::reset_after_fork() {
  map_.clear();
  sweeps_.reset();
  std::construct_at(&mu_);
}

// ---------------------------------------------------------------------------
// UringPageStore

namespace {
// A number of its own for every store the process makes, never reused.
std::string next_key_prefix() {
  static std::atomic<std::uint64_t> stores{0};
  return std::to_string(stores.fetch_add(1, std::memory_order_relaxed)) + '\0';
}
}  // namespace

UringPageStore::UringPageStore(std::filesystem::path root, UringStoreClocks clocks,
                               std::chrono::steady_clock::duration put_write_timeout)
    : root_(std::make_shared<StoreRoot>(std::move(root))),
      local_(root_),
      key_prefix_(next_key_prefix()),
      clocks_(std::move(clocks)),
      put_write_timeout_(put_write_timeout),
      dirs_(std::make_shared<DirTable>()) {
  if (!clocks_.wall_ns) clocks_.wall_ns = system_wall_ns;
  if (!clocks_.now) clocks_.now = [] { return std::chrono::steady_clock::now(); };
}

// Nobody reads this store's pages through the shared cache again (the keys
// carry the store's own number): its descriptors close with it instead of
// staying open until newer entries push them out.
UringPageStore::~UringPageStore() { caches().pages.forget_prefix(key_prefix_); }

namespace {
std::string page_key(const std::string& key_prefix, const PageId& page) {
  std::string key = key_prefix;
  key += page.file();
  key += '\0';
  key += std::to_string(page.page_index);
  return key;
}
}  // namespace

std::uint64_t UringPageStore::wall_ns() const { return clocks_.wall_ns(); }

bool UringPageStore::page_fd_cached(const PageId& page) const {
  return caches().pages.contains(page_key(key_prefix_, page));
}

boost::asio::awaitable<Result<Bytes>> UringPageStore::read_through(std::shared_ptr<SharedFd> fd,
                                                                   std::uint64_t offset,
                                                                   const Target& target,
                                                                   const char* failure) {
  const int raw = fd->get();
  UringRequestPtr request;
  if (target.dst == nullptr) {
    request = UringRequest::read(raw, offset, target.length, std::move(fd));
  } else {
    // The request keeps both the descriptor and the caller's memory.
    auto keep = std::make_shared<std::pair<std::shared_ptr<SharedFd>, std::shared_ptr<const void>>>(
        std::move(fd), target.keep);
    request = UringRequest::read_into(
        raw, offset, {target.dst, static_cast<std::size_t>(target.length)}, std::move(keep));
  }
  auto read = co_await ask(std::move(request));
  if (read.not_found()) co_return Bytes{};
  if (!read.ok()) co_return request_error(failure, read, "io_uring read timed out");
  if (target.dst == nullptr) co_return std::move(read.out.buffer);
  co_return Bytes::borrowed(target.keep, target.dst, static_cast<std::size_t>(read.out.result));
}

boost::asio::awaitable<Result<Bytes>> UringPageStore::get_page(const PageId& page,
                                                               std::uint64_t offset,
                                                               std::uint64_t length) {
  // Named before it is awaited: g++ 12 destroys a braced temporary inside a
  // co_await expression twice.
  Target target{length, nullptr, nullptr};
  co_return co_await read_page(page, offset, std::move(target));
}

boost::asio::awaitable<Result<std::uint64_t>> UringPageStore::read_into(
    const PageId& page, std::uint64_t offset, std::span<std::byte> buf,
    std::shared_ptr<const void> keep) {
  Target target{buf.size(), buf.data(), std::move(keep)};  // named: see get_page
  auto r = co_await read_page(page, offset, std::move(target));
  if (!r) co_return std::move(r).error();
  co_return std::uint64_t{r->size()};
}

boost::asio::awaitable<Result<UringPageStore::FileDir>> UringPageStore::file_dir(
    const std::string& file_id, const char* failure) {
  if (auto dir = dirs_->find(file_id, wall_ns())) co_return FileDir{std::move(dir), true};
  int rootfd = root_->opened();
  if (rootfd < 0) {  // the first use of this store: opened once, off the runtime
    auto open_root = [root = root_]() -> int {
      const int fd = root->open(false);
      return fd >= 0 ? fd : -errno;
    };
    rootfd = co_await rt::run_blocking(std::move(open_root));
    if (rootfd == -ENOENT) co_return FileDir{};
    if (rootfd < 0) co_return store_error(failure, {-rootfd, std::system_category()});
  }
  // Resolved below the root's descriptor: a link in place of the bucket or
  // of the file's directory fails here (ELOOP) instead of being followed.
  auto opened = co_await ask_open([&] {
    return UringRequest::open_beneath(rootfd, file_dir_rel(file_id), O_RDONLY | O_DIRECTORY, root_);
  });
  if (opened.not_found()) co_return FileDir{};
  if (!opened.ok()) co_return request_error(failure, opened, "io_uring open timed out");
  auto dir = dirs_->insert(file_id, std::make_shared<SharedFd>(opened.out.result), wall_ns());
  dirs_->sweep_idle(wall_ns());
  dirs_->trim(dir_table_bound());
  co_return FileDir{std::move(dir), false};
}

// A directory held in the table may have been removed since it was opened,
// and perhaps made again by a put (which makes the directory at the path):
// a page not found through it is looked for once more, in the directory
// opened anew. Held on, the removed directory would hide the pages written
// after it for as long as reads keep it in use, and a delete through it
// would leave the page file on disk while reporting it removed.
bool UringPageStore::stale_dir(const std::string& file_id, const FileDir& dir, bool again) {
  if (again || !dir.cached) return false;
  dirs_->forget(file_id, dir.fd);
  return true;
}

boost::asio::awaitable<Result<Bytes>> UringPageStore::read_page(const PageId& page,
                                                                std::uint64_t offset,
                                                                Target target) {
  target.length = readable_length(offset, target.length);
  if (target.length == 0) co_return Bytes{};
  if (!is_valid_file_id(page.file())) co_return Bytes{};  // never stored
  auto& pages = caches().pages;
  const std::string key = page_key(key_prefix_, page);

  if (auto cached = pages.find(key, clocks_.now())) {
    auto r =
        co_await read_through(std::move(cached), offset, target, "uring read (page fd cache hit)");
    if (!r) pages.invalidate(key);
    co_return r;
  }

  const std::string file_id(page.file());
  const std::string name = canonical_page_name(page.page_index);
  std::shared_ptr<SharedFd> file;
  for (bool again = false;; again = true) {
    auto found = co_await file_dir(file_id, "uring open dir");
    if (!found) co_return std::move(found).error();
    if (!found->fd) co_return Bytes{};  // no directory, no page
    const int dir_fd = found->fd->get();
    auto opened = co_await ask_open([&] {
      return UringRequest::open(dir_fd, name, kPageOpenFlags | O_NOFOLLOW, 0, found->fd);
    });
    if (opened.not_found()) {
      if (stale_dir(file_id, *found, again)) continue;
      co_return Bytes{};
    }
    if (!opened.ok()) {
      co_return request_error("uring open page", opened, "io_uring openat_relative timed out");
    }
    // Owned from here: abandoning the read below closes it.
    file = std::make_shared<SharedFd>(opened.out.result);
    if (!ready_page_fd(file->get())) {
      co_return store_error("uring open page", {errno, std::system_category()});
    }
    break;
  }
  auto r = co_await read_through(file, offset, target, "uring read");
  if (r) pages.insert(key, std::move(file), clocks_.now());
  co_return r;
}

boost::asio::awaitable<Result<std::uint64_t>> UringPageStore::get(const PageId& page,
                                                                  std::uint64_t offset,
                                                                  std::span<std::byte> buf) {
  auto r = co_await get_page(page, offset, buf.size());
  if (!r) co_return std::move(r).error();
  const std::size_t n = std::min(r->size(), buf.size());
  if (n != 0) std::memcpy(buf.data(), r->data(), n);
  co_return std::uint64_t{n};
}

// g++ 12 inlines Asio's frame allocation (aligned_alloc) into this
// coroutine's ramp but not the matching frame deallocation, and then
// mistakes the pair for a mismatch; the two are Asio's own new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<void>> UringPageStore::put(const PageId& page, Bytes data) {
  // A file id that is not one plain name would reach outside the root.
  if (!is_valid_file_id(page.file())) co_return invalid_file_id("create page dir");
  const std::string name = canonical_page_name(page.page_index);
  const std::string temp = temp_path_for(name).string();
  if (os::holds_nul(temp)) co_return invalid_path("cstring");

  // The file's directory, made when missing and opened without following a
  // link, in one trip to the blocking pool; everything after is relative to it.
  struct MadeDir {
    std::shared_ptr<SharedFd> fd;
    int error = 0;
  };
  auto make_dir = [root = root_, page]() -> MadeDir {
    const int fd = open_file_dir(*root, page.file(), true);
    if (fd < 0) return {nullptr, errno};
    return {std::make_shared<SharedFd>(fd), 0};
  };
  MadeDir made = co_await rt::run_blocking(make_dir);
  if (out_of_descriptors(made.error)) {  // as ask_open does
    shed_cached_descriptors();
    made = co_await rt::run_blocking(make_dir);
  }
  if (!made.fd) co_return store_error("create page dir", {made.error, std::system_category()});
  std::shared_ptr<SharedFd> dir = std::move(made.fd);
  const int dir_fd = dir->get();

  // O_EXCL|O_NOFOLLOW: a fresh private file, never one planted under its name.
  auto opened = co_await ask_open([&] {
    return UringRequest::open(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                              kCacheFileMode, dir);
  });
  if (opened.timed_out) {
    co_return request_error("uring open tmp timeout", opened, "io_uring open timed out");
  }
  if (!opened.ok()) co_return request_error("uring open tmp", opened, "");

  auto fd = std::make_shared<SharedFd>(opened.out.result);
  const int raw = fd->get();
  // The request holds `fd` (and the data) until the kernel is done with them;
  // the descriptor closes when both it and this frame let go.
  auto written = co_await ask(UringRequest::write(raw, 0, std::move(data), fd), put_write_timeout_);
  if (!written.ok()) {
    auto remove_temp = [dir, temp] { (void)::unlinkat(dir->get(), temp.c_str(), 0); };
    co_await rt::run_blocking(std::move(remove_temp));
    if (written.timed_out) {
      co_return request_error("uring write timeout", written, "io_uring write timed out");
    }
    co_return request_error("uring write", written, "");
  }

  // Durable before it is visible (store/file_ops.h): on the blocking pool,
  // in the same trip as the rename, so the flush adds no extra hand-over.
  auto publish = [dir, fd, temp, name] {
    return publish_file(
        dir->get(), temp, fd->get(), name,
        {"uring open tmp", "uring write", "sync temp page file", "rename temp page file"});
  };
  auto published = co_await rt::run_blocking(std::move(publish));
  if (!published) co_return std::move(published).error();
  caches().pages.invalidate(page_key(key_prefix_, page));
  co_return Result<void>{};
}
#pragma GCC diagnostic pop

boost::asio::awaitable<Result<void>> UringPageStore::delete_page(const PageId& page) {
  if (!is_valid_file_id(page.file())) co_return Result<void>{};  // never stored
  caches().pages.invalidate(page_key(key_prefix_, page));
  const std::string file_id(page.file());
  const std::string name = canonical_page_name(page.page_index);
  for (bool again = false;; again = true) {
    auto found = co_await file_dir(file_id, "uring unlink");
    if (!found) co_return std::move(found).error();
    if (!found->fd) co_return Result<void>{};  // no directory, no page
    const int dir_fd = found->fd->get();
    auto removed = co_await ask(UringRequest::unlink(dir_fd, name, found->fd));
    if (removed.not_found() && stale_dir(file_id, *found, again)) continue;
    if (removed.ok() || removed.not_found()) co_return Result<void>{};
    co_return request_error("uring unlink", removed, "io_uring unlink timed out");
  }
}

boost::asio::awaitable<Result<void>> UringPageStore::write_identity(std::string_view file_id,
                                                                    FileIdentity identity) {
  auto r = co_await local_.write_identity(file_id, identity);
  co_return r;
}

boost::asio::awaitable<std::optional<FileIdentity>> UringPageStore::read_identity(
    std::string_view file_id) {
  auto r = co_await local_.read_identity(file_id);
  co_return r;
}

boost::asio::awaitable<Result<void>> UringPageStore::delete_identity(std::string_view file_id) {
  auto r = co_await local_.delete_identity(file_id);
  co_return r;
}

UringHooks uring_hooks() {
  UringHooks hooks;
  hooks.available = [] { return uring_available(); };
  hooks.configure_pool = [](std::uint64_t depth, std::uint64_t threads) {
    set_uring_pool_config(depth, threads);
  };
  hooks.make_store = [](const std::filesystem::path& root) -> Result<std::shared_ptr<PageStore>> {
    return std::shared_ptr<PageStore>(std::make_shared<UringPageStore>(root));
  };
  return hooks;
}

}  // namespace korvane::cache::uring
