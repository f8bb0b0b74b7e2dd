#pragma once
// A finished bridged operation on its way to its future, and the bridge's two
// ways of delivering it: on the loop's own thread (the usual one, through
// the loop's channel) or, for a loop that does not drain, through the
// fallback delivery job.

#include <memory>
#include <string>

#include "outcome.h"
#include "pyref.h"

namespace korvane::py {

struct BridgeOp;

struct OpResult {
  std::shared_ptr<BridgeOp> op;
  Outcome outcome;
  bool faulted = false;  // the operation ended with an exception, not an outcome
  std::string fault;     // that exception's own message
};

// On the loop's thread, lock held: completes the future unless it was
// cancelled meanwhile (then the result is discarded). The future's done
// callback is taken off first: it only forwards a cancellation, and left on
// it would cost the loop one more callback per operation. bridge.cc.
void deliver_on_loop(OpResult& r);

// From any thread, without the lock: queues the result for the fallback
// delivery job. fallback_delivery.cc.
void deliver_via_fallback(OpResult r);

// Lock held: the value the future gets, or the exception that takes its
// place (then *failed is set). Null with the error set only when not even
// the exception could be made. bridge.cc.
PyRef result_value(OpResult& r, bool* failed);

}  // namespace korvane::py
