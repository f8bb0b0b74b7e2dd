#include "loop_channel.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "exit_guard.h"
#include "lock_state.h"
#include "release_queue.h"
#include "rt/inline_steps.h"

namespace korvane::py {

namespace asio = boost::asio;

LoopExecutor<rt::RuntimeExecutor> loop_executor(std::shared_ptr<LoopChannel> channel) {
  return {std::move(channel), rt::shared_runtime().executor()};
}

namespace {
std::atomic<StepsPlacement> steps_placement{StepsPlacement::by_load};
}  // namespace

void set_steps_placement(StepsPlacement placement) noexcept {
  steps_placement.store(placement, std::memory_order_relaxed);
}

bool LoopChannel::steps_to_runtime() noexcept {
  switch (steps_placement.load(std::memory_order_relaxed)) {
    case StepsPlacement::loop:
      return false;
    case StepsPlacement::runtime:
      return true;
    case StepsPlacement::by_load:
      break;
  }
  if (operations() < kLoopStepsUpTo) {
    steps_to_runtime_ = false;
  } else if (steps_share_ > kLoopStepsShare) {
    steps_to_runtime_ = true;
  }
  return steps_to_runtime_;
}

LoopChannel::RunningHere::RunningHere(const LoopChannel* ch) noexcept
    : previous_(detail::running_channel) {
  detail::running_channel = ch;
}

LoopChannel::RunningHere::~RunningHere() { detail::running_channel = previous_; }

LoopChannel::LoopChannel(int fd) : fd_(fd), stale_(fd < 0), gone_(fd < 0) {}

LoopChannel::~LoopChannel() {
  if (fd_ >= 0) ::close(fd_);
}

// The interpreter lock on the loop's thread while it runs steps. Steps are
// short (they never wait), so the lock is kept at first: letting it go costs
// nothing alone, but with another Python thread busy it hands that thread the
// lock for a whole switch interval (5 ms) before the loop gets it back, per
// drain (measured: twice the latency of the blocking road under such load).
// Steps that keep running past kHoldBudget do run with the lock released, so
// other threads are not held up by long C++ work.
class LoopLock {
 public:
  LoopLock() : deadline_(std::chrono::steady_clock::now() + kHoldBudget) {}
  ~LoopLock() {
    if (!saved_) return;
    // The open section keeps exit from finalising the interpreter until
    // the lock is back (exit_guard.h).
    take_lock_back(saved_);
    leave_python();
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

  // After each step. Once exit has begun the lock is kept: this thread could
  // not safely take it back.
  void step_done() {
    if (saved_ || std::chrono::steady_clock::now() < deadline_ || !enter_python()) return;
    saved_ = let_go_of_lock();
  }

 private:
  static constexpr auto kHoldBudget = std::chrono::microseconds(200);
  std::chrono::steady_clock::time_point deadline_;
  PyThreadState* saved_ = nullptr;
};

bool LoopChannel::claim_for_loop() {
  std::lock_guard lock(mutex_);
  if (steps_.empty() || runner_ != Runner::none) return false;
  runner_ = Runner::loop;
  return true;
}

bool LoopChannel::claim(Runner who) {
  std::lock_guard lock(mutex_);
  if (runner_ != Runner::none) return false;
  runner_ = who;
  return true;
}

void LoopChannel::release_claim() {
  bool write = false, worker = false, watch_it = false;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    runner_ = Runner::none;
    if (!steps_.empty()) {
      write = schedule_locked(worker);
      if (!worker) watch_it = arm_watch_locked(seen);
    }
  }
  wake(write, worker, watch_it, seen);
}

bool LoopChannel::schedule_locked(bool& start_worker) {
  if (stale_) {
    runner_ = Runner::worker;
    start_worker = true;
    return false;
  }
  // A drain in progress looks at the queue again before it ends.
  if (draining_ || wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

bool LoopChannel::arm_watch_locked(std::uint64_t& seen) {
  if (stale_ || watched_) return false;
  watched_ = true;
  seen = drains_;
  return true;
}

void LoopChannel::wake(bool write_fd, bool worker, bool watch_it, std::uint64_t seen) {
  if (write_fd) {
    const std::uint64_t one = 1;
    // Can only fail when the counter would overflow: then it is set anyway.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  if (worker) start_worker();
  if (watch_it) watch(seen);
}

void LoopChannel::post(Step step) {
  bool write = false, worker = false, watch_it = false, after_reaction = false;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    // Otherwise whoever runs the channel takes it before letting go.
    if (runner_ == Runner::none) {
      if (stale_ && rt::inside_reaction()) {
        // Steps meant for a runtime worker, completed by a gRPC reaction:
        // this thread runs them once the reaction has let go of gRPC's
        // locks, as a worker would, without waking one (rt/inline_steps.h).
        runner_ = Runner::worker;
        after_reaction = true;
      } else {
        write = schedule_locked(worker);
        if (!worker) watch_it = arm_watch_locked(seen);
      }
    }
  }
  if (after_reaction) {
    auto run = [self = shared_from_this()] { self->run_as_worker(kReactionBatches); };
    rt::detail::run_after_reaction(
        std::make_unique<rt::detail::InlineStepOf<decltype(run)>>(std::move(run)));
    return;
  }
  wake(write, worker, watch_it, seen);
}

void LoopChannel::push_result(OpResult r) {
  bool queued = false, write = false, watch_it = false;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    if (!stale_) {
      results_.push_back(std::move(r));
      queued = true;
      if (!draining_ && !wake_pending_) wake_pending_ = write = true;
      watch_it = arm_watch_locked(seen);
    }
  }
  if (!queued) deliver_via_fallback(std::move(r));
  wake(write, false, watch_it, seen);
}

bool LoopChannel::run_batch(Runner who, LoopLock* loop_lock) {
  std::vector<Step> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(steps_);
  }
  {
    RunningHere here(this);
    for (Step& s : batch) {
      // Coroutine steps keep their exceptions; anything that escapes is a
      // bug, but it must not take the loop's thread down with it.
      rt::run_reporting(s, "korvane: an asynchronous step failed");
      if (loop_lock) loop_lock->step_done();
    }
  }
  batch.clear();  // what the steps leave behind goes before the runner does
  std::lock_guard lock(mutex_);
  const bool more = !steps_.empty();
  if (!more) steps_.swap(batch);  // the emptied queue keeps its room: no allocation per wait
  // A worker keeps the channel while steps keep coming; the loop lets go after
  // each batch and claims it again on its next pass.
  if (!more || who != Runner::worker) runner_ = Runner::none;
  return more;
}

void LoopChannel::start_worker() {
  asio::post(rt::shared_runtime().executor(),
             [self = shared_from_this()] { self->run_as_worker(1); });
}

// A stale channel's runner off the loop: up to `batches` batches of its
// steps, then what is still queued goes to a runtime worker's next turn. It
// never takes the interpreter lock. A worker runs one batch per turn, so that
// a busy channel does not keep it from the runtime's other work; a gRPC
// thread at the end of a reaction runs kReactionBatches, as a step's next
// step is usually queued by the step itself.
void LoopChannel::run_as_worker(int batches) {
  for (int i = 0; i < batches; ++i) {
    if (!run_batch(Runner::worker, nullptr)) return;
  }
  start_worker();
}

void LoopChannel::drain() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n =
      ::read(fd_, &count, sizeof count);  // reset before looking at the queues
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    draining_ = true;
    ++drains_;
    stale_ = gone_;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kDrainBudget;
  if (start - share_window_start_ >= kStepsShareWindow) {
    steps_share_ = std::chrono::duration<double>(share_steps_time_) /
                   std::chrono::duration<double>(start - share_window_start_);
    share_window_start_ = start;
    share_steps_time_ = {};
  }
  bool write = false, watch_it = false;
  std::uint64_t seen = 0;
  for (;;) {
    if (claim_for_loop()) {
      const auto steps_start = std::chrono::steady_clock::now();
      {
        LoopLock loop_lock;
        run_batch(Runner::loop, &loop_lock);
      }
      share_steps_time_ += std::chrono::steady_clock::now() - steps_start;
    }
    std::vector<OpResult> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(results_);
    }
    drain_releases();
    for (OpResult& r : batch) deliver_on_loop(r);
    batch.clear();  // references released with the lock held
    std::lock_guard lock(mutex_);
    if (results_.empty()) results_.swap(batch);  // keeps its room, as the steps' queue does
    // Steps that another thread runs are its to finish.
    const bool work = !results_.empty() || (!steps_.empty() && runner_ == Runner::none);
    if (work && std::chrono::steady_clock::now() < deadline) continue;
    draining_ = false;
    if (work) {
      // Work keeps coming: the rest waits for the loop's next turn, so that
      // the loop's other callbacks get theirs.
      if (!wake_pending_) wake_pending_ = write = true;
      watch_it = arm_watch_locked(seen);
    }
    break;
  }
  wake(write, false, watch_it, seen);
  drain_releases();
}

