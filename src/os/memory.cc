#include "os/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace korvane::os {
namespace {

std::atomic<bool> advice_enabled{true};

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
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

}  // namespace korvane::os
