#pragma once

#include <utility>

#include "lock_state.h"
#include "py.h"

namespace korvane::py {

// Interpreter exit. Once the interpreter finalises, a thread that takes the
// interpreter lock is torn down by the interpreter (pthread_exit) wherever it
// stands, which must never happen inside our frames. So every stretch in
// which a thread of ours (the fallback delivery job, a runtime thread making an
// object) holds the lock is a "Python section" entered through a gate. The
// gate closes once Python's atexit callbacks have all run, whenever this
// module was imported, so that any of them can still use it from any thread;
// closing waits, with the lock released, until every open section has ended,
// and stops the deferred-release queue. After that no thread of ours takes
// the lock again; objects still held by pending operations are leaked, never
// freed. The exiting thread itself (it finalises the interpreter) may still
// enter: objects collected during finalisation may still use the module.

// Registers the atexit callback. Call once with the lock held.
bool install_exit_guard();

// In a forked child: a fresh gate (a parent thread may have held its lock).
void reset_exit_guard_after_fork() noexcept;

// True once exit has begun.
bool exit_begun() noexcept;

// Opens a section; false (nothing opened) once exit has begun.
bool enter_python() noexcept;
// Closes a section opened by enter_python.
void leave_python() noexcept;

// Runs `fn` holding the interpreter lock from a thread that does not hold it
// (a runtime or blocking-pool thread), inside a section. Returns false,
// without running `fn`, once exit has begun.
template <class Fn>
bool with_gil(Fn&& fn) {
  if (!enter_python()) return false;
  struct Section {
    PyGILState_STATE st = ensure_lock();
    ~Section() {
      release_ensured_lock(st);
      leave_python();
    }
  } section;
  std::forward<Fn>(fn)();
  return true;
}

// For a Python thread that released the lock around a blocking run: takes it
// back unless exit has begun (then returns false; the caller must not touch
// Python any more).
bool restore_thread(PyThreadState* state) noexcept;

}  // namespace korvane::py
