#pragma once

// Advice for large fresh buffers that are about to be filled once.
//
// The first touch of a fresh page costs far more than copying into it on
// these machines (about 10 us per 4 KiB page: ~170 ms for a fresh 64 MiB
// buffer, ~4 ms for the copy itself). Backing the buffer with transparent
// huge pages makes that first touch one fault per 2 MiB instead of 512.
// With the system's huge-page mode "madvise" this advice is what turns them
// on; with "always" it changes nothing and with "never" it is ignored.
//
// The price: a fill that finds no free huge pages waits while the kernel
// reclaims memory for them (100-200 ms measured for 64 MiB, typically the
// first such fill of a process); later fills reuse the freed huge pages and
// take about a third of the plain time (13 ms against 35 ms for 64 MiB).

#include <cstddef>
#include <memory>

namespace korvane::os {

// The unit of a transparent huge page on the machines this runs on.
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Buffers smaller than this are left alone: they span too few huge pages
// to gain anything, and splitting their mapping costs more than it saves.
inline constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

// Asks the kernel to back the whole pages inside [data, data + size) with
// huge pages (MADV_HUGEPAGE), when the advice is enabled and size is at
// least kHugePageAdviceMin. Call it before the buffer's first write. Never
// fails: a kernel that refuses the advice leaves the memory as it was.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// A process-wide switch (on by default) so that a benchmark can measure the
// fill of a fresh buffer with and without the advice.
void set_huge_page_advice(bool enabled) noexcept;
bool huge_page_advice() noexcept;

// Memory for a result that is about to be filled once, never touched yet.
// From kHugePageAdviceMin on (with the advice enabled) it is a mapping of its
// own, aligned to a huge page and advised before anything touches it: a heap
// block starts and ends inside a huge page, and the 4 KiB pages around its
// advised middle fault one by one (up to 1024 faults, several milliseconds,
// for a 64 MiB result). The mapping is rounded up to whole huge pages when
// that adds at most a sixteenth of the size (and only once the last bytes are
// written); otherwise its last partial huge page faults in small pages.
// Smaller buffers come from the heap without a system call. Null when memory
// is short; nothing is allocated for 0 bytes.
std::shared_ptr<std::byte[]> allocate_fresh_buffer(std::size_t size);

}  // namespace korvane::os
