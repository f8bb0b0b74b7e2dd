/*
 * Counts the CPUs this process may use: the affinity mask gives the base, the online processor
 * count stands in when the mask can't be read, and a cgroup quota can only lower the result. The
 * v2 quota is looked up first, then v1, and the answer is cached for the process.
 */
#include "config/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace korvane::config {

namespace {

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// cgroup v2: the smallest quota/period over the process's cgroup and its
// ancestors ("max" means no limit at that level).
std::optional<std::uint64_t> cgroup_v2_quota(const std::string& cgroup_path) {
  const std::string root = "/sys/fs/cgroup";
  std::optional<std::uint64_t> best;
  std::string rel = cgroup_path;
  while (true) {
    if (auto line = read_first_line(root + rel + "/cpu.max")) {
      std::istringstream fields(*line);
      std::string quota;
      std::uint64_t period = 0;
      if (fields >> quota >> period && quota != "max" && period > 0) {
        try {
          // Whole CPUs, rounded down: "150000 100000" gives 1 and "50000 100000" gives 0, which
          // compute() raises to 1. A quota that doesn't parse skips this level only.
          const std::uint64_t q = std::stoull(quota) / period;
          best = best ? std::min(*best, q) : q;
        } catch (...) {
        }
      }
    }
    if (rel.empty() || rel == "/") break;
    const std::size_t slash = rel.rfind('/');
    // Steps to the parent: "/a/b" becomes "/a", then the empty string, so the hierarchy's top is
    // read once before the loop ends.
    rel = slash == std::string::npos || slash == 0 ? std::string() : rel.substr(0, slash);
  }
  return best;
}

// cgroup v1: cpu.cfs_quota_us / cpu.cfs_period_us of the cpu controller.
std::optional<std::uint64_t> cgroup_v1_quota() {
  for (const char* dir : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    auto quota = read_first_line(std::string(dir) + "/cpu.cfs_quota_us");
    auto period = read_first_line(std::string(dir) + "/cpu.cfs_period_us");
    if (!quota || !period) continue;
    try {
      const long long q = std::stoll(*quota);
      const long long p = std::stoll(*period);
      // A quota of zero or less, such as the -1 that v1 uses for unlimited, sets no limit.
      if (q > 0 && p > 0) return static_cast<std::uint64_t>(q / p);
    } catch (...) {
    }
    // The first directory with both files readable decides, even when it sets no limit.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_quota() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // Hybrid hierarchies list "0::" too; fall back to v1 when v2 sets no limit.
    if (line.rfind("0::", 0) == 0) {
      if (auto quota = cgroup_v2_quota(line.substr(3))) return quota;
      break;
    }
  }
  return cgroup_v1_quota();
}

std::uint64_t compute() {
  std::uint64_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<std::uint64_t>(CPU_COUNT(&set));
  }
  // Reached with 0 when the affinity call failed, for instance because the kernel's mask is larger
  // than cpu_set_t.
  if (cpus == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<std::uint64_t>(online) : 1;
  }
  if (auto quota = cgroup_quota()) cpus = std::min(cpus, std::max<std::uint64_t>(*quota, 1));
  return std::max<std::uint64_t>(cpus, 1);
}

}  // namespace

std::uint64_t available_cpus() {
  // Initialised once even under concurrent first calls; later affinity or quota changes go
  // unnoticed.
  static const std::uint64_t cpus = compute();
  return cpus;
}

}  // namespace korvane::config
