#pragma once
// Sizing of the process-wide runtime. Light header: no Asio.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::rt {

// Environment variables that size the shared runtime.
inline constexpr const char* WORKER_THREADS_VAR = "KORVANE_RUNTIME_WORKER_THREADS";
inline constexpr const char* MAX_BLOCKING_THREADS_VAR = "KORVANE_RUNTIME_MAX_BLOCKING_THREADS";

struct RuntimeSettings {
  std::size_t worker_threads = 16;        // threads running the I/O context
  std::size_t max_blocking_threads = 64;  // cap of the on-demand blocking pool
};

// Parses a decimal unsigned machine word: white space (Unicode sense) trimmed
// from both ends, an optional "+", then digits only. Anything else (empty,
// "-", other characters, invalid UTF-8, overflow) gives nullopt.
std::optional<std::size_t> parse_usize(std::string_view text);

// parse_usize of the named environment variable; nullopt when unset.
std::optional<std::size_t> env_usize(const char* name);

// CPU limit from a cgroup v2 "cpu.max" or v1 CFS quota that applies to this
// process (floor(quota / period), at least 1), or nullopt when none applies.
// `root` prefixes every absolute path read (/proc/self/..., the cgroup mounts);
// tests point it at a fixture tree.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// CPUs in the affinity mask lowered to the cgroup quota; nullopt if unknown.
std::optional<std::size_t> available_cpus();

// worker_threads: the variable (0 counts as 1), else max(available_cpus or 16, 16);
// max_blocking_threads: the variable (0 counts as 1), else 64.
RuntimeSettings settings_from_environment();

}  // namespace korvane::rt
