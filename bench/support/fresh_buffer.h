#pragma once
// Fresh result memory as a reader returning new memory gets it: aligned to
// and advised for transparent huge pages before it is filled, so that the
// first touch of 64 MiB costs 32 page faults rather than 16384.

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace korvane::bench {

struct FreeMemory {
  void operator()(std::byte* p) const { std::free(p); }
};
using FreshBuffer = std::unique_ptr<std::byte[], FreeMemory>;

// `size` bytes never touched yet; null when `size` is 0 or memory is short.
inline FreshBuffer fresh_huge_page_buffer(std::size_t size) {
  constexpr std::size_t kHuge = 2u << 20;
  if (size == 0) return nullptr;
  void* p = nullptr;
  if (::posix_memalign(&p, kHuge, size) != 0) return nullptr;
  ::madvise(p, size, MADV_HUGEPAGE);
  return FreshBuffer(static_cast<std::byte*>(p));
}

}  // namespace korvane::bench
