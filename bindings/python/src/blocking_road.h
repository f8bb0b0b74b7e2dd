#pragma once
// The blocking road: an operation run to its end on the calling Python
// thread, the interpreter lock released meanwhile.
//
// guarded_block_on refuses inside the runtime and inside a running event
// loop, then runs the operation on the calling thread with the lock
// released. On the main thread (the only one that runs signal handlers) it
// takes the lock back every kSignalCheckInterval while it waits, to run the
// handlers of the signals that arrived. When a handler raises (Ctrl-C:
// KeyboardInterrupt), the operation is cancelled, the call waits for it to
// end, discards its result, and raises the handler's exception. On other
// threads the call waits for its end, as Python's own blocking calls do
// there.
//
// Lock held on entry; throws PyErrOccurred (or PendingError) for the
// caller's call_guarded.

#include <chrono>

#include "bridge.h"
#include "py.h"

namespace korvane::py {

// How often a blocking run looks for signals: short enough that Ctrl-C feels
// immediate, long enough that taking the lock back costs nothing measurable.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);

// The refusal texts of one family of blocking classes.
struct GuardTexts {
  const char* inside_runtime;
  const char* inside_loop;
};
extern const GuardTexts kKorvaneGuardTexts;    // Korvane
extern const GuardTexts kStreamingGuardTexts;  // FileReader, FileWriter

// Refuses (RuntimeError) on a thread inside the runtime, then on a thread
// with a running asyncio loop; otherwise runs `op` to completion on this
// thread with the lock released and returns its value (a new reference).
// A refused `op` is dropped unrun.
PyObject* guarded_block_on(Operation op, const GuardTexts& texts);

// The refusals of guarded_block_on alone, for a caller that must act on a
// refusal before it is raised (Korvane.close). Importing asyncio may fail:
// that error is raised unchanged.
void refuse_blocking_here(const GuardTexts& texts);

// The run of guarded_block_on without its refusals, for a caller that has
// just made them with refuse_blocking_here.
PyObject* block_on_released(Operation op);

// Runs `op` to completion on this thread without the checks, keeping the
// lock (the blocking WorkerClient's road); signals are handled as above.
PyObject* block_on_keep_gil(Operation op);

}  // namespace korvane::py
