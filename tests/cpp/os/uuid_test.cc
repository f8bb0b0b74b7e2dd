// Random UUIDs: the text form byte by byte, the version and variant bits of
// fresh ones, and a forked child that draws its own.

#include "os/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace korvane::os {
namespace {

TEST(UuidTest, TextIsHyphenatedLowerCaseHex) {
  struct Case {
    UuidBytes bytes;
    const char* text;
  };
  // clang-format off
  const Case cases[] = {
      {{}, "00000000-0000-0000-0000-000000000000"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {{0x3f, 0x0c, 0x8e, 0x9a, 0x5b, 0x1d, 0x4c, 0x2e, 0x9f, 0x7a, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab}, "3f0c8e9a-5b1d-4c2e-9f7a-0123456789ab"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uuid_text(c.bytes), c.text);
  }
}

TEST(UuidTest, FreshOnesCarryVersion4AndTheVariantAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const UuidBytes b = new_uuid_v4_bytes();
    SCOPED_TRACE(uuid_text(b));
    EXPECT_EQ(b[6] >> 4, 4) << "version";
    EXPECT_EQ(b[8] >> 6, 2) << "RFC 4122 variant";
    const std::string text = new_uuid_v4();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    EXPECT_TRUE(seen.insert(uuid_text(b)).second) << "repeated " << uuid_text(b);
  }
}

// A forked child must not repeat what its parent draws next: the same
// channel id on two connections, or the same unfinished-file name in one
// cache directory.
TEST(UuidTest, AForkedChildDrawsItsOwn) {
  new_uuid_v4();  // whatever per-thread state there is exists before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);  // a hang must not outlive the test
    const std::string id = new_uuid_v4();
    const bool ok = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  const std::string mine = new_uuid_v4();
  std::string child(36, '\0');
  std::size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(child, mine);
}

}  // namespace
}  // namespace korvane::os
