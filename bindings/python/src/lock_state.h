#pragma once
// Whether the calling thread holds the interpreter lock. The stable ABI has
// no question for that, so the module keeps the answer itself: a thread with
// an interpreter thread state holds the lock unless the module let it go on
// that thread (the interpreter calls into the module only with the lock
// held). So every place in the module that lets the lock go, or takes it,
// goes through the functions below instead of the interpreter's own.

#include "py.h"

namespace korvane::py {

bool holds_lock() noexcept;

// PyEval_SaveThread and PyEval_RestoreThread, recorded.
PyThreadState* let_go_of_lock() noexcept;
void take_lock_back(PyThreadState* state) noexcept;

// PyGILState_Ensure and PyGILState_Release, recorded.
PyGILState_STATE ensure_lock() noexcept;
void release_ensured_lock(PyGILState_STATE state) noexcept;

}  // namespace korvane::py
