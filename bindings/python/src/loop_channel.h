#pragma once
// The event loop as the executor of the operations it awaits.
//
// Every asyncio loop that calls the bridge gets one LoopChannel: an eventfd
// the loop watches (loop.add_reader) and two queues behind it, one of
// operation steps (Asio handlers) and one of finished results. A bridged
// operation's coroutine runs on a LoopExecutor bound to its loop's channel,
// so each of its steps is queued for the loop's own thread instead of a
// runtime worker. When gRPC (or a timer) completes a wait, its thread queues
// the step and writes the eventfd; the loop's thread wakes, runs the queued
// steps (marked as inside the runtime, like a worker; the interpreter lock is
// let go only once they run long, see LoopLock in loop_channel.cc) and
// completes the futures of the operations that ended. That is one thread
// wake-up per wait (the blocking road mostly pays none: its steps run on the
// thread that completes each wait, rt/inline_steps.h, and its caller wakes at
// the end); running the steps on a runtime worker cost a second one
// (worker, then loop), which was most of the gap between the two roads for a
// short call awaited one at a time (bench/python/bridge_bench.py).
//
// A loop thread busy with the steps of many operations (steps_to_runtime)
// gives the operations that start then a channel of their own without a loop
// for their steps (stale from the start, so a runtime worker runs them, one
// at a time), while their results still go to the loop's channel.
//
// Only the coroutine's steps move: LoopExecutor answers context queries with
// the runtime's io_context, so timers and I/O objects an operation makes live
// on the runtime, and child tasks are bound to the runtime explicitly.
//
// Serialisation: one thread at a time runs a channel's steps (the runner,
// claimed under the channel's mutex), so an operation's steps never run on
// two threads at once. Steps queued while someone runs the channel wake
// nobody: the runner looks at the queue again before it lets go. The loop's
// thread keeps taking work for at most kDrainBudget per wake-up, so that a
// steady stream of finished waits cannot starve the loop's other callbacks.
//
// Nothing may strand: a loop that stops draining (closed, or blocked by user
// code) must not stop its operations. A check on the runtime looks at a
// channel kStaleDelivery after something was queued; if the loop has not
// drained meanwhile, the channel turns stale: its queued steps go to a
// runtime worker (which claims the runner and never takes the interpreter
// lock), its results to the fallback delivery job, and so does everything queued
// later, until the loop drains again (a closed loop never does). A loop
// known to be gone (its weak-reference callback ran) or closed (it let go
// of its reader) leaves its channel stale for good at once. Loops that cannot watch a descriptor
// get a channel without one per operation, stale from the start: a per-operation strand on the
// runtime.

#include <atomic>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "op_result.h"
#include "rt/job.h"
#include "rt/runtime.h"
#include "rt/thread_mark.h"

namespace korvane::py {

class LoopLock;

// How long a loop may leave queued work undrained before the runtime takes it.
constexpr auto kStaleDelivery = std::chrono::milliseconds(100);
// How long one drain keeps taking work that keeps arriving before it leaves
// the rest to the loop's next turn.
constexpr auto kDrainBudget = std::chrono::milliseconds(2);

// When new operations run their steps after the first on the runtime instead
// of the loop's thread (LoopChannel::steps_to_runtime): from the moment the
// loop, with at least kLoopStepsUpTo operations in flight, spent more than
// kLoopStepsShare of its time on steps over the last kStepsShareWindow, until
// fewer than kLoopStepsUpTo are in flight again. One loop thread runs the
// steps of all the operations on its channel one after another: a wake-up
// saved per wait while it has time to spare, but with dozens of operations in
// flight it can end up busy with their SDK work (gRPC batches, block readers)
// end to end while the runtime's workers could share it (measured: 64 4 KiB
// read_file calls in flight spent 80% of the loop thread in steps, and went
// about 1.7x faster with their steps on the runtime). Light steps (64
// get_status calls in flight: well under half) stay on the loop, where they
// cost fewer wake-ups. Results come back through the loop's channel either
// way, many per wake-up.
constexpr long kLoopStepsUpTo = 8;
constexpr double kLoopStepsShare = 0.4;
constexpr auto kStepsShareWindow = std::chrono::milliseconds(20);

// How many batches of a stale channel's steps a gRPC thread runs at the end
// of a reaction before it hands the channel to a runtime worker: enough for
// an operation's chain of steps, few enough to give the thread back to gRPC.
constexpr int kReactionBatches = 16;

// A queued step of an operation: a move-only callable run once.
using Step = rt::Job;

class LoopChannel : public std::enable_shared_from_this<LoopChannel> {
 public:
  // `fd` is the eventfd the loop watches (the channel closes it), or -1 for
  // a channel without a loop to run on: stale from the start.
  explicit LoopChannel(int fd);
  ~LoopChannel();
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;

  int fd() const noexcept { return fd_; }

  // Any thread: queues a step for whoever runs this channel.
  void post(Step step);
  // Any thread, no interpreter lock: queues a finished result.
  void push_result(OpResult r);

  // Runs `fn` right here as one of this channel's steps when no other thread
  // runs the channel (or this one already does); otherwise queues it. With
  // `nested_inline`, steps that `fn` dispatches (not posts) run inline too.
  template <class F>
  void run_here_or_post(F&& fn, bool nested_inline);

  // The loop's reader callback: runs the queued steps, then delivers the
  // results. Loop thread, lock held.
  void drain();

  // The loop is gone: everything goes to the runtime from now on.
  void abandon();

