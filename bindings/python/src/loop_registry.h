#pragma once
// Which channel (loop_channel.h) each asyncio loop's operations use. Each
// loop that calls the bridge gets one, an eventfd watched once with
// loop.add_reader, that carries both the operations' steps and their
// results; the entry goes when the loop is destroyed. Loops without
// add_reader or weak references get a channel of their own per operation,
// without a descriptor: steps on the runtime, results through the fallback
// delivery job.

#include <memory>

#include "loop_channel.h"
#include "py.h"

namespace korvane::py {

// The channel for `loop`'s next operation. Lock held. A loop that cannot be
// watched gets a channel per operation; only an interrupt raised by the
// loop's add_reader (KeyboardInterrupt, SystemExit) fails it, with
// PyErrOccurred.
std::shared_ptr<LoopChannel> channel_for(PyObject* loop);

// In a forked child: a fresh registry (what the parent's held is leaked).
void reset_loop_registry_after_fork() noexcept;

}  // namespace korvane::py
