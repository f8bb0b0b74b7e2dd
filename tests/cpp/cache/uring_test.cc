// The io_uring store through the page-store conformance suite, its descriptor
// caches, the request threads, the availability probe and the fallback to the
// local store. Everything that needs io_uring skips, saying so, where the
// kernel refuses it.

#include <fcntl.h>
#include <liburing.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "cache/manager.h"
#include "cache/open.h"
#include "cache/store/local.h"
#include "cache/store/uring/driver.h"
#include "cache/store/uring/store.h"
#include "cache/store/uring/sys.h"
#include "config/korvane_config.h"
#include "log/capture.h"
#include "page_store_conformance.h"

namespace korvane::cache::testing {
namespace {

using namespace korvane::cache::uring;
using namespace std::chrono_literals;

std::string uring_unavailable() {
  return uring_available() ? ""
                           : "io_uring is not permitted here (io_uring_setup or OPENAT refused); "
                             "the io_uring store is not tested, the fallback is";
}

#define SKIP_WITHOUT_URING()                                  \
  do {                                                        \
    if (const auto why = uring_unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                    \
    }                                                         \
  } while (0)

struct UringStoreFactory {
  static std::shared_ptr<PageStore> make(const fs::path& root) {
    return std::make_shared<UringPageStore>(root);
  }
  static std::string unavailable() { return uring_unavailable(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Uring, PageStoreConformance, UringStoreFactory);

// Waits until `done()` holds, bounded generously for a loaded machine (it
// returns as soon as it holds).
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Runs `body` in a forked child and returns what it says went wrong (empty
// when nothing did). A child that hangs is ended by an alarm after 60 s.
std::string in_child(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return "fork failed";
  }
  if (child == 0) {
    ::alarm(60);
    std::string why;
    try {
      why = body();
    } catch (const std::exception& e) {  // never back into the test runner
      why = std::string("threw: ") + e.what();
    }
    (void)!::write(p[1], why.data(), why.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string why;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) why.append(buf, n);
  ::close(p[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  if (!WIFEXITED(status)) {
    return "the child ended by signal " + std::to_string(WTERMSIG(status)) + " " + why;
  }
  if (WEXITSTATUS(status) != 0) {
    return "the child exited with " + std::to_string(WEXITSTATUS(status));
  }
  return why;
}

class UringStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_URING(); }

  std::shared_ptr<UringPageStore> make(const fs::path& root) {
    fs::create_directories(root);
    UringStoreClocks clocks;
    clocks.now = [this] { return steady_; };
    return std::make_shared<UringPageStore>(root, clocks);
  }
  std::string read(PageStore& s, const PageId& p, std::uint64_t len = 64) {
    auto r = run(s.get_page(p, 0, len));
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? text_of(*r) : "<error>";
  }

  TempDir dir_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

TEST_F(UringStoreTest, LocalAndUringStoresReadEachOthersFiles) {
  const fs::path root = dir_.path() / "r";
  auto uring = make(root);
  LocalPageStore local(root);
  ASSERT_TRUE(run(local.put(PageId("a", 0), bytes_of("from local"))).ok());
  ASSERT_TRUE(run(local.write_identity("a", {3, 4})).ok());
  EXPECT_EQ(read(*uring, PageId("a", 0)), "from local");
  EXPECT_EQ(run(uring->read_identity("a")), (FileIdentity{3, 4}));
  ASSERT_TRUE(run(uring->put(PageId("b", 5), bytes_of("from uring"))).ok());
  std::string buf(32, '#');
  auto got = run(local.get(PageId("b", 5), 5, std::as_writable_bytes(std::span(buf))));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(buf.substr(0, *got), "uring");
}

TEST_F(UringStoreTest, StoresWithDifferentRootsNeverShareCachedDescriptors) {
  auto one = make(dir_.path() / "one" / "1024");
  auto two = make(dir_.path() / "two" / "4096");
  const PageId page("same", 0);
  ASSERT_TRUE(run(one->put(page, bytes_of("bytes of one"))).ok());
  ASSERT_TRUE(run(two->put(page, bytes_of("bytes of two"))).ok());
  for (int round = 0; round < 2; ++round) {  // the second round reads through cached descriptors
    EXPECT_EQ(read(*one, page), "bytes of one");
    EXPECT_EQ(read(*two, page), "bytes of two");
  }
  EXPECT_TRUE(one->page_fd_cached(page));
  EXPECT_TRUE(two->page_fd_cached(page));
}

TEST_F(UringStoreTest, CachedDescriptorsFollowPutDeleteAndExpireAfterAMinute) {
  const fs::path root = dir_.path() / "r";
  auto store = make(root);
  const PageId page("f", 2);
  ASSERT_TRUE(run(store->put(page, bytes_of("v1"))).ok());
  EXPECT_EQ(read(*store, page), "v1");
  ASSERT_TRUE(store->page_fd_cached(page));

  // Through the store: the entry is dropped, the next read sees the new file.
  ASSERT_TRUE(run(store->put(page, bytes_of("v2"))).ok());
  EXPECT_FALSE(store->page_fd_cached(page));
  EXPECT_EQ(read(*store, page), "v2");

  // Behind the store's back: the cached descriptor serves the old file until
  // it is 60 s old, then the page is opened again.
  const fs::path file = page_path(root, page);
  write_text(file.string() + ".new", "v3");
  fs::rename(file.string() + ".new", file);
  steady_ += 59s;
  EXPECT_EQ(read(*store, page), "v2");
  steady_ += 1s;
  EXPECT_EQ(read(*store, page), "v3");

  ASSERT_TRUE(run(store->delete_page(page)).ok());
  EXPECT_FALSE(store->page_fd_cached(page));
  EXPECT_EQ(read(*store, page), "");
  EXPECT_FALSE(fs::exists(file));
}

// A root changes owner (store/root.h): one cache lets it go, another (here
// the local store of another process) rewrites a page, and this process opens
// a new cache over the root. The new store must read the page as it is on
// disk now, not through a descriptor an earlier store of this process cached.
TEST_F(UringStoreTest, ANewStoreNeverReadsThroughAnEarlierStoresDescriptors) {
  const fs::path root = dir_.path() / "r";
  const PageId page("f", 0);
  {
    auto before = make(root);
    ASSERT_TRUE(run(before->put(page, bytes_of("old version"))).ok());
    ASSERT_EQ(read(*before, page), "old version");
  }
  LocalPageStore other_owner(root);
  ASSERT_TRUE(run(other_owner.put(page, bytes_of("new version"))).ok());

  auto after = make(root);
  EXPECT_EQ(read(*after, page), "new version");
}

TEST_F(UringStoreTest, APutWhoseWriteTimesOutRemovesItsTemporaryFile) {
  const fs::path root = dir_.path() / "r";
  fs::create_directories(root);
  const PageId page("slow", 3);
  ASSERT_TRUE(run(make(root)->put(page, bytes_of("before"))).ok());
  // A write wait with no time at all: its deadline has passed when a request
  // thread takes the write, which wakes the waiter with "timed out" before it
  // submits the write, unless the waiter was not yet listening; a round whose
  // write wins that way shows nothing and is allowed. The open keeps its
  // normal wait.
  UringPageStore store(root, {}, 0s);
  std::string current = "before";
  int timed_out = 0;
  for (int i = 0; i < 200 && timed_out < 3; ++i) {
    const std::string data = std::to_string(i) + std::string(64 << 10, 'w');
    auto r = run(store.put(page, bytes_of(data)));
    for (const auto& p : tree(root)) EXPECT_FALSE(is_temp_name(p)) << p;
    if (r.ok()) {  // the write won the race: nothing to show this round
      current = data;
      continue;
    }
    ++timed_out;
    EXPECT_EQ(r.error().to_string(), "internal error: uring write timeout");
    const ErrorSource* source = r.error().source();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->code, std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(source->text, "io_uring write timed out");
    // The page that was there stays readable.
    EXPECT_EQ(read(store, page, current.size() + 1), current);
  }
  EXPECT_GT(timed_out, 0) << "no write outlasted its wait; the time-out was not shown";
}

TEST_F(UringStoreTest, DirectoryTableHoldsOnlyDirectoriesThatExist) {
  auto store = make(dir_.path() / "r");
  EXPECT_EQ(read(*store, PageId("nodir", 0)), "");
  EXPECT_EQ(store->dir_table_size(), 0u);
  ASSERT_TRUE(run(store->write_identity("hasdir", {1, 1})).ok());
  EXPECT_EQ(read(*store, PageId("hasdir", 7)), "");  // missing page, existing directory
  EXPECT_EQ(store->dir_table_size(), 1u);
  EXPECT_FALSE(store->page_fd_cached(PageId("hasdir", 7)));
  // No descriptor of a read page outlives the store's caches being dropped.
  ASSERT_TRUE(run(store->put(PageId("hasdir", 1), bytes_of("x"))).ok());
  EXPECT_EQ(read(*store, PageId("hasdir", 1)), "x");
  EXPECT_EQ(store->dir_table_size(), 1u);
}

// Descriptors of this process open on files below `dir`.
int open_fds_below(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rl;
    const std::string target = fs::read_symlink(e.path(), rl).string();
    if (target.starts_with(dir.string() + "/") || target == dir.string()) ++n;
  }
  return n;
}

// A store that goes (its client closed) closes what it holds open: the
// root, its directories and the page files its reads cached, which belong
// to nobody else. Cached on, they would stay open for the life of the
// process and keep removed files on the disk.
TEST_F(UringStoreTest, AStoreThatGoesLeavesNoDescriptorOpen) {
  const fs::path root = dir_.path() / "r";
  {
    auto store = make(root);
    for (std::uint64_t i = 0; i < 3; ++i) {
      const PageId page("closed", i);
      ASSERT_TRUE(run(store->put(page, bytes_of("page " + std::to_string(i)))).ok());
      ASSERT_EQ(read(*store, page), "page " + std::to_string(i));
      ASSERT_TRUE(store->page_fd_cached(page));
    }
    ASSERT_GT(open_fds_below(root), 0);
  }
  // The request threads let go of their last requests just after they wake
  // the waiters.
  EXPECT_TRUE(eventually([&] { return open_fds_below(root) == 0; }))
      << open_fds_below(root) << " descriptors left open";
}

// Open descriptors of this process.
int open_fds() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Both descriptor caches may hold thousands of descriptors, more than many
// processes may open at all (a soft limit of 1024 is common). Reading many
// cached pages must neither fail for want of descriptors nor leave the rest
// of the process without any.
TEST_F(UringStoreTest, CachedDescriptorsLeaveTheProcessDescriptorsToOpen) {
  const fs::path root = dir_.path() / "r";
  const std::string why = in_child([&]() -> std::string {
    constexpr int kPages = 400;
    auto store = make(root);
    // A limit that the pages' files and directories would pass twice over.
    const rlim_t limit = static_cast<rlim_t>(open_fds() + kPages / 2);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < limit) return "";
    lim.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kPages; ++i) {
        // Half the pages share a file (the page cache), half have one each
        // (the directory table).
        const PageId page(i % 2 ? "file" + std::to_string(i) : std::string("shared"), i);
        const std::string text = "page " + std::to_string(i);
        if (round == 0) {
          if (auto r = run(store->put(page, bytes_of(text))); !r.ok()) {
            return "put " + std::to_string(i) + ": " + r.error().message();
          }
        }
        auto got = run(store->get_page(page, 0, 64));
        if (!got.ok()) return "read " + std::to_string(i) + ": " + got.error().message();
        if (text_of(*got) != text) return "read " + std::to_string(i) + ": " + text_of(*got);
      }
    }
    // The program takes every descriptor left: the store gives back what it
    // caches rather than fail its own opens.
    const PageId late("late", 0);
    if (!run(store->put(late, bytes_of("late page"))).ok()) return "put of the late page failed";
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const int open_errno = errno;
    auto got = run(store->get_page(late, 0, 64));
    for (int fd : taken) ::close(fd);
    if (taken.empty())
      return std::string("after the reads, open() failed: ") + std::strerror(open_errno);
    if (!got.ok()) return "read with no descriptor left: " + got.error().message();
    if (text_of(*got) != "late page") return "read with no descriptor left: " + text_of(*got);
    return "";
  });
  EXPECT_EQ(why, "");
}

TEST(UringDirTable, SweepDropsOnlyLongIdleDirectoriesAboveTheBound) {
  constexpr std::uint64_t kNow = 1'000'000'000'000'000;
  struct Case {
    std::size_t entries;
    std::size_t want_left;
  };
  // Entry 0 idle 301 s, entry 1 exactly 300 s, the rest fresh.
  const Case cases[] = {{4096, 4096}, {4097, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    DirTable table;
    for (std::size_t i = 0; i < c.entries; ++i) {
      const std::uint64_t at = i == 0   ? kNow - 301'000'000'000ull
                               : i == 1 ? kNow - kDirIdleNanos
                                        : kNow;
      table.insert("f" + std::to_string(i), std::make_shared<SharedFd>(-1), at);
    }
    table.sweep_idle(kNow);
    EXPECT_EQ(table.size(), c.want_left);
    EXPECT_EQ(table.find("f1", kNow) != nullptr, true);
  }
}

TEST(UringDirTable, ManyFreshDirectoriesAreNotSweptAtEveryInsertion) {
  // With a high descriptor limit the table may hold a hundred thousand
  // directories opened within 300 s; scanning them all at every insertion,
  // under the table's exclusive lock, made the cost of opening files grow
  // with the square of their number.
  constexpr std::uint64_t kNow = 1'000'000'000'000'000;
  constexpr std::size_t kDirs = 40000;
  DirTable table;
  for (std::size_t i = 0; i < kDirs; ++i) {
    table.insert("f" + std::to_string(i), std::make_shared<SharedFd>(-1), kNow);
    table.sweep_idle(kNow);
  }
  EXPECT_EQ(table.size(), kDirs);
  EXPECT_LE(table.sweeps(), 8u);

  // Idle directories still go: the table stays within about twice the fresh ones.
  const std::uint64_t later = kNow + kDirIdleNanos + 1;
  for (std::size_t i = 0; i < 2 * kDirs; ++i) {
    table.insert("g" + std::to_string(i), std::make_shared<SharedFd>(-1), later);
    table.sweep_idle(later);
  }
  EXPECT_LE(table.size(), 4 * kDirs);
  EXPECT_EQ(table.find("f0", later), nullptr);
}

TEST(UringDirTable, ASweptDescriptorStaysOpenWhileARequestHoldsIt) {
  constexpr std::uint64_t kNow = 1'000'000'000'000'000;
  DirTable table;
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  table.insert("old", std::make_shared<SharedFd>(fd), 0);
  for (int i = 0; i < 4096; ++i) table.insert("f" + std::to_string(i), nullptr, kNow);
  auto in_use = table.find("old", 0);  // what a queued request holds
  table.sweep_idle(kNow);
  EXPECT_EQ(table.find("old", kNow), nullptr);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed under a request";
  in_use.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// ---------------------------------------------------------------------------
// The request threads

class UringDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_URING(); }
  UringOutcome ask(UringRequestPtr r) {
    auto t = run(run_request(std::move(r)));
    EXPECT_FALSE(t.timed_out());
    return t ? std::move(*t) : UringOutcome{};
  }
  static std::string describe(rt::Timed<UringOutcome>& t) {
    if (t.timed_out()) return "timed out";
    return "result " + std::to_string((*t).result) + " " + (*t).error_text;
  }
  TempDir dir_;
};

TEST_F(UringDriverTest, ReadsStopAtTheEndAndOpensReportTheErrno) {
  const fs::path file = dir_.path() / "f";
  write_text(file, "0123456789");
  auto opened = ask(UringRequest::open(AT_FDCWD, file.string(), O_RDONLY, 0, nullptr));
  ASSERT_GE(opened.result, 0) << opened.error_text;
  auto fd = std::make_shared<SharedFd>(opened.result);
  struct Case {
    std::uint64_t offset, length;
    std::string want;
  };
  const Case cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto out = ask(UringRequest::read(fd->get(), c.offset, c.length, fd));
    EXPECT_EQ(out.result, static_cast<std::int32_t>(c.want.size())) << out.error_text;
    EXPECT_EQ(text_of(out.buffer), c.want);
  }
  auto missing =
      ask(UringRequest::open(AT_FDCWD, (dir_.path() / "nope").string(), O_RDONLY, 0, nullptr));
  EXPECT_EQ(missing.result, -ENOENT);
  // A write of many bytes lands whole.
  auto w = ask(UringRequest::open(AT_FDCWD, (dir_.path() / "big").string(),
                                  O_WRONLY | O_CREAT | O_EXCL, 0600, nullptr));
  ASSERT_GE(w.result, 0) << w.error_text;
  auto wfd = std::make_shared<SharedFd>(w.result);
  const std::string big(3 << 20, 'z');
  EXPECT_EQ(ask(UringRequest::write(wfd->get(), 0, bytes_of(big), wfd)).result, 0);
  EXPECT_EQ(fs::file_size(dir_.path() / "big"), big.size());
}

TEST_F(UringDriverTest, AWaiterThatLeavesLeavesTheRequestToItsThread) {
  // Leaving by the request's own deadline, and by a cancellation from outside.
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "own deadline");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto read_end = std::make_shared<SharedFd>(p[0]);
    SharedFd write_end(p[1]);
    std::weak_ptr<SharedFd> watch = read_end;
    // A read of an empty pipe never completes on its own.
    auto req = UringRequest::read(p[0], 0, 4, std::move(read_end));
    // Asserted: once the read has ended, its end of the pipe is closed and
    // the write below would kill the process with SIGPIPE.
    if (cancelled) {
      auto outer = run(rt::with_timeout(run_request(req), 50ms));
      ASSERT_TRUE(outer.timed_out()) << describe(*outer);
    } else {
      auto waited = run(run_request(req, 50ms));
      ASSERT_TRUE(waited.timed_out()) << describe(waited);
    }
    req.reset();
    ASSERT_FALSE(watch.expired()) << "the thread still holds the request and what it keeps";
    ASSERT_EQ(::write(p[1], "late", 4), 4);
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  }
}

