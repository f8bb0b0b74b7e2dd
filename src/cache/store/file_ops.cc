#include "cache/store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cache/store/layout.h"
#include "os/fd.h"
#include "text/utf8.h"

namespace korvane::cache {

namespace {

using os::Fd;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

SdkError invalid_file_id(std::string_view step) {
  return store_error(std::string(step), std::make_error_code(std::errc::invalid_argument));
}

SdkError store_error(std::string message, std::error_code ec) {
  return SdkError::internal(std::move(message), ErrorSource{ec, ec.message()});
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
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

Result<void> write_atomically(const std::filesystem::path& target, std::span<const std::byte> data,
                              const AtomicWriteTexts& texts) {
  const auto temp = temp_path_for(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCacheFileMode));
  if (fd.get() < 0) return store_error(texts.create, last_error());
  auto fail = [&](const char* text, std::error_code ec) -> Result<void> {
    if (fd.get() >= 0) fd.close_now();
    (void)::unlink(temp.c_str());
    return store_error(text, ec);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(texts.write, last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  // Written with write(2), so nothing is left buffered in the process: the
  // "flush" of a buffered writer has nothing to do here. No fsync on purpose.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(texts.rename, last_error());
  return {};
}

Result<void> write_identity_file(const std::filesystem::path& root, std::string_view file_id,
                                 FileIdentity identity) {
  const auto path = identity_path(root, file_id);
  const auto dir = path.parent_path();
  if (auto ec = create_private_dirs(dir)) {
    return store_error("create identity dir " + dir.string(), ec);
  }
  const std::string text = format_identity(identity);
  return write_atomically(
      path, std::as_bytes(std::span(text.data(), text.size())),
      {"write temp identity file", "write temp identity file", "rename temp identity file"});
}

std::optional<FileIdentity> read_identity_from(int fd) {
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

std::optional<FileIdentity> read_identity_file(const std::filesystem::path& root,
                                               std::string_view file_id) {
  const auto path = identity_path(root, file_id);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return read_identity_from(fd.get());
}

Result<void> delete_identity_file(const std::filesystem::path& root, std::string_view file_id) {
  if (auto ec = remove_file(identity_path(root, file_id))) {
    return store_error("delete identity file", ec);
  }
  return {};
}

}  // namespace korvane::cache
