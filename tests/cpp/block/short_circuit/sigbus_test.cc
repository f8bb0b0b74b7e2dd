// The SIGBUS guard, in child processes: the exact report for a fault in a
// registered mapping, and every other SIGBUS handed to the action that was
// there before.

#include "block/short_circuit/sigbus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "block/short_circuit/reader.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;

struct ChildResult {
  int status = 0;
  std::string err;  // what the child wrote to standard error
};

// Runs `body` in a child process whose standard error is captured.
ChildResult in_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

class TempFile {
 public:
  explicit TempFile(std::size_t size)
      : path_(std::filesystem::temp_directory_path() /
              ("sigbus_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    std::ofstream(path_, std::ios::binary) << std::string(size, 'x');
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }
  void truncate() const { ::truncate(path_.c_str(), 0); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::string hex(std::uintptr_t v) {
  char digits[16];
  return std::string(digits, format_fault_address(v, digits));
}

TEST(Sigbus, FaultAddressDigits) {
  EXPECT_EQ(hex(0), "0");
  EXPECT_EQ(hex(4096), "1000");
  EXPECT_EQ(hex(0xdeadBEEF), "deadbeef");
  EXPECT_EQ(hex(UINTPTR_MAX), "ffffffffffffffff");
}

TEST(Sigbus, RegionTableGrowsAndForgetsDroppedRegions) {
  // More live regions than one chunk of the table holds, from several threads.
  constexpr std::uintptr_t kBase = 0x10000000, kStride = 0x1000, kLen = 0x800;
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::vector<SigbusRegion>> regions(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::uintptr_t at = kBase + (t * kPerThread + i) * kStride;
        regions[t].emplace_back(reinterpret_cast<const void*>(at), kLen);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kThreads * kPerThread; ++k) {
    const std::uintptr_t at = kBase + k * kStride;
    ASSERT_TRUE(in_registered_mapping(reinterpret_cast<const void*>(at + kLen - 1))) << k;
    ASSERT_FALSE(in_registered_mapping(reinterpret_cast<const void*>(at + kLen))) << k;
  }
  regions[1].clear();
  EXPECT_FALSE(in_registered_mapping(reinterpret_cast<const void*>(kBase + kPerThread * kStride)));
  EXPECT_TRUE(in_registered_mapping(reinterpret_cast<const void*>(kBase)));
  regions.clear();
  EXPECT_FALSE(in_registered_mapping(reinterpret_cast<const void*>(kBase)));
}

TEST(Sigbus, FaultInAMappedBlockWritesTheReportAndAborts) {
  const long page = ::sysconf(_SC_PAGESIZE);
  TempFile file(static_cast<std::size_t>(2 * page));
  auto reader =
      LocalBlockReader::open(5, file.path(), 2 * page, ShortCircuitAdvise::Random, false, {});
  ASSERT_THAT(reader, IsOk());
  const std::byte* target = (*reader)->read_slice(page, 1)->data();
  ASSERT_TRUE(in_registered_mapping(target));

  ChildResult r = in_child([&] {
    install_sigbus_handler();
    file.truncate();
    volatile std::byte b = *target;
    (void)b;
  });
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_EQ(r.err,
            std::string(kSigbusReport) + hex(reinterpret_cast<std::uintptr_t>(target)) + "\n");
}

void previous_handler(int, siginfo_t*, void*) {
  static const char kText[] = "previous handler\n";
  ::write(2, kText, sizeof kText - 1);
  ::_exit(42);
}

TEST(Sigbus, OtherFaultsGoToThePreviousAction) {
  const long page = ::sysconf(_SC_PAGESIZE);
  TempFile file(static_cast<std::size_t>(page));
  // A mapping the guard does not know.
  const int fd = ::open(file.path().c_str(), O_RDONLY);
  void* foreign = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(foreign, MAP_FAILED);
  ASSERT_FALSE(in_registered_mapping(foreign));
  auto touch = [&] {
    file.truncate();
    volatile char c = *static_cast<const char*>(foreign);
    (void)c;
  };
  auto send = [] { ::raise(SIGBUS); };

  struct Case {
    const char* what;
    bool previous;
    std::function<void()> cause;
  } cases[] = {
      {"foreign fault, previous handler", true, touch},
      {"sent signal, previous handler", true, send},
      {"foreign fault, default action", false, touch},
      {"sent signal, default action", false, send},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = in_child([&] {
      if (c.previous) {
        struct sigaction sa {};
        sa.sa_sigaction = &previous_handler;
        sa.sa_flags = SA_SIGINFO;
        ::sigaction(SIGBUS, &sa, nullptr);
      }
      install_sigbus_handler();
      install_sigbus_handler();  // once only: the saved action stays the previous one
      c.cause();
    });
    if (c.previous) {
      ASSERT_TRUE(WIFEXITED(r.status));
      EXPECT_EQ(WEXITSTATUS(r.status), 42);
      EXPECT_EQ(r.err, "previous handler\n");
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.status));
      EXPECT_EQ(WTERMSIG(r.status), SIGBUS);
      EXPECT_EQ(r.err, "");
    }
  }
  ::munmap(foreign, page);
}

}  // namespace
}  // namespace korvane
