#pragma once
// One conformance suite for every PageStore. A store kind joins with a
// factory type and one line:
//
//   struct MyStoreFactory {
//     static std::shared_ptr<PageStore> make(const std::filesystem::path& root);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, PageStoreConformance, MyStoreFactory);
//
// A factory may also have `static std::string unavailable();`: a non-empty
// answer skips the suite with that text (a store the machine cannot run).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cache/manager.h"
#include "cache/store/file_ops.h"
#include "cache/store/layout.h"
#include "cache/store/local.h"
#include "cache/store/page_store.h"
#include "cache_testing.h"
#include "os/fd.h"
#include "rt/task.h"

namespace korvane::cache::testing {

using korvane::testing::get_within;

template <class Factory>
class PageStoreConformance : public ::testing::Test {
 protected:
  // The root exists, as the cache opening leaves it.
  PageStoreConformance() : root_(made_dir(dir_.path() / "1024")), store_(Factory::make(root_)) {}

  static fs::path made_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }

  void SetUp() override {
    if constexpr (requires { Factory::unavailable(); }) {
      if (const std::string why = Factory::unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
  }

  Result<void> put(const PageId& p, std::string_view data) {
    return run(store_->put(p, bytes_of(data)));
  }
  std::string get_page(const PageId& p, std::uint64_t off, std::uint64_t len) {
    auto r = run(store_->get_page(p, off, len));
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? text_of(*r) : "<error>";
  }
  // get(), checked against read_into() into memory the read keeps alive:
  // both place the same bytes and count the same.
  std::uint64_t get(const PageId& p, std::uint64_t off, std::string& buf) {
    auto kept = std::make_shared<std::string>(buf);
    auto into = run(store_->read_into(
        p, off, std::as_writable_bytes(std::span(kept->data(), kept->size())), kept));
    auto r = run(store_->get(p, off, std::as_writable_bytes(std::span(buf.data(), buf.size()))));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(into.ok()) << into.error();
    if (r && into) {
      EXPECT_EQ(*into, *r);
      EXPECT_EQ(*kept, buf);
    }
    return r ? *r : 0;
  }

  TempDir dir_;
  fs::path root_;
  std::shared_ptr<PageStore> store_;
};

TYPED_TEST_SUITE_P(PageStoreConformance);

TYPED_TEST_P(PageStoreConformance, ReadsWhatWasWrittenFromAnyOffset) {
  const PageId page("42", 3);
  ASSERT_TRUE(this->put(page, "0123456789").ok());
  struct Case {
    std::uint64_t offset, length;
    std::string want;
  };
  const Case cases[] = {
      {0, 10, "0123456789"}, {4, 3, "456"}, {7, 100, "789"},  // short page: what exists
      {10, 5, ""},           {99, 5, ""},   {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    EXPECT_EQ(this->get_page(page, c.offset, c.length), c.want);
    std::string buf(c.length, '#');
    EXPECT_EQ(this->get(page, c.offset, buf), c.want.size());
    EXPECT_EQ(buf.substr(0, c.want.size()), c.want);
    EXPECT_EQ(buf.substr(c.want.size()), std::string(c.length - c.want.size(), '#'));
  }
  // Never written: 0 and empty, not a failure.
  std::string buf(4, '#');
  EXPECT_EQ(this->get(PageId("42", 4), 0, buf), 0u);
  EXPECT_EQ(this->get_page(PageId("nope", 0), 0, 4), "");
}

// Offsets past any page, up to the largest the interface can carry, read as
// the end of the page: nothing, and no failure.
TYPED_TEST_P(PageStoreConformance, OffsetsFarPastThePageReadNothing) {
  const PageId page("far", 0);
  ASSERT_TRUE(this->put(page, "0123456789").ok());
  for (std::uint64_t offset : {std::uint64_t{1} << 62, std::uint64_t{1} << 63,
                               std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(::testing::Message() << "offset " << offset);
    EXPECT_EQ(this->get_page(page, offset, 4), "");
    std::string buf(4, '#');
    EXPECT_EQ(this->get(page, offset, buf), 0u);
    EXPECT_EQ(buf, "####");
  }
}

TYPED_TEST_P(PageStoreConformance, KeepsTheSharedLayoutPrivately) {
  ASSERT_TRUE(this->put(PageId("7", 0), "a").ok());
  ASSERT_TRUE(this->put(PageId("7", 12), "bc").ok());
  ASSERT_TRUE(run(this->store_->write_identity("7", {12, -34})).ok());
  const fs::path file_dir = this->root_ / std::to_string(bucket_of("7")) / "7";
  EXPECT_EQ(tree(file_dir.parent_path()),
            (std::vector<std::string>{"7", "7/.identity", "7/0", "7/12"}));
  EXPECT_EQ(slurp(file_dir / "0"), "a");
  EXPECT_EQ(slurp(file_dir / "12"), "bc");
  EXPECT_EQ(slurp(file_dir / ".identity"), "12,-34");
  EXPECT_EQ(mode_of(file_dir / "12"), 0600u);
  EXPECT_EQ(mode_of(file_dir / ".identity"), 0600u);
  EXPECT_EQ(mode_of(file_dir), 0700u);
  EXPECT_EQ(mode_of(file_dir.parent_path()), 0700u);
  EXPECT_EQ(this->store_->root(), this->root_);
}

TYPED_TEST_P(PageStoreConformance, PutReplacesAndDeleteRemoves) {
  const PageId page("f", 1);
  ASSERT_TRUE(this->put(page, "first version").ok());
  ASSERT_TRUE(this->put(page, "second").ok());
  EXPECT_EQ(this->get_page(page, 0, 64), "second");
  ASSERT_TRUE(run(this->store_->delete_page(page)).ok());
  EXPECT_EQ(this->get_page(page, 0, 64), "");
  // Missing files: deleting succeeds.
  EXPECT_TRUE(run(this->store_->delete_page(page)).ok());
  EXPECT_TRUE(run(this->store_->delete_identity("f")).ok());
  EXPECT_TRUE(run(this->store_->delete_identity("never")).ok());
  // No temporary file is left behind.
  for (const auto& p : tree(this->root_)) EXPECT_FALSE(is_temp_name(p)) << p;
}

TYPED_TEST_P(PageStoreConformance, IdentitiesRoundTripAndBadOnesReadAsNone) {
  const FileIdentity extremes[] = {{-1, INT64_MAX}, {INT64_MIN, 0}, {12, -34}};
  for (const auto& id : extremes) {
    ASSERT_TRUE(run(this->store_->write_identity("id", id)).ok());
    EXPECT_EQ(run(this->store_->read_identity("id")), id);
  }
  EXPECT_EQ(slurp(identity_path(this->root_, "id")), "12,-34");
  EXPECT_EQ(run(this->store_->read_identity("missing")), std::nullopt);
  // Written by hand: padded text reads, garbage does not.
  write_text(identity_path(this->root_, "pad"), " +5 ,\t-6\n");
  EXPECT_EQ(run(this->store_->read_identity("pad")), (FileIdentity{5, -6}));
  write_text(identity_path(this->root_, "bad"), "5,6,7");
  EXPECT_EQ(run(this->store_->read_identity("bad")), std::nullopt);
  // A pipe under the name has none, and no writer will ever come: reading
  // it must not wait.
  fs::create_directories(file_dir_path(this->root_, "pipe"));
  ASSERT_EQ(::mkfifo(identity_path(this->root_, "pipe").c_str(), 0600), 0);
  EXPECT_EQ(run(this->store_->read_identity("pipe")), std::nullopt);
  ASSERT_TRUE(run(this->store_->delete_identity("pad")).ok());
  EXPECT_FALSE(fs::exists(identity_path(this->root_, "pad")));
}

TYPED_TEST_P(PageStoreConformance, AFailedRenameLeavesNoTemporaryFile) {
  const PageId page("r", 0);
  // A non-empty directory where the page file belongs: the rename must fail.
  write_text(page_path(this->root_, page) / "x", "in the way");
  auto r = this->put(page, "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Internal);
  EXPECT_EQ(r.error().to_string(), "internal error: rename temp page file");
  for (const auto& p : tree(this->root_)) EXPECT_FALSE(is_temp_name(p)) << p;
  // An identity beside it still works.
  EXPECT_TRUE(run(this->store_->write_identity("r", {1, 2})).ok());
}

TYPED_TEST_P(PageStoreConformance, FileIdsThatAreNotOneNameAreNeverStored) {
  write_text(this->dir_.path() / "outside" / "0", "precious");
  for (std::string_view id : {"..", "../outside", ".", ""}) {
    SCOPED_TRACE(std::string(id));
    EXPECT_FALSE(this->put(PageId(id, 0), "x").ok());
    EXPECT_FALSE(run(this->store_->write_identity(id, {1, 1})).ok());
    EXPECT_EQ(this->get_page(PageId(id, 0), 0, 8), "");
    EXPECT_EQ(run(this->store_->read_identity(id)), std::nullopt);
    EXPECT_TRUE(run(this->store_->delete_page(PageId(id, 0))).ok());
  }
  EXPECT_EQ(slurp(this->dir_.path() / "outside" / "0"), "precious");
  for (const auto& p : tree(this->dir_.path())) {
    EXPECT_TRUE(p.starts_with("outside") || p.starts_with("1024")) << p;
  }
}

// Concurrent writers of one page each write their own temporary file and the
// last rename wins; concurrent readers see one whole version or nothing.
TYPED_TEST_P(PageStoreConformance, ConcurrentWritersLeaveOneWholeVersion) {
  const PageId page("c", 0);
  std::vector<std::string> versions;
  for (char c = 'a'; c < 'a' + 8; ++c) versions.emplace_back(4096, c);
  run([](std::shared_ptr<PageStore> store, const PageId& page,
         const std::vector<std::string>& versions) -> boost::asio::awaitable<void> {
    std::vector<rt::Task<void>> tasks;
    for (const auto& v : versions) {
      tasks.push_back(rt::spawn([](std::shared_ptr<PageStore> s, PageId p,
                                   std::string v) -> boost::asio::awaitable<void> {
        Bytes data = bytes_of(v);
        auto put = co_await s->put(p, std::move(data));
        EXPECT_TRUE(put.ok());
      }(store, page, v)));
      tasks.push_back(
          rt::spawn([](std::shared_ptr<PageStore> s, PageId p,
                       const std::vector<std::string>* all) -> boost::asio::awaitable<void> {
            auto got = co_await s->get_page(p, 0, 8192);
            EXPECT_TRUE(got.ok());
            const std::string text = got.ok() ? text_of(*got) : "";
            EXPECT_TRUE(text.empty() || std::find(all->begin(), all->end(), text) != all->end());
          }(store, page, &versions)));
    }
    for (auto& t : tasks) co_await t.join();
  }(this->store_, page, versions));
  const std::string last = this->get_page(page, 0, 8192);
  EXPECT_NE(std::find(versions.begin(), versions.end(), last), versions.end());
  EXPECT_EQ(tree(file_dir_path(this->root_, "c")).size(), 1u);  // no temporary file left
}

// Every store keeps the same files: what the local store wrote, this one
// reads, and the other way round.
TYPED_TEST_P(PageStoreConformance, SharesItsFilesWithTheLocalStore) {
  LocalPageStore local(this->root_);
  ASSERT_TRUE(run(local.put(PageId("x", 1), bytes_of("by local"))).ok());
  ASSERT_TRUE(run(local.write_identity("x", {3, -4})).ok());
  EXPECT_EQ(this->get_page(PageId("x", 1), 3, 100), "local");
  EXPECT_EQ(run(this->store_->read_identity("x")), (FileIdentity{3, -4}));
  ASSERT_TRUE(this->put(PageId("y", 2), "by this store").ok());
  ASSERT_TRUE(run(this->store_->write_identity("y", {5, 6})).ok());
  auto got = run(local.get_page(PageId("y", 2), 0, 100));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text_of(*got), "by this store");
  EXPECT_EQ(run(local.read_identity("y")), (FileIdentity{5, 6}));
}

// What a crash can leave: a rename that reached the disk before the data it
// names. The test's file sync records the files made durable while still
// under their temporary name; the "crash" then zeroes every file below the
// root that was not, as a disk would leave it. A fresh store must serve the
// written bytes or nothing, never the zeros.
class CrashingDisk {
 public:
  CrashingDisk() {
    std::lock_guard lock(mu());
    durable().clear();
    set_file_data_sync_for_testing(&CrashingDisk::sync);
  }
  ~CrashingDisk() { set_file_data_sync_for_testing(nullptr); }

  // Zeroes (in place, same size) every regular file below `root` that was
  // not made durable before it got its name; returns how many.
  static int crash(const fs::path& root) {
    int zeroed = 0;
    std::lock_guard lock(mu());
    for (const auto& rel : tree(root)) {
      const fs::path p = root / rel;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (durable().count(st.st_ino)) continue;
      std::ofstream(p, std::ios::binary | std::ios::trunc)
          << std::string(static_cast<std::size_t>(st.st_size), '\0');
      ++zeroed;
    }
    return zeroed;
  }

 private:
  static int sync(int fd) {
    // Still under its temporary name: synced before it was published.
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    struct stat st {};
    if (n > 0 && ::fstat(fd, &st) == 0 && is_temp_name(std::string_view(link, n))) {
      std::lock_guard lock(mu());
      durable().insert(st.st_ino);
    }
    return ::fdatasync(fd);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<ino_t>& durable() {
    static std::set<ino_t> s;
    return s;
  }
};

TYPED_TEST_P(PageStoreConformance, APublishedFileSurvivesACrashWhole) {
  CrashingDisk disk;
  struct Case {
    PageId page;
    std::string data;
  };
  const Case cases[] = {
      {PageId("crash", 0), std::string(4096, 'a')},
      {PageId("crash", 1), "short"},
      {PageId("other", 7), std::string(100000, 'z')},
  };
  for (const Case& c : cases) ASSERT_TRUE(this->put(c.page, "an older version").ok());
  for (const Case& c : cases) ASSERT_TRUE(this->put(c.page, c.data).ok());
  ASSERT_TRUE(run(this->store_->write_identity("crash", {12, -34})).ok());

  EXPECT_EQ(CrashingDisk::crash(this->root_), 0) << "a file was published before it was durable";
  auto after = TypeParam::make(this->root_);  // the next process
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.page.file() << "/" << c.page.page_index);
    auto got = run(after->get_page(c.page, 0, c.data.size() + 1));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(text_of(*got) == c.data) << "served " << got->size() << " other bytes";
  }
  EXPECT_EQ(run(after->read_identity("crash")), (FileIdentity{12, -34}));
}

// A flush that fails the first `failures` times with `error` (then flushes).
class FailingFlush {
 public:
  FailingFlush(int failures, int error) {
    left() = failures;
    err() = error;
    set_file_data_sync_for_testing(&FailingFlush::sync);
  }
  ~FailingFlush() { set_file_data_sync_for_testing(nullptr); }

 private:
  static int sync(int fd) {
    if (left().fetch_sub(1) > 0) {
      errno = err();
      return -1;
    }
    return ::fdatasync(fd);
  }
  static std::atomic<int>& left() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& err() {
    static std::atomic<int> e{0};
    return e;
  }
};

// A flush cut short by a signal is made again: the write goes through. A
// real failure, or a flush interrupted without end, fails the write and
// leaves the old file and no temporary one.
TYPED_TEST_P(PageStoreConformance, AnInterruptedFlushIsMadeAgain) {
  struct Case {
    const char* name;
    int failures, error;
    bool written;
  };
  const Case cases[] = {
      {"interrupted once", 1, EINTR, true},
      {"interrupted a few times", 5, EINTR, true},
      {"interrupted without end", std::numeric_limits<int>::max(), EINTR, false},
      {"an I/O error", 1, EIO, false},
  };
  const PageId page("flush", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(this->put(page, "old").ok());
    ASSERT_TRUE(run(this->store_->write_identity("flush", {1, 1})).ok());
    Result<void> put = Result<void>{};
    Result<void> identity = Result<void>{};
    {
      FailingFlush flush(c.failures, c.error);
      put = this->put(page, "new");
    }
    {
      FailingFlush flush(c.failures, c.error);
      identity = run(this->store_->write_identity("flush", {2, 2}));
    }
    EXPECT_EQ(put.ok(), c.written);
    EXPECT_EQ(identity.ok(), c.written);
    if (!put.ok()) {
      EXPECT_EQ(put.error().to_string(), "internal error: sync temp page file");
    }
    if (!identity.ok()) {
      EXPECT_EQ(identity.error().to_string(), "internal error: sync temp identity file");
    }
    EXPECT_EQ(this->get_page(page, 0, 8), c.written ? "new" : "old");
    EXPECT_EQ(run(this->store_->read_identity("flush")),
              (c.written ? FileIdentity{2, 2} : FileIdentity{1, 1}));
    for (const auto& p : tree(this->root_)) EXPECT_FALSE(is_temp_name(p)) << p;
  }
}

// A link planted where a bucket or a file directory belongs is never
// followed: puts and reads are refused (or miss) and nothing outside the
// root is read, written or removed. Restore takes the links away, after
// which the same pages are stored beneath the root.
TYPED_TEST_P(PageStoreConformance, NeverWorksThroughALinkBelowTheRoot) {
  const fs::path outside = this->dir_.path() / "outside";
  struct Case {
    std::string file_id;
    fs::path link;    // planted in place of a directory of the file
    fs::path target;  // where the link leads
  };
  const std::string a = "linked-bucket", b = "linked-dir";
  ASSERT_NE(bucket_of(a), bucket_of(b));
  const Case cases[] = {
      {a, this->root_ / std::to_string(bucket_of(a)), outside / "bucket"},
      {b, file_dir_path(this->root_, b), outside / "filedir"},
  };
  for (const Case& c : cases) {
    // The target looks like what the link stands for, with a page 0 in it.
    const fs::path victim_dir =
        c.link == file_dir_path(this->root_, c.file_id) ? c.target : c.target / c.file_id;
    write_text(victim_dir / "0", "precious");
    write_text(victim_dir / ".identity", "1,1");
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
  }
  const auto before = tree(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_id);
    const PageId p0(c.file_id, 0), p1(c.file_id, 1);
    EXPECT_FALSE(this->put(p1, "escaped").ok());
    EXPECT_FALSE(run(this->store_->write_identity(c.file_id, {2, 2})).ok());
    auto got = run(this->store_->get_page(p0, 0, 64));
    EXPECT_TRUE(!got.ok() || got->empty()) << "served " << text_of(*got);
    EXPECT_EQ(run(this->store_->read_identity(c.file_id)), std::nullopt);
    (void)run(this->store_->delete_page(p0));
    (void)run(this->store_->delete_identity(c.file_id));
  }
  EXPECT_EQ(tree(outside), before);
  for (const auto& p : tree(outside)) {
    if (p.ends_with("/0")) {
      EXPECT_EQ(slurp(outside / p), "precious") << p;
    }
  }

  // Restore reclaims the links (not their targets)...
  CacheSettings settings;
  settings.page_size = 1024;
  settings.dir_capacity = 1 << 20;
  auto manager = LocalCacheManager::create(settings, {this->store_});
  EXPECT_TRUE(run(manager->restore()).ok());
  EXPECT_EQ(tree(outside), before);
  // ...so the same files are cached again, beneath the root.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_id);
    EXPECT_FALSE(fs::is_symlink(c.link));
    ASSERT_TRUE(this->put(PageId(c.file_id, 1), "inside").ok());
    EXPECT_EQ(slurp(page_path(this->root_, PageId(c.file_id, 1))), "inside");
  }
  EXPECT_EQ(tree(outside), before);
}

// Something else removes a directory of the store while it runs (a cleaner
// of old files in /tmp, say): the bucket, a file's directory or the root
// itself. What was in it is gone; what is written afterwards is made again
// below the root, read back, and removed from the disk when deleted.
TYPED_TEST_P(PageStoreConformance, ADirectoryRemovedUnderTheStoreIsMadeAgain) {
  const PageId old_page("gone", 0), new_page("gone", 1);
  const fs::path removed[] = {
      file_dir_path(this->root_, "gone"),
      file_dir_path(this->root_, "gone").parent_path(),
      this->root_,
  };
  for (const fs::path& dir : removed) {
    SCOPED_TRACE(dir.string());
    // Read first, so that whatever a store keeps open is open.
    ASSERT_TRUE(this->put(old_page, "old").ok());
    ASSERT_EQ(this->get_page(old_page, 0, 8), "old");
    fs::remove_all(dir);

    auto put = this->put(new_page, "new");
    ASSERT_TRUE(put.ok()) << put.error();
    EXPECT_EQ(slurp(page_path(this->root_, new_page)), "new");
    EXPECT_EQ(this->get_page(new_page, 0, 8), "new");
    ASSERT_TRUE(run(this->store_->delete_page(new_page)).ok());
    EXPECT_FALSE(fs::exists(page_path(this->root_, new_page))) << "deleted, yet still on disk";
    EXPECT_EQ(this->get_page(new_page, 0, 8), "");
    ASSERT_TRUE(run(this->store_->delete_page(old_page)).ok());
  }

  // A directory someone else may write to, made where the root was: nothing
  // is written into it and nothing planted there is served.
  fs::remove_all(this->root_);
  fs::create_directories(this->root_);
  fs::permissions(this->root_, fs::perms::all);
  write_text(page_path(this->root_, old_page), "planted");
  const auto planted = tree(this->root_);
  EXPECT_FALSE(this->put(new_page, "private").ok());
  auto got = run(this->store_->get_page(old_page, 0, 8));
  EXPECT_TRUE(!got.ok() || got->empty()) << "served " << text_of(*got);
  EXPECT_EQ(tree(this->root_), planted);
}

// Something that is not a file stands under a page's name (a FIFO made by
// hand, say): a read answers at once, as a miss or a failure, and never
// waits for a writer that may never come. A page written over it reads back.
TYPED_TEST_P(PageStoreConformance, SomethingElseUnderAPageNameNeverHoldsARead) {
  const PageId page("not-a-file", 0);
  ASSERT_TRUE(this->put(page, "page").ok());
  const fs::path path = page_path(this->root_, page);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);

