#include "block/short_circuit/sigbus.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

static_assert(kSigbusReport.size() == 245);
static_assert(kSigbusInstallWarning.size() == 228);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// A slot holds one mapping. `end` is written before `begin` and `begin` is
// cleared first, so the handler never sees a begin with a stale end. A slot
// cannot be released while a thread faults inside its mapping: the faulting
// access holds a reference to the mapping.
struct SigbusRegion::Slot {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};

namespace {

constexpr std::size_t kSlotsPerChunk = 256;

struct Chunk {
  SigbusRegion::Slot slots[kSlotsPerChunk];
  std::atomic<Chunk*> next{nullptr};
};

// Chunks are never freed: the handler may walk them at any time.
Chunk& first_chunk() {
  static Chunk* chunk = std::make_unique<Chunk>().release();
  return *chunk;
}

struct sigaction g_previous;

void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(2, data, size);
    // Another signal can interrupt a write blocked on a full pipe; the
    // report is the last thing the process says, so it is carried on.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing can be done about a failed report
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Hands the signal to the action that was in place before the guard.
void forward(int sig, siginfo_t* info, void* context) {
  const bool from_fault = info != nullptr && info->si_code > 0;
  // SIG_DFL and SIG_IGN are told by the handler's value alone: an action set
  // with SA_SIGINFO and a null (or ignoring) sa_sigaction is still the
  // default (or the ignore), never a function to call.
  const bool is_default = g_previous.sa_handler == SIG_DFL;
  const bool is_ignore = g_previous.sa_handler == SIG_IGN;
  if (!is_default && !is_ignore && (g_previous.sa_flags & SA_SIGINFO) != 0) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (is_ignore && !from_fault) return;
  if (is_default || is_ignore) {
    // The default action: for a fault, returning repeats the access, which
    // now ends the process; a sent signal is raised again (it stays pending
    // until this handler returns).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    if (!from_fault) ::raise(SIGBUS);
    return;
  }
  g_previous.sa_handler(sig);
}

void sigbus_handler(int sig, siginfo_t* info, void* context) {
  // si_addr is meaningful only for faults the kernel raised (si_code > 0).
  if (info == nullptr || info->si_code <= 0 || !in_registered_mapping(info->si_addr)) {
    forward(sig, info, context);
    return;
  }
  write_all(kSigbusReport.data(), kSigbusReport.size());
  char digits[16];
  std::size_t n = format_fault_address(reinterpret_cast<std::uintptr_t>(info->si_addr), digits);
  write_all(digits, n);
  write_all("\n", 1);
  std::abort();
}

}  // namespace

std::size_t format_fault_address(std::uintptr_t value, char (&out)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t n = 0;
  do {
    out[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0 && n < sizeof out);
  for (std::size_t i = 0; i < n / 2; ++i) std::swap(out[i], out[n - 1 - i]);
  return n;
}

bool in_registered_mapping(const void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (Chunk* c = &first_chunk(); c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (const SigbusRegion::Slot& s : c->slots) {
      const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
      if (begin != 0 && a >= begin && a < s.end.load(std::memory_order_relaxed)) return true;
    }
  }
  return false;
}

void install_sigbus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The table exists before the handler can run: a function-local static
    // must never be first initialised inside a signal handler.
    first_chunk();
    ::sigaction(SIGBUS, nullptr, &g_previous);
    struct sigaction action {};
    action.sa_sigaction = &sigbus_handler;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, nullptr) != 0) {
      write_all(kSigbusInstallWarning.data(), kSigbusInstallWarning.size());
    }
  });
}

SigbusRegion::SigbusRegion(const void* begin, std::size_t length) {
  if (length == 0) return;  // nothing can fault in an empty mapping
  Chunk* c = &first_chunk();
  while (true) {
    for (Slot& s : c->slots) {
      bool expected = false;
      if (s.used.load(std::memory_order_relaxed) ||
          !s.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        continue;
      }
      const auto b = reinterpret_cast<std::uintptr_t>(begin);
      s.end.store(b + length, std::memory_order_relaxed);
      s.begin.store(b, std::memory_order_release);
      slot_ = &s;
      return;
    }
    Chunk* next = c->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      auto fresh = std::make_unique<Chunk>();
      if (c->next.compare_exchange_strong(next, fresh.get(), std::memory_order_acq_rel)) {
        next = fresh.release();  // owned by the table from now on
      }
    }
    c = next;
  }
}

SigbusRegion::SigbusRegion(SigbusRegion&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)) {}

SigbusRegion& SigbusRegion::operator=(SigbusRegion&& other) noexcept {
  if (this != &other) {
    SigbusRegion gone(std::move(*this));
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

SigbusRegion::~SigbusRegion() {
  if (slot_ == nullptr) return;
  slot_->begin.store(0, std::memory_order_release);
  slot_->end.store(0, std::memory_order_relaxed);
  slot_->used.store(false, std::memory_order_release);
}

}  // namespace korvane
