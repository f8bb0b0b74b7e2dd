#pragma once

// The SIGBUS guard of short-circuit reads.
//
// Short-circuit reads go through shared mappings of worker block files. If
// a worker truncates or replaces a file that the client still has mapped,
// the next access past the new end raises SIGBUS, which by default ends the
// process without a word. The guard reports such a fault on standard error
// and aborts:
//
//   "\n" + kSigbusReport + <fault address in lower-case hex, no leading
//   zeros> + "\n", then abort() (SIGABRT).
//
// It handles only faults whose address lies in a live mapping registered
// here (SigbusRegion, held by every mapped block), found in a lock-free
// table that the handler may read at any moment. Every other SIGBUS -- a
// fault elsewhere, a SIGBUS sent by kill() or raise() -- goes to the action
// that was in place before the guard was installed (for example Python's
// faulthandler), and when that was the default, the default happens: the
// process ends by SIGBUS.
//
// install_sigbus_handler runs once per process (concurrent callers wait for
// the first); the guard is never removed. If sigaction fails,
// kSigbusInstallWarning is written to file descriptor 2 and reads go on
// without the guard.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane {

// 245 bytes, the leading newline included.
inline constexpr std::string_view kSigbusReport =
    "\n[korvane-sc] FATAL: SIGBUS on a short-circuit block mmap. The backing block file was "
    "truncated/replaced while locked (INV-D1 violated). Aborting to avoid returning torn/stale "
    "data. Consider io.mode=pread for untrusted filesystems. fault_addr=0x";
// 228 bytes, the trailing newline included.
inline constexpr std::string_view kSigbusInstallWarning =
    "[korvane-sc] WARN: sigaction(SIGBUS) registration failed; short-circuit mmap will rely on "
    "the kernel's default SIGBUS disposition (terminate). Data correctness is unaffected; only "
    "the targeted INV-D1 diagnostic message is lost.\n";

void install_sigbus_handler();

// Registers [begin, begin + length) as a live mapping for as long as the
// region lives. Registration never fails (the table grows) and takes no
// lock; unregistration happens before the caller unmaps.
class SigbusRegion {
 public:
  SigbusRegion() = default;
  SigbusRegion(const void* begin, std::size_t length);
  SigbusRegion(SigbusRegion&& other) noexcept;
  SigbusRegion& operator=(SigbusRegion&& other) noexcept;
  SigbusRegion(const SigbusRegion&) = delete;
  ~SigbusRegion();

  struct Slot;  // a table entry (sigbus.cc)

 private:
  Slot* slot_ = nullptr;
};

// Whether `address` lies in a registered mapping (async-signal-safe).
bool in_registered_mapping(const void* address);

// Formats `value` as lower-case hex without leading zeros ("0" for 0) into
// `out` (16 bytes); returns the number of digits (async-signal-safe).
std::size_t format_fault_address(std::uintptr_t value, char (&out)[16]);

}  // namespace korvane