void LoopChannel::abandon() {
  std::vector<OpResult> left;
  bool worker = false;
  {
    std::lock_guard lock(mutex_);
    gone_ = stale_ = true;
    left.swap(results_);
    if (!steps_.empty() && runner_ == Runner::none) worker = true, runner_ = Runner::worker;
  }
  for (OpResult& r : left) deliver_via_fallback(std::move(r));
  if (worker) start_worker();
}

void LoopChannel::watch(std::uint64_t seen) {
  auto timer =
      std::make_shared<asio::steady_timer>(rt::shared_runtime().executor(), kStaleDelivery);
  timer->async_wait([timer, self = shared_from_this(), seen](const boost::system::error_code&) {
    self->on_watch(seen);
  });
}

// On a runtime worker, kStaleDelivery after something was queued.
void LoopChannel::on_watch(std::uint64_t seen) {
  std::vector<OpResult> stale_results;
  bool run = false, again = false;
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mutex_);
    watched_ = false;
    // Steps claimed by a runner are that runner's to finish.
    const bool pending = !results_.empty() || (!steps_.empty() && runner_ == Runner::none);
    if (!pending || stale_) {
      // nothing waits for the loop
    } else if (drains_ == seen && !draining_) {
      // Not drained for a whole period: the loop does not listen.
      stale_ = true;
      stale_results.swap(results_);
      if (!steps_.empty() && runner_ == Runner::none) run = true, runner_ = Runner::worker;
    } else {
      watched_ = again = true;
      now = drains_;
    }
  }
  for (OpResult& r : stale_results) deliver_via_fallback(std::move(r));
  if (run) run_as_worker(1);
  if (again) watch(now);
}

}  // namespace korvane::py
