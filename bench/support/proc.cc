/*
 * Reads CPU time, context switches and memory figures from getrusage and from text files under
 * /proc. The per-process and per-thread readers share one stat parser that yields clock ticks, and
 * ticks become seconds only where a caller needs them. Thread shares come from two snapshots taken
 * by the caller, subtracted per thread id.
 */
#include "bench/support/proc.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace korvane::bench {
namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// utime + stime of a stat line: fields 14 and 15, counted after the name in
// parentheses (which may hold spaces).
long stat_ticks(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis, because the name may contain one itself. An unreadable file leaves the
  // text empty and gives 0.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 > text.size()) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  // The text now starts at field 3, so skipping 11 fields (3 to 13) leaves field 14 next.
  for (int i = 0; i < 11; ++i) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

double tick_seconds() { return 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

}  // namespace

Usage self_usage() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {seconds(u.ru_utime) + seconds(u.ru_stime), double(u.ru_nvcsw + u.ru_nivcsw)};
}

double process_cpu_seconds(pid_t pid) {
  return double(stat_ticks("/proc/" + std::to_string(pid) + "/stat")) * tick_seconds();
}

ThreadTicks thread_ticks(pid_t pid) {
  ThreadTicks ticks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  // A process that is gone gives an empty map.
  if (tasks == nullptr) return ticks;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    ticks[std::atol(entry->d_name)] = stat_ticks(dir + "/" + entry->d_name + "/stat");
  }
  ::closedir(tasks);
  return ticks;
}

long thread_cpu_ticks(pid_t pid, long tid) {
  return stat_ticks("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

CpuShare cpu_share(const ThreadTicks& before, const ThreadTicks& after, double wall_seconds) {
  CpuShare share;
  for (const auto& [tid, ticks] : after) {
    const auto was = before.find(tid);
    // A thread that started after the first snapshot counts from 0; one that ended before the
    // second is left out.
    const double used = static_cast<double>(ticks - (was == before.end() ? 0 : was->second));
    // With 100 ticks per second, 50 ticks over 2 s are 0.25 of a core.
    share.busiest = std::max(share.busiest, used * tick_seconds() / wall_seconds);
    share.total += used * tick_seconds() / wall_seconds;
  }
  return share;
}

double status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches the key only at the start of a line. atof skips the blanks and stops at the unit, so
    // 2048 kB gives 2.0.
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  std::fprintf(stderr, "no %s in /proc/self/status\n", key);
  std::exit(1);
}

bool reset_high_water_mark() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The write happens here, so a refusal by the kernel shows in the stream state returned below.
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace korvane::bench
