#include "cache/store/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cache/store/file_ops.h"
#include "cache/store/layout.h"
#include "rt/run_blocking.h"

namespace korvane::cache {

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

boost::asio::awaitable<Result<void>> LocalPageStore::put(const PageId& page, Bytes data) {
  co_return co_await rt::run_blocking(
      [path = page_path(root_, page), data = std::move(data)]() -> Result<void> {
        const auto dir = path.parent_path();
        if (auto ec = create_private_dirs(dir))
          return store_error("create page dir " + dir.string(), ec);
        return write_atomically(
            path, data.span(),
            {"create temp page file", "write temp page file", "rename temp page file"});
      });
}

boost::asio::awaitable<Result<std::uint64_t>> LocalPageStore::get(const PageId& page,
                                                                  std::uint64_t offset,
                                                                  std::span<std::byte> buf) {
  co_return co_await rt::run_blocking(
      [path = page_path(root_, page), offset, buf]() -> Result<std::uint64_t> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno == ENOENT) return std::uint64_t{0};
          return store_error("open page file", last_error());
        }
        struct Closer {
          int fd;
          ~Closer() { ::close(fd); }
        } closer{fd};
        if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
          return store_error("seek page file", last_error());
        }
        std::uint64_t total = 0;
        while (total < buf.size()) {
          const ssize_t n = ::read(fd, buf.data() + total, buf.size() - total);
          if (n < 0) {
            if (errno == EINTR) continue;
            return store_error("read page file", last_error());
          }
          if (n == 0) break;
          total += static_cast<std::uint64_t>(n);
        }
        return total;
      });
}

boost::asio::awaitable<Result<void>> LocalPageStore::delete_page(const PageId& page) {
  co_return co_await rt::run_blocking([path = page_path(root_, page)]() -> Result<void> {
    if (auto ec = remove_file(path)) return store_error("delete page file", ec);
    return {};
  });
}

boost::asio::awaitable<Result<void>> LocalPageStore::write_identity(std::string_view file_id,
                                                                    FileIdentity identity) {
  co_return co_await rt::run_blocking([root = root_, id = std::string(file_id), identity] {
    return write_identity_file(root, id, identity);
  });
}

boost::asio::awaitable<std::optional<FileIdentity>> LocalPageStore::read_identity(
    std::string_view file_id) {
  co_return co_await rt::run_blocking(
      [root = root_, id = std::string(file_id)] { return read_identity_file(root, id); });
}

boost::asio::awaitable<Result<void>> LocalPageStore::delete_identity(std::string_view file_id) {
  co_return co_await rt::run_blocking(
      [root = root_, id = std::string(file_id)] { return delete_identity_file(root, id); });
}

}  // namespace korvane::cache
