/*
 * Checks the inputs that size the runtime and bound its waits: decimal parsing, thread counts
 * taken from environment variables, CPU quotas read from cgroup files, and deadline arithmetic at
 * its extremes. The environment cases set process-wide variables through a scoped guard, so each
 * block sees just its own values. The cgroup cases write a small fake file tree and pass its root
 * to cgroup_cpu_limit, which keeps the host's own limits out of the result. Rewriting a file
 * between two expectations moves one tree from one limit to the next.
 */
#include "rt/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "rt/deadline.h"

namespace korvane::rt {
namespace {

TEST(ParseUsize, AcceptsOnlyPlainDecimalWithOptionalPlusAndSpace) {
  // Built from the type's own limit, so the largest accepted text follows the width of size_t.
  // With 64 bits, the rejected 18446744073709551616 is exactly one more, and the two rows pin the
  // boundary from both sides.
  const std::string max = std::to_string(std::numeric_limits<std::size_t>::max());
  struct Case {
    std::string text;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"0", 0},
      {"8", 8},
      {" 8 ", 8},
      {"+8", 8},
      {"\t\n 12\r", 12},
      {"\u00a08\u3000", 8},  // Unicode spaces are trimmed too
      {"007", 7},
      {max, std::numeric_limits<std::size_t>::max()},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"8x", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"++8", std::nullopt},
      {"\xef\xbc\x98", std::nullopt},  // fullwidth digit eight
      {"8\xff", std::nullopt},         // not UTF-8
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_usize(c.text), c.expected) << '"' << c.text << '"';
  }
}

// Holds a variable at a value, or absent when value is null, until the scope ends. The destructor
// unsets it and does not put back an earlier value. Only the name's pointer is kept, so the name
// must outlive the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(SettingsFromEnvironment, ZeroCountsAsOneAndBadValuesFallBackToDefaults) {
  {
    EnvGuard w(WORKER_THREADS_VAR, "0");
    EnvGuard b(MAX_BLOCKING_THREADS_VAR, "0");
    auto s = settings_from_environment();
    EXPECT_EQ(s.worker_threads, 1u);
    EXPECT_EQ(s.max_blocking_threads, 1u);
  }
  {
    EnvGuard w(WORKER_THREADS_VAR, " +3 ");
    EnvGuard b(MAX_BLOCKING_THREADS_VAR, "5");
    auto s = settings_from_environment();
    EXPECT_EQ(s.worker_threads, 3u);
    EXPECT_EQ(s.max_blocking_threads, 5u);
  }
  {
    EnvGuard w(WORKER_THREADS_VAR, "-1");
    // Null removes any value inherited from the shell, so the default of 64 below is what gets
    // tested.
    EnvGuard b(MAX_BLOCKING_THREADS_VAR, nullptr);
    auto s = settings_from_environment();
    // The default is the CPU count but at least 16: 8 CPUs give 16, 32 give 32, and an unknown
    // count gives 16.
    EXPECT_EQ(s.worker_threads, std::max<std::size_t>(available_cpus().value_or(16), 16));
    EXPECT_GE(s.worker_threads, 16u);
    EXPECT_EQ(s.max_blocking_threads, 64u);
  }
}

