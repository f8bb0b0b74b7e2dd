#pragma once
// One bridged operation, as the bridge, its loop's channel and the two
// deliveries see it.

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "loop_channel.h"
#include "pyref.h"

namespace korvane::py {

// Its steps run on a channel (loop_channel.h): its loop's own (on the loop's
// thread while the loop drains, on a runtime worker when it does not) or,
// when it started on a loop busy with steps (LoopChannel::steps_to_runtime),
// one of its own without a loop, which runs them on the runtime. Either way its
// first step runs on the thread that starts it, so that operations on one
// object take effect in call order, and its result goes to its loop's
// channel. Whoever runs its steps is the only one to touch the signal and
// the flags.
struct BridgeOp {
  BridgeOp(std::shared_ptr<LoopChannel> loop_channel, bool steps_on_runtime)
      : channel(std::move(loop_channel)),
        steps(steps_on_runtime ? std::make_shared<LoopChannel>(-1) : channel) {
    channel->operation_started();
  }
  ~BridgeOp() { channel->operation_ended(); }
  BridgeOp(const BridgeOp&) = delete;
  BridgeOp& operator=(const BridgeOp&) = delete;

  // Where its result goes.
  std::shared_ptr<LoopChannel> channel;
  // Where its steps run.
  std::shared_ptr<LoopChannel> steps;
  boost::asio::cancellation_signal signal;
  bool launched = false;
  bool cancel_requested = false;
  bool finished = false;
  std::atomic<bool> cancel_sent{false};
  // The loop, the future and the future's done callback (which holds only a
  // weak share of this operation: no cycle through it). Released under the
  // lock on the loop's thread or by the fallback delivery job, or through
  // the deferred-release queue.
  PyRef loop;
  PyRef future;
  PyRef done_callback;

  // From the loop's thread: stops the operation at its next step. Emitted
  // right here when no other thread runs the channel: the emission only
  // starts aborting the wait, whose completion is queued like any other
  // step, so nothing of the operation runs here with the lock held. A
  // cancellation that finds the launch still queued is emitted right after
  // it, so the operation still runs to its first wait, then stops.
  static void cancel(const std::shared_ptr<BridgeOp>& self);
};

}  // namespace korvane::py