  // Whether the calling thread is running this channel's steps now.
  bool running_in_this_thread() const noexcept;

  // The bridged operations of this loop that have not ended and been
  // delivered yet (bridge_op.h counts them), and so where a new one runs its
  // steps.
  void operation_started() noexcept { operations_.fetch_add(1, std::memory_order_relaxed); }
  void operation_ended() noexcept { operations_.fetch_sub(1, std::memory_order_relaxed); }
  long operations() const noexcept { return operations_.load(std::memory_order_relaxed); }

  // Whether an operation starting now runs its later steps on the runtime
  // (above). Loop thread only.
  bool steps_to_runtime() noexcept;

 private:
  enum class Runner { none, loop, caller, worker };
  class RunningHere;

  bool claim(Runner who);
  void release_claim();
  // With mutex_ held, after a step was queued and nobody runs the channel.
  // Returns whether the eventfd must be written (outside the mutex).
  bool schedule_locked(bool& start_worker);
  bool arm_watch_locked(std::uint64_t& seen);
  void wake(bool write_fd, bool start_worker, bool watch, std::uint64_t seen);
  // Claims the runner for the loop's thread when steps wait and nobody runs them.
  bool claim_for_loop();
  // Runs the steps queued now, as runner `who` (claimed). Returns whether
  // more were queued meanwhile; a worker then keeps the runner, the loop
  // lets go. `loop_lock`: the loop thread's hold of the interpreter lock
  // (null elsewhere).
  bool run_batch(Runner who, LoopLock* loop_lock);
  void start_worker();
  void run_as_worker(int batches);
  void watch(std::uint64_t seen);
  void on_watch(std::uint64_t seen);

  const int fd_;
  std::mutex mutex_;
  std::vector<Step> steps_;
  std::vector<OpResult> results_;
  Runner runner_ = Runner::none;
  bool wake_pending_ = false;  // the eventfd was written and not read yet
  bool draining_ = false;      // the loop's thread is in drain() and looks again before leaving
  bool stale_ = false;         // the loop does not drain: the runtime takes everything
  bool gone_ = false;          // stale for good
  bool watched_ = false;       // a stale check is armed
  std::uint64_t drains_ = 0;   // bumped by every drain
  std::atomic<long> operations_{0};
  // Loop thread only: the share (0 to 1) of its time that went to running
  // steps in the last full kStepsShareWindow, how it is measured, and
  // steps_to_runtime's state.
  std::chrono::steady_clock::time_point share_window_start_{};
  std::chrono::steady_clock::duration share_steps_time_{};
  double steps_share_ = 0;
  bool steps_to_runtime_ = false;
};

// The executor of a bridged operation's coroutine: execute() queues on the
// channel; everything else (context, blocking, outstanding work) is the
// wrapped runtime executor's. A dispatch (blocking.possibly) from a thread
// that is running the channel runs inline, as it would on an io_context.
template <class Inner>
class LoopExecutor {
 public:
  LoopExecutor(std::shared_ptr<LoopChannel> channel, const Inner& inner) noexcept
      : channel_(std::move(channel)), inner_(inner) {}

  template <class Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value constexpr decltype(auto)
  query(const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, const Property&>::value) {
    return boost::asio::query(inner_, p);
  }

  // prefer() falls back to require() for the preferable properties.
  template <class Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& p) const {
    using Result =
        std::decay_t<typename boost::asio::require_result<const Inner&, const Property&>::type>;
    return LoopExecutor<Result>(channel_, boost::asio::require(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    if (boost::asio::query(inner_, boost::asio::execution::blocking) !=
            boost::asio::execution::blocking.never &&
        channel_->running_in_this_thread()) {
      std::forward<F>(f)();
      return;
    }
    channel_->post(Step(std::forward<F>(f)));
  }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.channel_ == b.channel_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class LoopExecutor;

  std::shared_ptr<LoopChannel> channel_;
  Inner inner_;
};

LoopExecutor<rt::RuntimeExecutor> loop_executor(std::shared_ptr<LoopChannel> channel);

// Where new operations run their later steps: as the loop's load says
// (LoopChannel::steps_to_runtime), or, for tests, always on one side.
enum class StepsPlacement { by_load, loop, runtime };
void set_steps_placement(StepsPlacement placement) noexcept;

// ---------------------------------------------------------------------------

namespace detail {
// The channel whose steps the calling thread runs now (null: none).
inline thread_local const LoopChannel* running_channel = nullptr;
}  // namespace detail

inline bool LoopChannel::running_in_this_thread() const noexcept {
  return detail::running_channel == this;
}

// Marks the calling thread as running the channel's steps, inside the runtime.
class LoopChannel::RunningHere {
 public:
  explicit RunningHere(const LoopChannel* ch) noexcept;
  ~RunningHere();
  RunningHere(const RunningHere&) = delete;
  RunningHere& operator=(const RunningHere&) = delete;

 private:
  const LoopChannel* previous_;
  rt::InsideRuntimeScope inside_;
};

template <class F>
void LoopChannel::run_here_or_post(F&& fn, bool nested_inline) {
  if (running_in_this_thread()) {
    std::forward<F>(fn)();
    return;
  }
  if (!claim(Runner::caller)) {
    post(Step(std::forward<F>(fn)));
    return;
  }
  struct Release {
    LoopChannel* ch;
    ~Release() { ch->release_claim(); }
  } release{this};
  if (nested_inline) {
    RunningHere here(this);
    std::forward<F>(fn)();
  } else {
    std::forward<F>(fn)();
  }
}

}  // namespace korvane::py
