// Fresh result memory: large buffers are whole huge pages of their own,
// advised before the first touch; small ones and disabled advice stay on the
// heap. Every byte asked for is writable.

#include "os/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvane::os {
namespace {

// The VmFlags line of the mapping that holds `p`, or "" when none does.
std::string vm_flags_at(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr) return "";
  char line[512];
  bool inside = false;
  std::string flags;
  while (flags.empty() && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx ", &begin, &end) == 2) {
      inside = at >= begin && at < end;  // the header line of a mapping
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      flags = line;
    }
  }
  std::fclose(f);
  return flags;
}

bool advised(const void* p) { return vm_flags_at(p).find(" hg") != std::string::npos; }

TEST(FreshBufferTest, LargeBuffersAreAlignedAdvisedMappingsAndSmallOnesHeap) {
  struct Case {
    std::size_t size;
    bool own_mapping;
  };
  const Case cases[] = {
      {1, false},
      {4096, false},
      {kHugePageAdviceMin - 1, false},
      {kHugePageAdviceMin, true},
      {kHugePageAdviceMin + 1, true},
      {(std::size_t{64} << 20) + 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::shared_ptr<std::byte[]> buffer = allocate_fresh_buffer(c.size);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer.get(), 0x5a, c.size);
    EXPECT_EQ(buffer[c.size - 1], std::byte{0x5a});
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.get());
    if (c.own_mapping) {
      EXPECT_EQ(at % kHugePageSize, 0u);
      // The last bytes too: the rounded tail lies in the same advised mapping.
      EXPECT_TRUE(advised(buffer.get()));
      EXPECT_TRUE(advised(buffer.get() + c.size - 1));
    } else {
      EXPECT_FALSE(advised(buffer.get()));
    }
  }
  EXPECT_EQ(allocate_fresh_buffer(0), nullptr);
}

TEST(FreshBufferTest, DisabledAdviceLeavesLargeBuffersOnTheHeap) {
  set_huge_page_advice(false);
  std::shared_ptr<std::byte[]> buffer = allocate_fresh_buffer(std::size_t{8} << 20);
  set_huge_page_advice(true);
  ASSERT_NE(buffer, nullptr);
  std::memset(buffer.get(), 1, std::size_t{8} << 20);
  EXPECT_FALSE(advised(buffer.get()));
}

}  // namespace
}  // namespace korvane::os
