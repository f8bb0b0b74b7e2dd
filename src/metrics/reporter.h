#pragma once

// What the two metrics reporters (the heartbeat to the metrics master and the
// pushgateway push) share: the handle through which their owner stops them,
// and the loop that wakes them.
//
// The loop: a periodic tick whose first tick is taken at once (so the first
// regular report comes one interval after the start); then, until the stop
// flag is found set, wait for a flush signal or the next tick (a pending
// flush goes first; a flush does not move the tick), report, and read the
// stop flag. The flag is read only after a report, so a reporter woken by
// the flush of a shutdown always reports once more before it ends. A late
// tick (a report that outlasted the interval) fires as soon as the loop waits
// again, and the tick after it is one full interval after that moment:
// missed ticks are never made up in a burst.
//
// The handle: a stop flag (shared with the owner's closed flag for the
// heartbeat), one sending end of the loop's flush channel (capacity 1; the
// loop holds another, so the channel never reads as closed while it runs),
// and the task behind an asynchronous mutex.
//   shutdown(limit): sets the flag, sends one flush (waiting for room; an
//     ended task is ignored), takes the task out and waits for it at most
//     `limit`. The task is never aborted: one still running after `limit`
//     goes on, detached, and ends after its current report. A second
//     shutdown finds no task and returns at once.
//   destruction: sets the flag, offers one flush without waiting (dropped
//     when the channel is full or the task has ended) and detaches the task.
//     Never waits.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "config/duration.h"
#include "metrics_registry.h"
#include "rt/async_mutex.h"
#include "rt/bounded_queue.h"
#include "rt/deadline.h"
#include "rt/task.h"

namespace korvane::metrics {

// The registry a reporter reads, shared so that it outlives a task its owner
// stopped waiting for.
using RegistryRef = std::shared_ptr<const MetricsRegistry>;
// The process-wide registry (never destroyed) as a RegistryRef.
RegistryRef global_registry();

struct FlushSignal {};
using FlushQueue = rt::BoundedQueue<FlushSignal>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class ReporterHandle {
 public:
  ReporterHandle(StopFlag stop, FlushQueue::Sender flush, rt::Task<void> task);
  ~ReporterHandle();
  ReporterHandle(const ReporterHandle&) = delete;
  ReporterHandle& operator=(const ReporterHandle&) = delete;

  // See above. Returns true when the task ended within `limit` (also when it
  // had ended before), false when it was still running or was already taken.
  boost::asio::awaitable<bool> shutdown(Duration limit);

  const StopFlag& stop_flag() const { return stop_; }

 private:
  StopFlag stop_;
  FlushQueue::Sender flush_;
  rt::AsyncMutex join_mu_;
  std::optional<rt::Task<void>> join_;
};

// When the tick after one due at `due` and taken at `taken` falls: one
// interval after `due`, or, when the tick was taken late (more than a few
// milliseconds of wake-up jitter), one interval after `taken`.
rt::Clock::time_point next_tick(rt::Clock::time_point due, rt::Clock::time_point taken,
                                Duration interval);

// The texts one reporter logs from its loop.
struct LoopTexts {
  std::string_view target;
  std::string_view flush_received;
  std::string_view exited;
};

// Spawns the loop on the shared runtime: `report` runs for every tick and
// flush. Returns the handle over `stop` (a new flag when null).
std::unique_ptr<ReporterHandle> spawn_reporter(
    Duration interval, StopFlag stop, LoopTexts texts,
    std::function<boost::asio::awaitable<void>()> report);

}  // namespace korvane::metrics
