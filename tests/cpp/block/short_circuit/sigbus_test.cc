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
#include "testing/support/wait_limit.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using korvane::testing::join_within;

struct ChildResult {
  int status = 0;
  std::string err;  // what the child wrote to standard error
};

// Runs `body` in a child process whose standard error is captured. A child
// that hangs ends by SIGALRM within the wait limit (a body may set a shorter
// alarm), so that the parent's read and wait end too.
ChildResult in_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(korvane::testing::kWaitLimit.count()));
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
  for (auto& th : threads) join_within(th);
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

  // The action before the guard. SIG_DFL and SIG_IGN may come with SA_SIGINFO
  // (set through sigaction with a null or ignoring sa_sigaction): they are
  // still the default and the ignore, not a handler to call.
  enum class Previous { handler, none, default_siginfo, ignore_siginfo };
  struct Case {
    const char* what;
    Previous previous;
    std::function<void()> cause;
    int exit_code;  // -1: ends by SIGBUS
  } cases[] = {
      {"foreign fault, previous handler", Previous::handler, touch, 42},
      {"sent signal, previous handler", Previous::handler, send, 42},
      {"foreign fault, default action", Previous::none, touch, -1},
      {"sent signal, default action", Previous::none, send, -1},
      {"foreign fault, default action with SA_SIGINFO", Previous::default_siginfo, touch, -1},
      {"sent signal, default action with SA_SIGINFO", Previous::default_siginfo, send, -1},
      {"foreign fault, ignored with SA_SIGINFO", Previous::ignore_siginfo, touch, -1},
      {"sent signal, ignored with SA_SIGINFO", Previous::ignore_siginfo, send, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = in_child([&] {
      ::alarm(10);  // a fault repeated for ever ends by SIGALRM instead
      struct sigaction sa {};
      sa.sa_flags = SA_SIGINFO;
      ::sigemptyset(&sa.sa_mask);
      switch (c.previous) {
        case Previous::handler:
          sa.sa_sigaction = &previous_handler;
          break;
        case Previous::none:
          sa.sa_handler = SIG_DFL;
          sa.sa_flags = 0;
          break;
        case Previous::default_siginfo:
          sa.sa_handler = SIG_DFL;
          break;
        case Previous::ignore_siginfo:
          sa.sa_handler = SIG_IGN;
          break;
      }
      ::sigaction(SIGBUS, &sa, nullptr);
      install_sigbus_handler();
      install_sigbus_handler();  // once only: the saved action stays the previous one
      c.cause();
    });
    const std::string ended = WIFEXITED(r.status) ? "exit " + std::to_string(WEXITSTATUS(r.status))
                                                  : "signal " + std::to_string(WTERMSIG(r.status));
    EXPECT_EQ(ended, c.exit_code >= 0 ? "exit " + std::to_string(c.exit_code)
                                      : "signal " + std::to_string(SIGBUS));
    EXPECT_EQ(r.err, c.exit_code == 42 ? "previous handler\n" : "");
  }
  ::munmap(foreign, page);
}

}  // namespace
}  // namespace korvane
