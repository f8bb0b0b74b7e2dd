#pragma once
// One bridged operation, as the bridge, its loop's channel and the two
// deliveries see it.

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "loop_channel.h"
#include "pyref.h"

namespace korvane::py {

// Its steps run on its loop's channel (loop_channel.h): on the loop's thread
// while the loop drains, on a runtime worker when it does not. Whoever runs
// the channel's steps is the only one to touch the signal and the flags.
struct BridgeOp {
  explicit BridgeOp(std::shared_ptr<LoopChannel> ch) : channel(std::move(ch)) {}

  // Where its steps run and its result goes.
  std::shared_ptr<LoopChannel> channel;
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
