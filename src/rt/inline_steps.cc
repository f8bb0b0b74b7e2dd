#include "rt/inline_steps.h"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "rt/thread_mark.h"

namespace korvane::rt {
namespace {

// Few contexts are shared at once (one per thread inside a block_on), so a
// small table scanned up to its highest used slot is enough.
struct Slot {
  std::atomic<const boost::asio::io_context*> context{nullptr};
  // Steps claimed for the context and not yet run: counted before the
  // context is checked, so that stop() can wait for every one of them.
  std::atomic<int> users{0};
};
constexpr int kSlots = 64;
std::array<Slot, kSlots> slots;
std::atomic<int> slots_in_use{0};  // highest used slot + 1, never shrinks

// The context of a slot whose stop() waits for the claims on it: no
// context's address, so nothing claims for it, and not empty, so no other
// context registers in the slot meanwhile. A registration there would make
// the last release take the slot for a live one and not wake the stop(),
// whose block_on caller would then wait for good.
const auto* const kStopping = reinterpret_cast<const boost::asio::io_context*>(&slots_in_use);

struct Deferred {
  int slot;  // -1: a step run without a claim (run_after_reaction)
  std::unique_ptr<detail::InlineStep> step;
};

struct Reaction {
  bool active = false;
  std::vector<Deferred> steps;
};
thread_local Reaction reaction;

void release(int slot) noexcept {
  Slot& s = slots[slot];
  if (s.users.fetch_sub(1) == 1 && s.context.load() == kStopping) s.users.notify_all();
}

}  // namespace

SharedContextRegistration::SharedContextRegistration(boost::asio::io_context& context) noexcept {
  for (int i = 0; i < kSlots; ++i) {
    const boost::asio::io_context* empty = nullptr;
    if (slots[i].context.compare_exchange_strong(empty, &context)) {
      slot_ = i;
      int seen = slots_in_use.load();
      while (seen < i + 1 && !slots_in_use.compare_exchange_weak(seen, i + 1)) {
      }
      return;
    }
  }
}

SharedContextRegistration::~SharedContextRegistration() { stop(); }

void SharedContextRegistration::stop() noexcept {
  if (slot_ < 0) return;
  Slot& s = slots[slot_];
  s.context.store(kStopping);
  for (int users = s.users.load(); users != 0; users = s.users.load()) s.users.wait(users);
  s.context.store(nullptr);
  slot_ = -1;
}

ReactionScope::ReactionScope() noexcept : outermost_(!reaction.active) { reaction.active = true; }

ReactionScope::~ReactionScope() {
  if (!outermost_) return;
  // A step may complete more waits on this thread (its own calls' reactions
  // do not run inline, but its primitives may): they join the list. While
  // steps run, the thread drives the runtime's work like a block_on caller.
  std::optional<InsideRuntimeScope> driving;
  if (!reaction.steps.empty()) driving.emplace();
  for (std::size_t i = 0; i < reaction.steps.size(); ++i) {
    Deferred next = std::move(reaction.steps[i]);
    next.step->run();
    // The claim goes only after the step, and the work guard it holds, are
    // gone. The guard can be the context's last work: Asio counts it down,
    // then stops the context a moment later. A caller that saw its
    // operation end in between may find no work left, leave its run and
    // give the context back; a stop landing after the next borrower's
    // restart would end that borrower's run with its operation pending.
    // Holding the claim makes the caller's end of sharing wait for it.
    next.step.reset();
    if (next.slot >= 0) release(next.slot);
  }
  reaction.steps.clear();
  reaction.active = false;
}

bool inside_reaction() noexcept { return reaction.active; }

ReactionPause::ReactionPause(bool pause) noexcept : was_active_(reaction.active) {
  if (pause) reaction.active = false;
}

ReactionPause::~ReactionPause() { reaction.active = was_active_; }

boost::asio::awaitable<void> leave_reaction() {
  if (!reaction.active) co_return;
  // A plain post is never claimed for a reaction: the executor's own thread
  // runs it.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

namespace detail {

int claim_inline(const boost::asio::any_io_executor& executor) noexcept {
  if (!reaction.active) return -1;
  const auto* own = executor.target<boost::asio::io_context::executor_type>();
  if (own == nullptr) return -1;  // strands, the event loop's executor, ...
  const boost::asio::io_context* context = &own->context();
  const int used = slots_in_use.load();
  for (int i = 0; i < used; ++i) {
    Slot& s = slots[i];
    if (s.context.load() != context) continue;
    s.users.fetch_add(1);
    if (s.context.load() == context) return i;
    release(i);  // stopped meanwhile
    return -1;
  }
  return -1;
}

void defer_inline(int claim, std::unique_ptr<InlineStep> step) {
  reaction.steps.push_back({claim, std::move(step)});
}

void run_after_reaction(std::unique_ptr<InlineStep> step) {
  reaction.steps.push_back({-1, std::move(step)});
}

}  // namespace detail
}  // namespace korvane::rt