TEST(UringCompletion, TransfersContinueEndOrFail) {
  using K = UringOpKind;
  struct Case {
    const char* name;
    K kind;
    int res;
    std::uint64_t progress, length;
    CompletionStep want;
  };
  const Case cases[] = {
      {"read in full", K::Read, 10, 0, 10, {10, false, 10, 0}},
      {"short read goes on", K::Read, 4, 0, 10, {4, true, 0, 0}},
      {"end of file ends it", K::Read, 0, 4, 10, {4, false, 4, 0}},
      {"read at the end", K::Read, 0, 0, 10, {0, false, 0, 0}},
      {"short write goes on", K::Write, 3, 2, 10, {5, true, 0, 0}},
      {"write done", K::Write, 5, 5, 10, {10, false, 0, 0}},
      {"zero write before the end", K::Write, 0, 5, 10, {5, false, 0, EIO}},
      {"empty write", K::Write, 0, 0, 0, {0, false, 0, 0}},
      {"open gives the descriptor", K::Open, 7, 0, 0, {0, false, 7, 0}},
      {"failure", K::Read, -ENOENT, 3, 10, {3, false, 0, ENOENT}},
      {"unlink", K::Unlink, 0, 0, 0, {0, false, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompletionStep got = completion_step(c.kind, c.res, c.progress, c.length);
    EXPECT_EQ(got.progress, c.want.progress);
    EXPECT_EQ(got.more, c.want.more);
    EXPECT_EQ(got.result, c.want.result);
    EXPECT_EQ(got.error, c.want.error);
  }
}

TEST_F(UringDriverTest, AnOpenCompletingAfterItsWaiterLeftIsClosed) {
  const fs::path file = dir_.path() / "f";
  write_text(file, "x");
  auto open_fds = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code rl;
      if (fs::read_symlink(e.path(), rl) == file) ++n;
    }
    return n;
  };
  // A deadline that has already passed: the thread wakes every waiter before
  // it pushes the open, since the request reaches it only once its waiter is
  // registered. The open completes before or after its waiter has marked it
  // abandoned; either way no descriptor stays.
  constexpr int kWaiters = 20;
  int left = 0;
  for (int i = 0; i < kWaiters; ++i) {
    auto waited =
        run(run_request(UringRequest::open(AT_FDCWD, file.string(), O_RDONLY, 0, nullptr), 0s));
    if (waited.timed_out()) {
      ++left;
    } else if ((*waited).result >= 0) {
      ::close((*waited).result);
    }
  }
  EXPECT_EQ(left, kWaiters) << "a waiter outlived its deadline";
  EXPECT_TRUE(eventually([&] { return open_fds() == 0; }));
}

