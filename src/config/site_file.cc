#include "config/site_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "config/env.h"
#include "config/properties.h"
#include "os/c_string.h"
#include "os/fd.h"
#include "text/utf8.h"

namespace korvane {

namespace {

using os::Fd;
using os::os_error_text;

ConfigLoadError os_error(const std::string& path, int err) {
  return ConfigLoadError{path, os_error_text(err)};
}

// Joins path components with "/", without doubling a trailing one; an empty
// base leaves a relative path.
std::string join(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;  // follows links: a dangling one does not count
}

}  // namespace

std::string ConfigLoadError::to_string() const {
  return "failed to read config file '" + path + "': " + message;
}

Result<std::string, ConfigLoadError> read_properties_file(const std::string& path) {
  // The OS sees a path only up to its first NUL: refuse it rather than read
  // a different, shorter path.
  if (os::holds_nul(path)) {
    return ConfigLoadError{path, "file name contained an unexpected NUL byte"};
  }
  // O_NONBLOCK: opening a FIFO without a writer must not hang; the type check
  // below then refuses it before any read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_error(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(path, errno);
  if (S_ISDIR(st.st_mode)) return os_error(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return ConfigLoadError{path, "not a regular file"};

  // A file too large to hold is a read failure like any other: the
  // configuration refresh and the pushgateway's start expect nothing but a
  // ConfigLoadError. No properties file comes near kLargestPropertiesFile, so
  // a larger one (a sparse file, or one that grows while it is read) fails
  // before its memory is asked for.
  const auto too_large = [](std::uint64_t size) { return size > kLargestPropertiesFile; };
  if (too_large(static_cast<std::uint64_t>(st.st_size))) return os_error(path, ENOMEM);
  std::string text;
  try {
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(path, errno);
      }
      if (n == 0) break;
      if (too_large(text.size() + static_cast<std::uint64_t>(n))) return os_error(path, ENOMEM);
      text.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return os_error(path, ENOMEM);
  }
  if (!text::is_valid_utf8(text)) {
    return ConfigLoadError{path, "stream did not contain valid UTF-8"};
  }
  return Result<std::string, ConfigLoadError>::success(std::move(text));
}

std::vector<std::string> site_properties_candidates() {
  std::vector<std::string> candidates;
  if (auto v = utf8_env("KORVANE_CONFIG_FILE")) candidates.push_back(*v);
  if (auto v = utf8_env("korvane.conf.dir"))
    candidates.push_back(join(*v, kSitePropertiesFileName));
  if (auto v = utf8_env("KORVANE_HOME")) {
    candidates.push_back(join(join(*v, "conf"), kSitePropertiesFileName));
  }
  // One home candidate at most: USERPROFILE only when HOME is unusable.
  std::optional<std::string> home = utf8_env("HOME");
  if (!home) home = utf8_env("USERPROFILE");
  if (home) candidates.push_back(join(join(*home, ".korvane"), kSitePropertiesFileName));
  candidates.push_back(join("/etc/korvane", kSitePropertiesFileName));
  return candidates;
}

std::optional<std::string> find_site_properties_file() {
  for (std::string& path : site_properties_candidates()) {
    if (exists(path)) return std::move(path);
  }
  return std::nullopt;
}

Result<KorvaneConfig, ConfigLoadError> KorvaneConfig::load() {
  KorvaneConfig config;
  if (auto path = find_site_properties_file()) {
    auto text = read_properties_file(*path);
    if (!text) return std::move(text).error();
    config = from_properties_str(*text);
  }
  config.apply_env_overrides();
  return config;
}

Result<KorvaneConfig, ConfigLoadError> KorvaneConfig::from_properties_file(
    const std::string& path) {
  auto text = read_properties_file(path);
  if (!text) return std::move(text).error();
  KorvaneConfig config = from_properties_str(*text);
  config.apply_env_overrides();
  return config;
}

}  // namespace korvane
