#pragma once
// The interpreter's main thread: the only thread on which signal handlers
// run, so the only one on which a blocking run looks for them. Known from
// threading.main_thread() rather than the interpreter's internals, which are
// not part of the stable ABI.

#include "py.h"

namespace korvane::py {

// Records threading.main_thread(). Call once with the lock held, at module
// initialisation; false with the Python error set on failure.
bool record_main_thread();

// In a forked child: the forking thread is the child's main thread.
void main_thread_after_fork() noexcept;

// Whether the calling thread is the interpreter's main thread.
bool on_main_thread() noexcept;

}  // namespace korvane::py