TEST_F(UringDriverTest, AForkedChildRebuildsThePoolAndStartsWithEmptyCaches) {
  const fs::path root = dir_.path() / "r";
  fs::create_directories(root);
  auto store = std::make_shared<UringPageStore>(root);
  const PageId page("fork", 0);
  ASSERT_TRUE(run(store->put(page, bytes_of("parent"))).ok());
  ASSERT_EQ(text_of(*run(store->get_page(page, 0, 16))), "parent");
  ASSERT_TRUE(store->page_fd_cached(page));
  const std::string why = in_child([&]() -> std::string {
    if (store->page_fd_cached(page)) return "the parent's page descriptor is cached";
    if (store->dir_table_size() != 0) return "the parent's directories are in the table";
    auto r = run(store->get_page(page, 0, 16));
    if (!r) return "get_page failed: " + r.error().to_string();
    if (text_of(*r) != "parent") return "get_page read \"" + text_of(*r) + "\"";
    auto put = run(store->put(PageId("fork", 1), bytes_of("child")));
    if (!put.ok()) return "put failed: " + put.error().to_string();
    return "";
  });
  EXPECT_EQ(why, "");
  EXPECT_EQ(slurp(page_path(root, PageId("fork", 1))), "child");
  EXPECT_TRUE(store->page_fd_cached(page)) << "the parent keeps its caches";
}