// A fake root with /proc/self/cgroup, /proc/self/mountinfo and cgroup files.
class CgroupFixture {
 public:
  CgroupFixture() {
    // The process id separates test processes running at the same time, and the counter separates
    // fixtures within one process.
    root_ = std::filesystem::temp_directory_path() /
            ("korvane-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(root_);
  }
  ~CgroupFixture() { std::filesystem::remove_all(root_); }

  // rel must not start with a slash: joining an absolute path would discard root_ and name a real
  // system file. Writing the same path again replaces its text, and the temporary stream is closed
  // by the end of the statement, before the limit is read.
  void write(const std::string& rel, const std::string& text) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

TEST(CgroupCpuLimit, V2TakesTheSmallestQuotaOnThePathToTheRoot) {
  CgroupFixture fx;
  fx.write("proc/self/cgroup", "0::/outer/inner\n");
  fx.write("proc/self/mountinfo",
           "24 18 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
  fx.write("sys/fs/cgroup/outer/inner/cpu.max", "max 100000\n");
  fx.write("sys/fs/cgroup/outer/cpu.max", "250000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(fx.root()), 2u);  // 2.5 CPUs round down

  // The inner group's 0.5 CPU is now below the outer 2.5; rounding down would give 0, so the
  // result is held at 1.
  fx.write("sys/fs/cgroup/outer/inner/cpu.max", "50000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(fx.root()), 1u);  // a fraction still leaves one

  fx.write("sys/fs/cgroup/outer/inner/cpu.max", "max 100000\n");
  fx.write("sys/fs/cgroup/outer/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(fx.root()), std::nullopt);
}

TEST(CgroupCpuLimit, V1ReadsTheCfsQuotaOfTheCpuController) {
  CgroupFixture fx;
  // The memory controller is listed first with the same group path, so taking the first line
  // instead of matching the cpu controller would miss the quota.
  fx.write("proc/self/cgroup", "5:memory:/grp\n4:cpu,cpuacct:/grp\n");
  fx.write("proc/self/mountinfo",
           "30 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
           "31 25 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
  fx.write("sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", "400000\n");
  fx.write("sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(fx.root()), 4u);

  // A quota of -1 means unlimited in cgroup v1, so the period still on disk must not be divided
  // into it.
  fx.write("sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cgroup_cpu_limit(fx.root()), std::nullopt);
}

// A container sees its own cgroup mounted as the hierarchy's top; a process
// in a group below it is still bound by the container's quota up there.
TEST(CgroupCpuLimit, TheQuotaAtTheMountPointItselfCounts) {
  CgroupFixture fx;
  // The mount's root, /docker/c1, is stripped from this path, leaving /sub below the mount point.
  // That group is unlimited, so the answer comes from one level up: 300000 / 100000 = 3.
  fx.write("proc/self/cgroup", "4:cpu,cpuacct:/docker/c1/sub\n");
  fx.write("proc/self/mountinfo",
           "30 25 0:26 /docker/c1 /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
  fx.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "300000\n");
  fx.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  fx.write("sys/fs/cgroup/cpu,cpuacct/sub/cpu.cfs_quota_us", "-1\n");
  fx.write("sys/fs/cgroup/cpu,cpuacct/sub/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(fx.root()), 3u);
}

TEST(Deadline, HugeDurationsSaturateInsteadOfWrapping) {
  using std::chrono::milliseconds;
  const auto now = Clock::now();
  const auto max_ms = std::numeric_limits<std::uint64_t>::max();

  EXPECT_EQ(duration_from_millis(max_ms), Clock::duration::max());
  EXPECT_EQ(duration_from_millis(1500), milliseconds(1500));
  EXPECT_TRUE(is_never(saturating_add(now, duration_from_millis(max_ms))));
  EXPECT_TRUE(is_never(saturating_add(now, std::chrono::hours::max())));
  EXPECT_TRUE(is_never(deadline_after(milliseconds::max())));
  // Saturation works in both directions: a huge negative step stops at the earliest time point and
  // does not wrap into the future.
  EXPECT_EQ(saturating_add(now, -std::chrono::hours::max()), Clock::time_point::min());
  EXPECT_EQ(saturating_add(now, milliseconds(5)), now + milliseconds(5));
  // A year ahead is still an ordinary deadline; only saturated ones count as never.
  EXPECT_FALSE(is_never(deadline_after(std::chrono::hours(24 * 365))));

  EXPECT_EQ(saturating_duration_cast<std::chrono::nanoseconds>(std::chrono::hours::max()),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_duration_cast<std::chrono::nanoseconds>(-std::chrono::hours::max()),
            std::chrono::nanoseconds::min());
  EXPECT_EQ(saturating_duration_cast<std::chrono::nanoseconds>(milliseconds(7)),
            std::chrono::nanoseconds(7000000));
  // One tick past the maximum is the smallest sum that would overflow.
  EXPECT_EQ(saturating_add(Clock::duration::max(), Clock::duration(1)), Clock::duration::max());
}

}  // namespace
}  // namespace korvane::rt
