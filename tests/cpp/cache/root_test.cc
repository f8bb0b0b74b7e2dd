// The store root: opened once on first use, and locked by one owner at a
// time, whether the other owner is in this process or another.

#include "cache/store/root.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "cache_testing.h"

namespace korvane::cache::testing {
namespace {

bool held_by_another(const Result<RootLock>& r) {
  return !r.ok() && r.error().source() && r.error().source()->code.value() == EWOULDBLOCK;
}

TEST(StoreRootTest, OneOwnerAtATime) {
  TempDir tmp;
  const fs::path root = tmp.path() / "1024";
  fs::create_directories(root);

  auto first = lock_store_root(root);
  ASSERT_TRUE(first.ok()) << first.error();
  // The same process, another open: refused too (the lock belongs to the
  // open file description, not to the process).
  auto again = lock_store_root(root);
  EXPECT_TRUE(held_by_another(again)) << (again.ok() ? "locked twice" : again.error().to_string());
  EXPECT_EQ(again.ok() ? "" : again.error().to_string(),
            "internal error: lock cache dir " + root.string());

  // Another process: refused while this one holds it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    ::_exit(held_by_another(lock_store_root(root)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";

  first->close_now();
  EXPECT_TRUE(lock_store_root(root).ok()) << "released with its descriptor";

  // Not a directory of its own: refused.
  fs::create_directory_symlink(root, tmp.path() / "link");
  for (const fs::path& p : {tmp.path() / "link", tmp.path() / "missing"}) {
    SCOPED_TRACE(p.string());
    auto r = lock_store_root(p);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(held_by_another(r));
  }
}

TEST(StoreRootTest, OpensOnFirstUseAndCreatesOnlyWhenAsked) {
  TempDir tmp;
  const StoreRoot root(tmp.path() / "a" / "1024");
  EXPECT_EQ(root.opened(), -1);
  EXPECT_EQ(root.open(false), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(root.path()));
  const int fd = root.open(true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mode_of(root.path()), 0700u);
  EXPECT_EQ(root.opened(), fd);
  EXPECT_EQ(root.open(false), fd);  // once
}

}  // namespace
}  // namespace korvane::cache::testing