// Ring makers for the test below: each thread is refused for want of memory
// twice before it gets its ring, or refused outright.
std::atomic<int> g_most_ring_attempts{0};

int note_ring_attempt() {
  thread_local int attempts = 0;
  ++attempts;
  int most = g_most_ring_attempts.load();
  while (most < attempts && !g_most_ring_attempts.compare_exchange_weak(most, attempts)) {
  }
  return attempts;
}
int ring_short_of_memory_twice(unsigned entries, io_uring* ring) {
  if (note_ring_attempt() <= 2) return -ENOMEM;
  return ::io_uring_queue_init(entries, ring, 0);
}
int ring_refused(unsigned, io_uring*) {
  note_ring_attempt();
  return -EPERM;
}
std::atomic<bool> g_memory_short{true};
int ring_while_memory_short(unsigned entries, io_uring* ring) {
  if (g_memory_short.load()) return -ENOMEM;
  return ::io_uring_queue_init(entries, ring, 0);
}

TEST_F(UringDriverTest, AThreadShortOfMemoryForItsRingTriesAgainAndARefusalEndsIt) {
  const fs::path file = dir_.path() / "f";
  write_text(file, "bytes");
  struct Case {
    const char* name;
    RingInit init;
    std::string want;  // what every read gives
    int want_attempts;
    const char* ring_error;  // `error` of each thread's ERROR event; nullptr: no event
  };
  const Case cases[] = {
      {"short of memory", ring_short_of_memory_twice, "bytes", 3, nullptr},
      {"refused", ring_refused, "io_uring thread died", 1, "Operation not permitted (os error 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A child builds its own pool, with every thread making its ring anew.
    const std::string why = in_child([&]() -> std::string {
      set_ring_init_for_testing(c.init);
      log::CaptureScope capture;
      auto fd = std::make_shared<SharedFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      // One read per thread: the pool hands them out round-robin.
      const std::size_t threads = UringThreadPool::instance().thread_count();
      for (std::size_t i = 0; i < threads; ++i) {
        auto t = run(run_request(UringRequest::read(fd->get(), 0, 16, fd)));
        if (t.timed_out()) return "a read timed out";
        const std::string got = (*t).result >= 0 ? text_of((*t).buffer) : (*t).error_text;
        if (got != c.want) return "read " + std::to_string(i) + " gave: " + got;
      }
      const int most = g_most_ring_attempts.load();
      if (most != c.want_attempts) {
        return "a thread tried " + std::to_string(most) + " times to make its ring";
      }
      // A thread logs its refusal before it stops taking requests, so every
      // event is in by the time each read above has failed.
      auto errors = capture.find(log::Level::kError, "failed to create io_uring; thread exiting");
      if (errors.size() != (c.ring_error ? threads : 0)) {
        return std::to_string(errors.size()) + " ring ERROR events for " + std::to_string(threads) +
               " threads";
      }
      std::set<std::string> ids;
      for (const auto& e : errors) {
        if (e.target != kDriverLogTarget) return "ERROR under target " + e.target;
        if (e.field("error") != c.ring_error) return "ERROR event line: " + e.line;
        ids.insert(e.field("thread_id").value_or(""));
      }
      for (std::size_t i = 0; i < errors.size(); ++i) {
        if (!ids.contains(std::to_string(i)))
          return "no ERROR event for thread " + std::to_string(i);
      }
      return "";
    });
    EXPECT_EQ(why, "");
  }
}

TEST_F(UringDriverTest, AWaiterIsWokenAtItsDeadlineWhileItsThreadWaitsForMemory) {
  const fs::path file = dir_.path() / "f";
  write_text(file, "bytes");
  const std::string why = in_child([&]() -> std::string {
    set_ring_init_for_testing(ring_while_memory_short);
    auto fd = std::make_shared<SharedFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto early = run(run_request(UringRequest::read(fd->get(), 0, 16, fd), 50ms));
    if (!early.timed_out()) return "the first read did not time out: " + describe(early);
    g_memory_short = false;
    auto later = run(run_request(UringRequest::read(fd->get(), 0, 16, fd)));
    if (later.timed_out() || text_of((*later).buffer) != "bytes") {
      return "the read once memory was back: " + describe(later);
    }
    return "";
  });
  EXPECT_EQ(why, "");
}

// What the ring threads hold back, as each one's ring maker sees it: 0 none
// seen yet, 1 every asynchronous signal held and the faults open, 2 not so.
std::atomic<int> g_ring_signals{0};
int ring_noting_held_signals(unsigned entries, io_uring* ring) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  bool as_wanted = true;
  for (int s : {SIGPROF, SIGALRM, SIGVTALRM, SIGUSR1, SIGINT, SIGTERM, SIGCHLD, SIGRTMIN}) {
    as_wanted = as_wanted && ::sigismember(&mask, s) == 1;
  }
  for (int s : {SIGSEGV, SIGBUS, SIGFPE}) as_wanted = as_wanted && ::sigismember(&mask, s) == 0;
  if (!as_wanted) {
    g_ring_signals = 2;
  } else {
    int unseen = 0;
    g_ring_signals.compare_exchange_strong(unseen, 1);
  }
  return ::io_uring_queue_init(entries, ring, 0);
}