  auto read =
      std::async(std::launch::async, [&] { return run(this->store_->get_page(page, 0, 8)); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a read of the FIFO waits for a writer";
    // A writer that comes and goes lets the waiting read end.
    os::Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  auto got = get_within(read);
  EXPECT_TRUE(!got.ok() || got->empty()) << "served " << text_of(*got);

  ASSERT_TRUE(this->put(page, "again").ok());
  EXPECT_EQ(this->get_page(page, 0, 8), "again");
}

REGISTER_TYPED_TEST_SUITE_P(PageStoreConformance, ReadsWhatWasWrittenFromAnyOffset,
                            OffsetsFarPastThePageReadNothing, KeepsTheSharedLayoutPrivately,
                            PutReplacesAndDeleteRemoves, IdentitiesRoundTripAndBadOnesReadAsNone,
                            AFailedRenameLeavesNoTemporaryFile,
                            FileIdsThatAreNotOneNameAreNeverStored,
                            ConcurrentWritersLeaveOneWholeVersion, SharesItsFilesWithTheLocalStore,
                            APublishedFileSurvivesACrashWhole, AnInterruptedFlushIsMadeAgain,
                            NeverWorksThroughALinkBelowTheRoot,
                            ADirectoryRemovedUnderTheStoreIsMadeAgain,
                            SomethingElseUnderAPageNameNeverHoldsARead);

}  // namespace korvane::cache::testing
