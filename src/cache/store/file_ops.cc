#include "cache/store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "cache/store/beneath.h"
#include "cache/store/layout.h"
#include "os/c_string.h"
#include "os/fd.h"
#include "text/utf8.h"

namespace korvane::cache {

namespace {

using os::Fd;

std::error_code last_error() { return {errno, std::system_category()}; }

std::atomic<FileDataSync> g_sync{nullptr};

// How often a flush cut short by a signal is asked again.
constexpr int kSyncRetriesOnEintr = 16;

}  // namespace

SdkError invalid_file_id(std::string_view step) {
  return store_error(std::string(step), std::make_error_code(std::errc::invalid_argument));
}

SdkError store_error(std::string message, std::error_code ec) {
  return SdkError::internal(std::move(message), ErrorSource{ec, ec.message()});
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The system would see the path only up to its first NUL: that names
  // another directory, which must not become the store.
  if (os::holds_nul(dir.native())) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{}
                               : std::make_error_code(std::errc::not_a_directory);
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_private_dirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), kCacheDirMode) != 0 && errno != EEXIST) return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

int sync_file_data(int fd) {
  const FileDataSync sync = g_sync.load(std::memory_order_acquire);
  return sync ? sync(fd) : ::fdatasync(fd);
}

void set_file_data_sync_for_testing(FileDataSync sync) {
  g_sync.store(sync, std::memory_order_release);
}

Result<void> publish_file(int dirfd, const std::string& temp, int fd, const std::string& name,
                          const AtomicWriteTexts& texts) {
  auto fail = [&](const char* text) -> Result<void> {
    const std::error_code ec = last_error();
    (void)::unlinkat(dirfd, temp.c_str(), 0);
    return store_error(text, ec);
  };
  // fdatasync also makes the file's size durable: what the rename publishes
  // is whole. A signal can cut the flush short (network and FUSE file
  // systems answer EINTR): nothing is lost then, the flush is simply asked
  // again. Taken as a failure, a process that receives signals often (an
  // interpreter's timers) would cache nothing on such a file system, and a
  // failed identity write costs the file's pages at the next start. Tried
  // a bounded number of times, so that a file system that always answers
  // EINTR fails the write instead of holding a blocking thread for good.
  int rc = sync_file_data(fd);
  for (int retries = 0; rc != 0 && errno == EINTR && retries < kSyncRetriesOnEintr; ++retries) {
    rc = sync_file_data(fd);
  }
  if (rc != 0) return fail(texts.sync);
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return fail(texts.rename);
  return {};
}

Result<void> write_atomically(int dirfd, const std::string& name, std::span<const std::byte> data,
                              const AtomicWriteTexts& texts) {
  const std::string temp = temp_path_for(name).string();
  Fd fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kCacheFileMode));
  if (!fd) return store_error(texts.create, last_error());
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing would be asked again for ever: an I/O
      // error, as the io_uring store counts it.
      const std::error_code ec =
          n < 0 ? last_error() : std::error_code(EIO, std::system_category());
      (void)::unlinkat(dirfd, temp.c_str(), 0);
      return store_error(texts.write, ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // Written with write(2), so nothing is left buffered in the process: the
  // "flush" of a buffered writer has nothing to do here.
  return publish_file(dirfd, temp, fd.get(), name, texts);
}

int open_file_dir(const StoreRoot& root, std::string_view file_id, bool create) {
  const std::string rel = file_dir_rel(file_id);
  return root.at(create, [&](int rootfd) {
    return create ? open_dirs_beneath(rootfd, rel, kCacheDirMode)
                  : open_beneath(rootfd, rel, O_RDONLY | O_DIRECTORY);
  });
}

Result<void> write_identity_file(const StoreRoot& root, std::string_view file_id,
                                 FileIdentity identity) {
  Fd dir(open_file_dir(root, file_id, true));
  if (!dir) {
    return store_error("create identity dir " + file_dir_path(root.path(), file_id).string(),
                       last_error());
  }
  const std::string text = format_identity(identity);
  return write_atomically(dir.get(), std::string(kIdentityFileName),
                          std::as_bytes(std::span(text.data(), text.size())),
                          {"write temp identity file", "write temp identity file",
                           "sync temp identity file", "rename temp identity file"});
}

bool ready_page_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::optional<FileIdentity> read_identity_from(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) return std::nullopt;  // no identity is that long
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return parse_identity(text);
}

std::optional<FileIdentity> read_identity_file(const StoreRoot& root, std::string_view file_id) {
  const std::string rel = file_dir_rel(file_id) + "/" + std::string(kIdentityFileName);
  Fd fd(root.at(false, [&](int rootfd) { return open_beneath(rootfd, rel, kIdentityOpenFlags); }));
  if (!fd) return std::nullopt;
  return read_identity_from(fd.get());
}

Result<void> delete_identity_file(const StoreRoot& root, std::string_view file_id) {
  Fd dir(open_file_dir(root, file_id, false));
  if (!dir) {
    if (errno == ENOENT) return {};  // no directory, no identity
    return store_error("delete identity file", last_error());
  }
  if (::unlinkat(dir.get(), std::string(kIdentityFileName).c_str(), 0) != 0 && errno != ENOENT) {
    return store_error("delete identity file", last_error());
  }
  return {};
}

}  // namespace korvane::cache