// A process-directed signal goes to any thread that does not hold it back.
// On a ring thread, a pending one makes the kernel give up starting the
// ring's worker threads and cancel the requests waiting for them (a busy
// process under a 100 us timer failed its first page writes and reads with
// "uring open tmp"), so every ring thread holds back the asynchronous
// signals; faults stay open.
TEST_F(UringDriverTest, RingThreadsHoldBackAsynchronousSignals) {
  const fs::path file = dir_.path() / "f";
  write_text(file, "bytes");
  const std::string why = in_child([&]() -> std::string {
    set_ring_init_for_testing(ring_noting_held_signals);
    auto fd = std::make_shared<SharedFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // One read per thread: the pool hands them out round-robin.
    const std::size_t threads = UringThreadPool::instance().thread_count();
    for (std::size_t i = 0; i < threads; ++i) {
      auto t = run(run_request(UringRequest::read(fd->get(), 0, 16, fd)));
      if (t.timed_out() || text_of((*t).buffer) != "bytes") return "read: " + describe(t);
    }
    if (g_ring_signals.load() != 1) {
      return g_ring_signals.load() == 0 ? "no ring was made"
                                        : "a ring thread takes asynchronous signals";
    }
    return "";
  });
  EXPECT_EQ(why, "");
}

TEST(UringPoolSizes, EnvironmentCountsParseStrictly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"8", 8},
      {"+8", 8},
      {"-8", std::nullopt},
      {"8 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_env_count(c.text), c.want);
  }
}

