#include "rpc/detail/unary_queue.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "rpc/detail/queue_thread.h"
#include "rt/inline_steps.h"
#include "rt/runtime.h"

namespace korvane::rpc::detail {
namespace {

void run_tag(void* tag, bool ok) {
  rt::ReactionScope reaction;
  static_cast<QueueTag*>(tag)->run(ok);
}

// A queue and the process generation it was made in. Leaked once used.
struct Entry {
  QueueThread queue{"korvane-rpc-cq", run_tag};
  std::uint64_t generation = 0;
};

// No lock: a lock held by another thread at fork() would stay held in the
// child for good.
std::atomic<Entry*> current{nullptr};

}  // namespace

QueueThread& unary_queue() {
  const std::uint64_t generation = rt::process_generation();
  Entry* seen = current.load(std::memory_order_acquire);
  while (seen == nullptr || seen->generation != generation) {
    auto fresh = std::make_unique<Entry>();
    fresh->generation = generation;
    // A losing entry is dropped unused: its thread starts only when a call
    // is queued on it.
    if (current.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel)) {
      return fresh.release()->queue;
    }
  }
  return seen->queue;
}

bool on_unary_queue_thread() noexcept {
  const Entry* entry = current.load(std::memory_order_acquire);
  return entry != nullptr && entry->queue.is_current();
}

}  // namespace korvane::rpc::detail
