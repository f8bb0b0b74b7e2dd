#include "os/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>

namespace korvane::os {
namespace {

std::atomic<bool> advice_enabled{true};

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// `length` bytes of fresh anonymous memory starting on a huge-page boundary,
// or null. Linux places lengths of whole huge pages on such a boundary by
// itself; elsewhere a larger mapping is trimmed to one.
std::byte* map_aligned(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(p) % kHugePageSize == 0) return static_cast<std::byte*>(p);
  ::munmap(p, length);
  const std::size_t wide = length + kHugePageSize;
  p = ::mmap(nullptr, wide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = round_up(begin, kHugePageSize);
  if (aligned > begin) ::munmap(p, aligned - begin);
  const std::uintptr_t end = begin + wide;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  return reinterpret_cast<std::byte*>(aligned);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) noexcept {
  if (size < kHugePageAdviceMin || !advice_enabled.load(std::memory_order_relaxed)) return;
  // madvise takes whole pages; a heap buffer rarely starts on a page
  // boundary, so only the pages lying wholly inside it are advised.
  const std::uintptr_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void set_huge_page_advice(bool enabled) noexcept {
  advice_enabled.store(enabled, std::memory_order_relaxed);
}

bool huge_page_advice() noexcept { return advice_enabled.load(std::memory_order_relaxed); }

std::shared_ptr<std::byte[]> allocate_fresh_buffer(std::size_t size) {
  if (size == 0) return nullptr;
  if (size < kHugePageAdviceMin || !huge_page_advice()) {
    try {
      return std::make_unique_for_overwrite<std::byte[]>(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
  // Whole huge pages up to the end, unless that adds more than a sixteenth:
  // then the part past the last whole huge page faults in small pages.
  std::size_t length = round_up(size, kHugePageSize);
  if (length - size > size / 16) length = round_up(size, page_size());
  std::byte* data = map_aligned(length);
  if (data == nullptr) return nullptr;
  (void)::madvise(data, length, MADV_HUGEPAGE);
  try {
    return std::shared_ptr<std::byte[]>(data, [length](std::byte* p) { ::munmap(p, length); });
  } catch (const std::bad_alloc&) {
    ::munmap(data, length);
    return nullptr;
  }
}

}  // namespace korvane::os
