// Restoration at start: rebuilding the manager's index from the store
// directories.
//
// The walk opens every directory with O_NOFOLLOW relative to its parent's
// descriptor and removes only with unlinkat() relative to a descriptor inside
// the root: a symbolic link planted anywhere below a root is never followed,
// and removing it removes the link, never what it points at. The stores
// refuse to work through such links, so restore reclaims them wherever a
// cache file or directory belongs: otherwise a link in place of a bucket
// would keep every file of that bucket out of the cache for good.
//
// A store root that cannot be walked at all (missing, not a directory, not
// private to this user) fails the restore after the other stores are
// walked; the opening logs it and goes on with what was restored.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "cache/manager.h"
#include "cache/store/file_ops.h"
#include "cache/store/layout.h"
#include "log/log.h"
#include "rt/run_blocking.h"
#include "text/utf8.h"

namespace korvane::cache {

namespace {

class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Dir open_dir_at(int parent, const char* name) {
  return Dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a directory (without "." and ".."), read in full before any
// change is made, so that a rename or removal cannot make the listing skip or
// repeat an entry. A read error ends the listing.
std::vector<std::string> list_names(int dirfd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Removes `name` below `parent` with everything in it, without following any
// link. Deeper trees than the layout can hold are left alone.
void remove_tree_at(int parent, const std::string& name, int depth = 0) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(parent, name.c_str(), 0);
    return;
  }
  if (depth >= 8) return;
  {
    Dir d = open_dir_at(parent, name.c_str());
    if (!d.ok()) return;
    for (const auto& child : list_names(d.fd())) remove_tree_at(d.fd(), child, depth + 1);
  }
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

std::optional<FileIdentity> read_identity_at(int filedir) {
  const int fd = ::openat(filedir, std::string(kIdentityFileName).c_str(),
                          kIdentityOpenFlags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto identity = read_identity_from(fd);
  ::close(fd);
  return identity;
}

// A store root fit to be walked: a real directory owned by this user that
// nobody else may write to.
bool safe_root(int rootfd) {
  struct stat st {};
  return ::fstat(rootfd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct RestoredFile {
  std::string file_id;
  FileIdentity identity;
  std::vector<std::uint64_t> pages;
};

struct WalkResult {
  std::vector<RestoredFile> files;
  std::uint64_t pages = 0;
  std::uint64_t bytes = 0;
  std::optional<SdkError> failure;  // the root could not be walked
};

bool is_link_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

using Admit = std::function<bool(const PageId& page, std::uint64_t size)>;

// Handles the entries of one file directory; returns the pages restored.
std::vector<std::uint64_t> walk_file_dir(int filedir, const std::string& file_id,
                                         std::uint64_t page_size, const Admit& admit,
                                         WalkResult& totals) {
  std::vector<std::uint64_t> restored;
  const FileKey key = make_file_key(file_id);
  for (std::string name : list_names(filedir)) {
    if (!text::is_valid_utf8(name)) continue;
    if (is_temp_name(name)) {  // an unfinished write
      remove_tree_at(filedir, name);
      continue;
    }
    if (name == kIdentityFileName) continue;
    const auto index = parse_page_name(name);
    if (!index) continue;  // not ours to judge: left on disk
    struct stat st {};
    if (::fstatat(filedir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) {  // a link or a directory under a page's name
      remove_tree_at(filedir, name);
      continue;
    }
    const std::string canonical = canonical_page_name(*index);
    if (name != canonical) {
      // "+7" or "007": stored under "7", where reads and evictions look.
      struct stat other {};
      if (::fstatat(filedir, canonical.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)::unlinkat(filedir, name.c_str(), 0);
        continue;
      }
      if (::renameat(filedir, name.c_str(), filedir, canonical.c_str()) != 0) continue;
      name = canonical;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || size > page_size || !admit(PageId(key, *index), size)) {
      (void)::unlinkat(filedir, name.c_str(), 0);
      continue;
    }
    restored.push_back(*index);
    ++totals.pages;
    totals.bytes += size;
  }
  return restored;
}

// The identities of the files that earlier stores of the same restore gave
// pages to.
using RestoredIdentities = std::unordered_map<std::string, FileIdentity>;

WalkResult walk_store(const std::filesystem::path& root, std::uint64_t page_size,
                      const RestoredIdentities& earlier, const Admit& admit) {
  WalkResult result;
  Dir rootdir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootdir.ok()) {
    result.failure = store_error("restore cache dir " + root.string(),
                                 std::error_code(errno, std::system_category()));
    return result;
  }
  if (!safe_root(rootdir.fd())) {
    result.failure = store_error("restore cache dir " + root.string(),
                                 std::make_error_code(std::errc::permission_denied));
    return result;
  }
  for (const auto& bucket_name : list_names(rootdir.fd())) {
    Dir bucket = open_dir_at(rootdir.fd(), bucket_name.c_str());
    if (!bucket.ok()) {
      // A link goes (the link itself); anything else that is not a directory
      // is not the cache's to judge and stays.
      if (is_link_at(rootdir.fd(), bucket_name))
        (void)::unlinkat(rootdir.fd(), bucket_name.c_str(), 0);
      continue;
    }
    for (const auto& file_id : list_names(bucket.fd())) {
      if (!text::is_valid_utf8(file_id)) continue;
      // Not where the store reads, writes and removes this file's pages:
      // restored, they would count against the capacity without ever being
      // served or removed, and could displace the copy the store does read.
      if (bucket_name != std::to_string(bucket_of(file_id))) {
        remove_tree_at(bucket.fd(), file_id);
        continue;
      }
      Dir filedir = open_dir_at(bucket.fd(), file_id.c_str());
      if (!filedir.ok()) {
        // A link or a plain file where a file directory belongs: it has no
        // identity, so it goes (the link itself, never its target).
        if (errno == ELOOP || errno == ENOTDIR) (void)::unlinkat(bucket.fd(), file_id.c_str(), 0);
        continue;
      }
      const auto identity = read_identity_at(filedir.fd());
      if (!identity) {
        remove_tree_at(bucket.fd(), file_id);
        continue;
      }
      // Another version of a file that an earlier store holds pages of (its
      // pages were cached by a run with other directories, before or after
      // the file was overwritten). The manager keeps one identity per file,
      // so these pages would pass for the version restored first: they go,
      // as the copy found first of a page stays.
      if (auto it = earlier.find(file_id); it != earlier.end() && it->second != *identity) {
        remove_tree_at(bucket.fd(), file_id);
        continue;
      }
      auto pages = walk_file_dir(filedir.fd(), file_id, page_size, admit, result);
      if (pages.empty()) {
        remove_tree_at(bucket.fd(), file_id);
        continue;
      }
      result.files.push_back({file_id, *identity, std::move(pages)});
    }
  }
  return result;
}

}  // namespace

boost::asio::awaitable<Result<void>> LocalCacheManager::restore() {
  std::uint64_t pages = 0;
  std::uint64_t bytes = 0;
  std::optional<SdkError> failure;
  RestoredIdentities identities;
  for (std::size_t si = 0; si < stores_.size(); ++si) {
    // Nothing else can reach the manager yet, so the blocking walk may fill
    // the index directly; the two file maps take their locks here.
    // `identities` stays untouched while the walk reads it.
    auto walk = [this, si, root = stores_[si]->root(), page_size = settings_.page_size,
                 &identities] {
      return walk_store(
          root, page_size, identities,
          [this, si](const PageId& p, std::uint64_t size) { return restore_page(si, p, size); });
    };
    WalkResult walked = co_await rt::run_blocking(std::move(walk));
    if (walked.failure && !failure) failure = std::move(walked.failure);
    pages += walked.pages;
    bytes += walked.bytes;
    for (auto& file : walked.files) {
      {
        std::lock_guard lk(file_pages_mu_);
        file_pages_[file.file_id].insert(file.pages.begin(), file.pages.end());
      }
      identities.emplace(file.file_id, file.identity);
      std::lock_guard lk(file_identities_mu_);
      file_identities_[file.file_id] = file.identity;
    }
  }
  if (pages > 0) {
    KLOG_DEBUG(kCacheLogTarget, "restored cache pages from disk", log::display("pages", pages),
               log::display("bytes", bytes));
  }
  if (failure) co_return std::move(*failure);
  co_return Result<void>{};
}

}  // namespace korvane::cache
