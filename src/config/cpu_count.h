#pragma once

#include <cstdint>

namespace korvane::config {

// CPUs available to this process: the CPU affinity mask, further limited by a
// cgroup CPU quota (v2 "cpu.max" or v1 "cpu.cfs_quota_us"), at least 1.
// Returns 1 when nothing can be determined. Computed once per process.
std::uint64_t available_cpus();

}  // namespace korvane::config
