#pragma once
// The interpreter's main thread: the only thread on which signal handlers
// run, so the only one on which a blocking run looks for them. Known from
// threading.main_thread() rather than the interpreter's internals, which are
// not part of the stable ABI. In 3.11 threading takes for its main thread the
// thread that first imported it, which need not be the main one (a thread of
// _thread.start_new_thread importing the module first), so the process's
// initial thread counts as well: the interpreter started there when it runs
// as a program.

#include "py.h"

namespace korvane::py {

// Records threading.main_thread(). Call once with the lock held, at module
// initialisation; false with the Python error set on failure.
bool record_main_thread();

// In a forked child: the forking thread is the child's main thread.
void main_thread_after_fork() noexcept;

// Whether the calling thread is the interpreter's main thread (as recorded,
// or the process's initial thread). Counting a thread that is not costs only
// a look for signals every interval that finds none.
bool on_main_thread() noexcept;

}  // namespace korvane::py
