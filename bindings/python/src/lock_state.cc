#include "lock_state.h"

namespace korvane::py {
namespace {

// The module let this thread's lock go (and has not taken it back).
thread_local bool let_go = false;

}  // namespace

bool holds_lock() noexcept { return !let_go && PyGILState_GetThisThreadState() != nullptr; }

PyThreadState* let_go_of_lock() noexcept {
  let_go = true;
  return PyEval_SaveThread();
}

void take_lock_back(PyThreadState* state) noexcept {
  PyEval_RestoreThread(state);
  let_go = false;
}

PyGILState_STATE ensure_lock() noexcept {
  PyGILState_STATE state = PyGILState_Ensure();
  let_go = false;
  return state;
}

void release_ensured_lock(PyGILState_STATE state) noexcept {
  // UNLOCKED: the lock is let go again; the thread state stays if the thread
  // had one before (else it is deleted, and holds_lock says no anyway).
  let_go = state == PyGILState_UNLOCKED;
  PyGILState_Release(state);
}

}  // namespace korvane::py
