#pragma once
// What the kernel says a process spent: CPU time, context switches, resident
// memory. From getrusage for this process and from /proc for another.

#include <sys/types.h>

#include <map>
#include <string>

namespace korvane::bench {

// This process's CPU time (user + system, all threads) and context switches
// (voluntary + involuntary, all threads) so far.
struct Usage {
  double cpu_seconds = 0;
  double switches = 0;
};
Usage self_usage();
inline Usage operator-(const Usage& a, const Usage& b) {
  return {a.cpu_seconds - b.cpu_seconds, a.switches - b.switches};
}

// CPU seconds (user + system, all threads) that process `pid` has spent so
// far, from /proc/<pid>/stat; 0 when it is gone.
double process_cpu_seconds(pid_t pid);

// Clock ticks (user + system) per thread id of process `pid`, from
// /proc/<pid>/task/<tid>/stat.
using ThreadTicks = std::map<long, long>;
ThreadTicks thread_ticks(pid_t pid);
// One thread's ticks; 0 when it is gone.
long thread_cpu_ticks(pid_t pid, long tid);

// What a process's threads did between two thread_ticks(), as shares of one
// core over `wall_seconds`.
struct CpuShare {
  double busiest = 0;  // the busiest thread
  double total = 0;    // all threads together
};
CpuShare cpu_share(const ThreadTicks& before, const ThreadTicks& after, double wall_seconds);

// A "Vm...:" figure of /proc/self/status in MiB ("VmRSS:", "VmHWM:");
// exits when the key is missing.
double status_mib(const char* key);
// Resets VmHWM to the current resident size (/proc/self/clear_refs); false
// where that file is not writable.
bool reset_high_water_mark();

}  // namespace korvane::bench
