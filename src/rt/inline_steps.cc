#include "rt/inline_steps.h"

#include <array>
#include <atomic>
#include <vector>

namespace korvane::rt {
namespace {

// Few contexts are shared at once (one per thread inside a plain block_on),
// so a small table scanned up to its highest used slot is enough.
constexpr int kSlots = 64;
std::array<std::atomic<const boost::asio::io_context*>, kSlots> shared_contexts{};
std::atomic<int> slots_in_use{0};  // highest used slot + 1, never shrinks

struct Reaction {
  bool active = false;
  std::vector<std::unique_ptr<detail::InlineStep>> steps;
};
thread_local Reaction reaction;

}  // namespace

SharedContextRegistration::SharedContextRegistration(boost::asio::io_context& context) noexcept {
  for (int i = 0; i < kSlots; ++i) {
    const boost::asio::io_context* empty = nullptr;
    if (shared_contexts[i].compare_exchange_strong(empty, &context, std::memory_order_acq_rel)) {
      slot_ = i;
      int seen = slots_in_use.load(std::memory_order_relaxed);
      while (seen < i + 1 &&
             !slots_in_use.compare_exchange_weak(seen, i + 1, std::memory_order_acq_rel)) {
      }
      return;
    }
  }
}

SharedContextRegistration::~SharedContextRegistration() {
  if (slot_ >= 0) shared_contexts[slot_].store(nullptr, std::memory_order_release);
}

ReactionScope::ReactionScope() noexcept : outermost_(!reaction.active) { reaction.active = true; }

ReactionScope::~ReactionScope() {
  if (!outermost_) return;
  // A step may complete more waits on this thread (its own calls' reactions
  // do not run inline, but its primitives may): they join the list.
  for (std::size_t i = 0; i < reaction.steps.size(); ++i) {
    std::unique_ptr<detail::InlineStep> step = std::move(reaction.steps[i]);
    step->run();
  }
  reaction.steps.clear();
  reaction.active = false;
}

ReactionPause::ReactionPause() noexcept : was_active_(reaction.active) { reaction.active = false; }

ReactionPause::~ReactionPause() { reaction.active = was_active_; }

namespace detail {

bool can_run_inline(const boost::asio::any_io_executor& executor) noexcept {
  if (!reaction.active) return false;
  const auto* own = executor.target<boost::asio::io_context::executor_type>();
  if (own == nullptr) return false;  // strands, the event loop's executor, ...
  const boost::asio::io_context* context = &own->context();
  const int used = slots_in_use.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    if (shared_contexts[i].load(std::memory_order_acquire) == context) return true;
  }
  return false;
}

void defer_inline(std::unique_ptr<InlineStep> step) { reaction.steps.push_back(std::move(step)); }

}  // namespace detail
}  // namespace korvane::rt
