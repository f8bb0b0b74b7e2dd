#include "metrics/reporter.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "rt/timer.h"

namespace korvane::metrics {
namespace {

namespace asio = boost::asio;

// A tick taken this much after its due time counts as late: the next one is
// then scheduled from the moment it was taken, not from the old grid. The
// margin keeps ordinary wake-up jitter from shifting a punctual grid.
constexpr auto kLateMargin = std::chrono::milliseconds(5);

asio::awaitable<void> run_loop(Duration interval, StopFlag stop, FlushQueue::Receiver flush,
                               FlushQueue::Sender keep_open, LoopTexts texts,
                               std::function<asio::awaitable<void>()> report) {
  // The first tick is due at once and taken at once.
  rt::Clock::time_point next = rt::saturating_add(rt::Clock::now(), interval);
  for (;;) {
    const auto remaining = std::max(next - rt::Clock::now(), rt::Clock::duration::zero());
    // A pending flush completes the pop at once, ahead of an expired tick.
    auto waited = co_await rt::with_timeout(flush.pop(), remaining);
    if (waited && waited.value().has_value()) {
      KLOG_DEBUG(texts.target, texts.flush_received);
    } else {
      next = next_tick(next, rt::Clock::now(), interval);
    }
    co_await report();
    if (stop->load()) {
      KLOG_DEBUG(texts.target, texts.exited);
      co_return;
    }
  }
  // keep_open lives for the whole loop: the channel never reads as closed.
  (void)keep_open;
}

}  // namespace

rt::Clock::time_point next_tick(rt::Clock::time_point due, rt::Clock::time_point taken,
                                Duration interval) {
  return rt::saturating_add(taken > due + kLateMargin ? taken : due, interval);
}

RegistryRef global_registry() {
  // Aliasing constructor: owns nothing, points at the leaked global.
  return RegistryRef(RegistryRef(), &MetricsRegistry::global());
}

ReporterHandle::ReporterHandle(StopFlag stop, FlushQueue::Sender flush, rt::Task<void> task)
    : stop_(std::move(stop)), flush_(std::move(flush)), join_(std::move(task)) {}

ReporterHandle::~ReporterHandle() {
  stop_->store(true);
  (void)flush_.try_push(FlushSignal{});
  // join_ detaches with the Task's destructor.
}

asio::awaitable<bool> ReporterHandle::shutdown(Duration limit) {
  stop_->store(true);
  // False when the task has ended and dropped its receiver: nothing to wake.
  (void)co_await flush_.push(FlushSignal{});
  rt::AsyncMutex::Guard guard = co_await join_mu_.lock();
  std::optional<rt::Task<void>> task = std::exchange(join_, std::nullopt);
  if (!task) co_return false;
  try {
    auto joined = co_await task->join_for(limit);
    co_return !joined.timed_out();
  } catch (const std::exception&) {
    // The wait itself was cancelled (the owner's close was abandoned): that
    // goes on to the owner, whose later steps must not run.
    if (!task->is_finished()) throw;
    // The task ended with an exception of its own: not the owner's concern.
    co_return true;
  }
}

std::unique_ptr<ReporterHandle> spawn_reporter(Duration interval, StopFlag stop, LoopTexts texts,
                                               std::function<asio::awaitable<void>()> report) {
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = FlushQueue::create(1);
  FlushQueue::Sender task_sender = tx;
  rt::Task<void> task = rt::spawn(
      run_loop(interval, stop, std::move(rx), std::move(task_sender), texts, std::move(report)));
  return std::make_unique<ReporterHandle>(std::move(stop), std::move(tx), std::move(task));
}

}  // namespace korvane::metrics