// ---------------------------------------------------------------------------
// The probe and the fallback

class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The probe's wait for its one completion may be cut short by a signal
// (the interpreter's own timers and children send them): the answer must
// still be the kernel's, given once per process, and no probe file may be
// left behind; the thread's signals must be its own again afterwards. A
// timer signals the probing thread all the time here.
TEST(UringProbe, ASignalDuringTheWaitChangesNeitherTheAnswerNorTheFilesLeft) {
  SKIP_WITHOUT_URING();
  TempDir dir;
  const std::string why = in_child([&]() -> std::string {
    ScopedTmpdir tmp(dir.path().string());
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0;  // no restart: interrupted calls return EINTR
    ::sigaction(SIGUSR1, &sa, nullptr);
    // A timer of its own: the child's alarm stays as the guard against a hang.
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    timer_t timer{};
    if (::timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return "timer_create failed";
    const itimerspec every{{0, 50'000}, {0, 50'000}};
    ::timer_settime(timer, 0, &every, nullptr);
    int refused = 0;
    log::CaptureScope capture;
    for (int i = 0; i < 300; ++i) refused += !probe_uring();
    ::timer_delete(timer);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (::sigismember(&mask, SIGUSR1)) return "the probe left SIGUSR1 held back";
    std::string warns;
    for (const auto& e : capture.events()) {
      if (e.level != log::Level::kWarn) continue;
      warns += "; " + e.message + ": " + e.field("error").value_or("");
    }
    if (refused != 0) return std::to_string(refused) + " of 300 probes answered no" + warns;
    return "";
  });
  EXPECT_EQ(why, "");
  EXPECT_TRUE(eventually([&] { return tree(dir.path()).empty(); }))
      << tree(dir.path()).size() << " probe files left";
}

TEST(UringProbe, CreatesItsFileInTmpdirAndRemovesIt) {
  SKIP_WITHOUT_URING();
  TempDir dir;
  {
    ScopedTmpdir tmp(dir.path().string());
    log::CaptureScope capture;
    EXPECT_TRUE(probe_uring());
    EXPECT_EQ(capture
                  .find(log::Level::kInfo,
                        "io_uring is available on this platform (OPENAT create probe ok)")
                  .size(),
              1u);
  }
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
  {
    ScopedTmpdir tmp((dir.path() / "missing").string());
    log::CaptureScope capture;
    EXPECT_FALSE(probe_uring());
    auto warns = capture.find(log::Level::kWarn,
                              "io_uring OPENAT(create) probe failed (EPERM is common on GHA); "
                              "falling back to the blocking thread pool");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].field("error"), "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(uring_available()) << "the first answer is kept";
}

KorvaneConfig cache_config(const fs::path& dir, bool uring) {
  KorvaneConfig c;
  c.cache_enabled = true;
  c.cache_uring_enabled = uring;
  c.cache_page_size = 16;
  c.cache_size = 1 << 20;
  c.cache_dirs = {dir.string()};
  return c;
}

// Makes io_uring_setup fail with EPERM in this process from now on, as a
// container that forbids io_uring does.
bool forbid_io_uring() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(UringFallback, WhereIoUringIsRefusedTheProbeSaysNoAndTheCacheUsesLocalStores) {
  TempDir dir;
  const std::string why = in_child([&]() -> std::string {
    if (!forbid_io_uring()) return "the seccomp filter could not be installed";
    // The child inherits the parent's kept answer, so it asks the probe itself.
    log::CaptureScope capture;
    CacheOpenOptions options;
    options.uring = uring_hooks();
    options.uring.available = [] { return probe_uring(); };
    auto m = run(LocalCacheManager::open(cache_config(dir.path() / "c", true), options));
    if (!m) return "the cache did not open: " + m.error().to_string();
    if (!dynamic_cast<LocalPageStore*>((*m)->store(0).get())) return "the store is not local";
    for (const char* warn :
         {"io_uring not available; falling back to the blocking thread pool",
          "io_uring requested but unavailable; falling back to the blocking thread pool"}) {
      if (capture.find(log::Level::kWarn, warn).size() != 1) {
        return std::string("not logged once: ") + warn;
      }
    }
    auto refused = capture.find(log::Level::kWarn,
                                "io_uring not available; falling back to the blocking "
                                "thread pool");
    if (refused[0].field("error") != "Operation not permitted (os error 1)") {
      return "the refusal's line: " + refused[0].line;
    }
    return "";
  });
  EXPECT_EQ(why, "");
}

TEST(UringFallback, OpeningPicksTheUringStoreOrFallsBackToTheLocalOne) {
  TempDir dir;
  const fs::path d = dir.path() / "cache";
  {
    // io_uring refused: WARN and a local store.
    CacheOpenOptions options;
    options.uring = uring_hooks();
    options.uring.available = [] { return false; };
    log::CaptureScope capture;
    auto m = run(LocalCacheManager::open(cache_config(d, true), options));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_NE(dynamic_cast<LocalPageStore*>((*m)->store(0).get()), nullptr);
    EXPECT_EQ(capture
                  .find(log::Level::kWarn,
                        "io_uring requested but unavailable; falling back to the blocking thread "
                        "pool")
                  .size(),
              1u);
  }
  if (!uring_available()) GTEST_SKIP() << uring_unavailable();
  {
    CacheOpenOptions options;
    options.uring = uring_hooks();
    auto m = run(LocalCacheManager::open(cache_config(d, true), options));
    ASSERT_TRUE(m.ok()) << m.error();
    auto* store = dynamic_cast<UringPageStore*>((*m)->store(0).get());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->root(), d / "16");
    // Pages go through it end to end.
    ASSERT_TRUE(run(store->put(PageId("p", 0), bytes_of("page"))).ok());
    EXPECT_EQ(text_of(*run(store->get_page(PageId("p", 0), 0, 16))), "page");
  }
}

}  // namespace
}  // namespace korvane::cache::testing
