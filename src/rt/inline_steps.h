#pragma once
// Resuming an operation's next step on the thread that completed its wait.
//
// A gRPC reaction that completes a wait normally posts the waiter to its
// executor, and the executor's thread wakes to run it: one thread hop per
// awaited completion, and the step then starts its next gRPC operation from
// a thread that is not gRPC's own, which wakes one of gRPC's pollers again.
// A client written against gRPC's callbacks pays neither: it chains each
// step inside the callback. For executors that allow it (the io_context of
// a plain rt::block_on run, whose own thread only waits), a reaction marked
// with ReactionScope runs the steps it completed itself, after the reaction
// has let go of its locks.
//
// What a shared executor promises its steps: they may run on gRPC's
// threads, one step of a coroutine at a time, and at the same time as steps
// of the executor's other coroutines (as on the multi-threaded runtime).
// Whoever emits a cancellation into them from outside stops the sharing
// first (the interruptible block_on does, before it cancels).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <utility>

namespace korvane::rt {

// While registered, steps of `context` may run inline at the end of a
// reaction. Registration is cheap (a slot in a small fixed table); a context
// that finds no free slot is simply not shared.
class SharedContextRegistration {
 public:
  explicit SharedContextRegistration(boost::asio::io_context& context) noexcept;
  ~SharedContextRegistration();
  SharedContextRegistration(const SharedContextRegistration&) = delete;
  SharedContextRegistration& operator=(const SharedContextRegistration&) = delete;

  // Ends the sharing: returns once no step of the context runs, waits to
  // run, or is still being let go of (with the work it holds) on another
  // thread; from then on every step is posted to the context. Idempotent.
  void stop() noexcept;

 private:
  int slot_ = -1;
};

// Marks the running gRPC reaction for as long as it lives. Declare it first
// in the reaction, before any lock: steps run from its destructor, once
// everything else of the reaction is done. A scope inside another one on the
// same thread leaves the steps to the outer one.
class ReactionScope {
 public:
  ReactionScope() noexcept;
  ~ReactionScope();
  ReactionScope(const ReactionScope&) = delete;
  ReactionScope& operator=(const ReactionScope&) = delete;

 private:
  bool outermost_;
};

// Whether this thread runs a reaction now (one not set aside), or a step
// deferred to a reaction's end.
bool inside_reaction() noexcept;

// Sets the running reaction aside for as long as it lives (when `pause`):
// what is completed meanwhile is posted, as outside a reaction. A thread that
// blocks inside a reaction (a nested block_on run) must run what its own loop
// completes there, not leave it for the end of a reaction it waits in; a step
// with much to do (a large message to copy) is better done beside gRPC than
// on its thread.
class ReactionPause {
 public:
  explicit ReactionPause(bool pause = true) noexcept;
  ~ReactionPause();
  ReactionPause(const ReactionPause&) = delete;
  ReactionPause& operator=(const ReactionPause&) = delete;

 private:
  bool was_active_;
};

// Moves the calling coroutine, when it runs inside a reaction, onto its
// executor's own thread; elsewhere it goes on at once. For a step that must
// not run on gRPC's thread: one with much to do, or one that wants the
// thread that waits for the operation (it may allocate in the caller's own
// memory there).
boost::asio::awaitable<void> leave_reaction();

namespace detail {

// One step deferred to the end of the reaction.
class InlineStep {
 public:
  virtual ~InlineStep() = default;
  virtual void run() = 0;
};

template <class F>
class InlineStepOf final : public InlineStep {
 public:
  explicit InlineStepOf(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// Claims the right to run here a step completed on this thread for
// `executor`: inside a reaction, and the executor is a shared context's own.
// Returns the claim, or -1 (post the step as usual).
int claim_inline(const boost::asio::any_io_executor& executor) noexcept;
// Hands a claimed step to the reaction running on this thread.
void defer_inline(int claim, std::unique_ptr<InlineStep> step);
// Hands `step` to the reaction running on this thread, to run when it ends,
// with no claim: for a queue that serialises its own steps and has already
// made this thread their runner. Only inside a reaction (inside_reaction()).
void run_after_reaction(std::unique_ptr<InlineStep> step);

}  // namespace detail
}  // namespace korvane::rt
