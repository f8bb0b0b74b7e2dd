#include "rpc/detail/unary_queue.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "rt/inline_steps.h"
#include "rt/runtime.h"

namespace korvane::rpc::detail {
namespace {

// A queue and the process generation it was made in. Leaked with its thread.
struct Entry {
  grpc::CompletionQueue queue;
  std::uint64_t generation = 0;
};

// No lock: a lock held by another thread at fork() would stay held in the
// child for good.
std::atomic<Entry*> current{nullptr};

void poll(grpc::CompletionQueue* queue) {
  pthread_setname_np(pthread_self(), "korvane-rpc-cq");
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) {
    rt::ReactionScope reaction;
    static_cast<QueueTag*>(tag)->run(ok);
  }
}

}  // namespace

grpc::CompletionQueue& unary_queue() {
  const std::uint64_t generation = rt::process_generation();
  Entry* seen = current.load(std::memory_order_acquire);
  while (seen == nullptr || seen->generation != generation) {
    auto fresh = std::make_unique<Entry>();
    fresh->generation = generation;
    if (current.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel)) {
      // Started only once the entry is the current one; a losing entry is
      // dropped unused.
      std::thread(poll, &fresh->queue).detach();
      return fresh.release()->queue;
    }
  }
  return seen->queue;
}

}  // namespace korvane::rpc::detail
