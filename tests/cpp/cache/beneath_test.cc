// Opening below a store root without following links: openat2 and the
// component walk that stands in for it refuse the same paths.

#include "cache/store/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cache_testing.h"
#include "os/fd.h"

namespace korvane::cache::testing {
namespace {

using Opener = int (*)(int, std::string_view, int, mode_t);

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree outside has the same f/0 shape as the one inside, so each link leads to a file that
    // exists. An opener that followed one would succeed, and a refusal cannot be mistaken for a
    // missing file.
    write_text(base() / "b" / "f" / "0", "page");
    write_text(outside() / "f" / "0", "outside");
    fs::create_directory_symlink(outside(), base() / "lb");
    fs::create_directory_symlink(outside() / "f", base() / "b" / "lf");
    fs::create_symlink(outside() / "f" / "0", base() / "b" / "f" / "l0");
    // Stands for the store root in each call. It is declared after tmp_, so it is closed before
    // the directory is removed.
    root_ = os::Fd(::open(base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_);
  }
  fs::path base() const { return tmp_.path() / "root"; }
  fs::path outside() const { return tmp_.path() / "outside"; }

  TempDir tmp_;
  os::Fd root_;
};

TEST_F(BeneathTest, OpensOnlyWhatLiesBeneathWithoutLinks) {
  struct Case {
    const char* rel;
    // Some cases allow two values, because the two openers may report the same refusal with a
    // different errno.
    std::vector<int> errnos;  // empty: opens; else one of these
  };
  const Case cases[] = {
      {"b/f/0", {}},
      {"b/f", {}},
      {"lb/f/0", {ELOOP, ENOTDIR}},  // a linked bucket
      {"b/lf/0", {ELOOP, ENOTDIR}},  // a linked file directory
      {"b/f/l0", {ELOOP}},           // a linked page
      {"b/f/missing", {ENOENT}},
      {"b/f/0/x", {ENOTDIR}},
      {"../outside/f/0", {EXDEV, EINVAL}},
  };
  const std::pair<const char*, Opener> openers[] = {{"openat2", &open_beneath},
                                                    {"walk", &open_beneath_by_walk}};
  for (const auto& [name, opener] : openers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.rel);
      errno = 0;
      os::Fd fd(opener(root_.get(), c.rel, O_RDONLY, 0));
      if (c.errnos.empty()) {
        EXPECT_TRUE(fd) << std::strerror(errno);
        continue;
      }
      // Saved at once, since the assertions that follow may make calls that change errno.
      const int err = errno;
      EXPECT_FALSE(fd);
      EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), err), c.errnos.end())
          << std::strerror(err);
    }
  }
}

TEST_F(BeneathTest, MakesMissingDirectoriesButNeverThroughALink) {
  // Both missing levels must be created, each with the mode passed in, and the result is an open
  // descriptor.
  os::Fd made(open_dirs_beneath(root_.get(), "n1/n2", 0700));
  ASSERT_TRUE(made) << std::strerror(errno);
  EXPECT_EQ(mode_of(base() / "n1"), 0700u);
  EXPECT_EQ(mode_of(base() / "n1" / "n2"), 0700u);
  EXPECT_TRUE(os::Fd(open_dirs_beneath(root_.get(), "b/f", 0700)));  // exists already

  // A failed call could still have created a directory through the link before it gave up.
  // Comparing the outside tree before and after catches that, which the return value alone would
  // not.
  const auto before = tree(outside());
  for (const char* rel : {"lb/new", "b/lf/new", "b/f/0/new"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(os::Fd(open_dirs_beneath(root_.get(), rel, 0700)));
  }
  EXPECT_EQ(tree(outside()), before);
}

}  // namespace
}  // namespace korvane::cache::testing
