/*
 * Works out how many threads the runtime may use. settings_from_environment takes each count from
 * its environment variable if that parses; the worker count otherwise comes from available_cpus,
 * the lower of the affinity mask and the cgroup quota. For the quota, cgroup_cpu_limit finds the
 * process's group, find_mount and group_dir turn it into a directory, and smallest_up_to reads
 * limits from there up to the mount point. An unknown value travels as nullopt, so each caller can
 * fall back to the next source.
 */
#include "rt/settings.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"

namespace korvane::rt {
namespace {

// A file that cannot be opened and an empty one both give nullopt.
std::optional<std::string> read_first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  // An empty input gives no parts at all, while "a,,b" gives three, the middle one empty.
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash without three characters after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.size() == 3 &&
          std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // "/a\040b" becomes "/a b": 040 in octal is 32, a blank. The three digits are then
        // skipped, and the loop's own ++i passes the backslash.
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;   // the mount's root inside its hierarchy
  std::string point;  // where it is mounted
};

// Finds the mount of `fstype` (and, for cgroup v1, whose super options list
// `controller`) in /proc/self/mountinfo.
std::optional<Mount> find_mount(const std::filesystem::path& root, const std::string& fstype,
                                const std::string& controller) {
  std::ifstream in(root / "proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // The number of optional fields before the "-" varies, so the file system type is located from
    // the dash and not by a fixed index.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 3 > f.end()) continue;
    if (*(dash + 1) != fstype) continue;
    if (!controller.empty()) {
      auto opts = split(*(dash + 3), ',');
      if (std::find(opts.begin(), opts.end(), controller) == opts.end()) continue;
    }
    // The first matching mount wins. The root and the mount point come before the optional fields,
    // so their indexes are fixed.
    return Mount{unescape_mount_field(f[3]), unescape_mount_field(f[4])};
  }
  return std::nullopt;
}

// The directory of cgroup `group` under `mount`, or nullopt when the group
// lies outside what is mounted.
std::optional<std::filesystem::path> group_dir(const std::filesystem::path& root,
                                               const Mount& mount, const std::string& group) {
  // rel is the group's path below the mount's root. With mount root "/a/b", group "/a/b/c" gives
  // "/c". The "/" added to the prefix keeps "/a/bc" from matching.
  std::string rel;
  if (mount.root == "/") {
    rel = group;
  } else if (group == mount.root) {
    rel = "/";
  } else if (group.rfind(mount.root + "/", 0) == 0) {
    rel = group.substr(mount.root.size());
  } else {
    return std::nullopt;
  }
  // relative_path() drops the leading "/"; joining an absolute path would discard `root` and
  // escape a test's fixture tree.
  auto dir = root / std::filesystem::path(mount.point).relative_path() /
             std::filesystem::path(rel).relative_path();
  // An empty rel leaves a trailing separator, and the directory would then not compare equal to
  // `top` in smallest_up_to.
  if (!dir.has_filename()) dir = dir.parent_path();  // no trailing separator
  return dir;
}

std::optional<std::uint64_t> parse_u64(const std::string& s) {
  // Digits are checked first because std::stoull would also accept leading blanks and a sign,
  // turning "-1" into a huge number.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // A number too large for the type makes stoull throw, which counts as unparsable.
  try {
    return std::stoull(s);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::size_t> quota_cpus(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  // Rounds down but never to zero: 250000 / 100000 gives 2, and 50000 / 100000 gives 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(quota / period, 1));
}

// Walks from `dir` up to `top` (inclusive), taking the smallest limit.
template <class ReadLimit>
std::optional<std::size_t> smallest_up_to(std::filesystem::path dir,
                                          const std::filesystem::path& top, ReadLimit read_limit) {
  std::optional<std::size_t> best;
  for (;;) {
    // A parent group's quota also binds its children, so every level counts. A level without a
    // limit leaves `best` alone and the walk goes on.
    if (auto limit = read_limit(dir)) best = best ? std::min(*best, *limit) : *limit;
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
    auto parent = dir.parent_path();
    // Stops the climb from passing above `top` when no level compared equal to it.
    if (parent.native().size() < top.native().size()) break;
    dir = parent;
  }
  return best;
}

std::optional<std::size_t> cgroup_v2_limit(const std::filesystem::path& root,
                                           const std::string& group) {
  // Without a cgroup2 entry in mountinfo the usual mount point is assumed; cgroup_v1_limit has no
  // such fallback.
  Mount mount = find_mount(root, "cgroup2", "").value_or(Mount{"/", "/sys/fs/cgroup"});
  auto dir = group_dir(root, mount, group);
  if (!dir) return std::nullopt;
  const auto top = root / std::filesystem::path(mount.point).relative_path();
  return smallest_up_to(*dir, top,
                        [](const std::filesystem::path& d) -> std::optional<std::size_t> {
                          auto line = read_first_line(d / "cpu.max");
                          if (!line) return std::nullopt;
                          std::istringstream in(*line);
                          std::string quota, period;
                          // "max" means no quota at this level; a parent may still set one.
                          if (!(in >> quota >> period) || quota == "max") return std::nullopt;
                          auto q = parse_u64(quota);
                          auto p = parse_u64(period);
                          if (!q || !p) return std::nullopt;
                          return quota_cpus(*q, *p);
                        });
}

std::optional<std::size_t> cgroup_v1_limit(const std::filesystem::path& root,
                                           const std::string& group) {
  auto mount = find_mount(root, "cgroup", "cpu");
  if (!mount) return std::nullopt;
  auto dir = group_dir(root, *mount, group);
  if (!dir) return std::nullopt;
  const auto top = root / std::filesystem::path(mount->point).relative_path();
  return smallest_up_to(*dir, top,
                        [](const std::filesystem::path& d) -> std::optional<std::size_t> {
                          auto quota = read_first_line(d / "cpu.cfs_quota_us");
                          auto period = read_first_line(d / "cpu.cfs_period_us");
                          if (!quota || !period) return std::nullopt;
                          auto q = parse_u64(*quota);  // "-1" (no quota) does not parse
                          auto p = parse_u64(*period);
                          if (!q || !p) return std::nullopt;
                          return quota_cpus(*q, *p);
                        });
}

std::optional<std::size_t> affinity_cpus() {
  // The kernel answers EINVAL when its CPU mask is larger than the buffer, so the size doubles
  // from 1024 up to 1048576 CPUs. Any other error ends the search.
  for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(ncpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno.
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::size_t at_least_one(std::size_t v) { return v == 0 ? 1 : v; }

}  // namespace

std::optional<std::size_t> parse_usize(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string_view digits = text::trim(text);
  // Only one "+" is dropped: "+8" gives 8, "++8" fails at the digit check, and "+" alone is caught
  // as empty below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tests for overflow before it can happen. If max were 255, value 25 would accept digit 5, as
    // 250 / 10 is 25, and refuse digit 6, as 249 / 10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::size_t> env_usize(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_usize(value);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root) {
  std::ifstream in(root / "proc/self/cgroup");
  std::string line;
  std::optional<std::string> v2_group;
  std::optional<std::string> v1_group;
  while (std::getline(in, line)) {
    // "hierarchy-id:controller-list:path"; the path may itself contain ':'.
    const auto a = line.find(':');
    // A line without a first colon passes npos on to b, so the one check below covers both. Later
    // colons stay in the path.
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a);
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    // "0::/app" is the v2 entry and gives "/app"; "4:cpu,cpuacct:/app" goes to the v1 branch.
    if (id == "0" && controllers.empty()) {
      v2_group = path;
    } else {
      auto list = split(controllers, ',');
      // Compares whole names, so "cpuset" is not taken for "cpu".
      if (std::find(list.begin(), list.end(), "cpu") != list.end()) v1_group = path;
    }
  }
  if (v2_group) {
    // Both versions can be mounted together, so a v2 group without a limit still lets the v1 quota
    // be tried.
    if (auto limit = cgroup_v2_limit(root, *v2_group)) return limit;
  }
  if (v1_group) return cgroup_v1_limit(root, *v1_group);
  return std::nullopt;
}

std::optional<std::size_t> available_cpus() {
  auto cpus = affinity_cpus();
  auto quota = cgroup_cpu_limit();
  // With 8 CPUs in the mask and a quota of 2 the result is 2; if only one source is known, it
  // decides alone.
  if (cpus && quota) return std::min(*cpus, *quota);
  return cpus ? cpus : quota;
}

RuntimeSettings settings_from_environment() {
  RuntimeSettings s;
  // An unparsable value acts like an unset variable. A parsed one skips the floor of 16, so "4"
  // gives 4 workers.
  if (auto w = env_usize(WORKER_THREADS_VAR)) {
    s.worker_threads = at_least_one(*w);
  } else {
    // The CPU count matters only above 16: 2 CPUs still give 16 workers, 64 give 64.
    s.worker_threads = std::max<std::size_t>(available_cpus().value_or(16), 16);
  }
  if (auto b = env_usize(MAX_BLOCKING_THREADS_VAR)) {
    s.max_blocking_threads = at_least_one(*b);
  } else {
    s.max_blocking_threads = 64;
  }
  return s;
}

}  // namespace korvane::rt
