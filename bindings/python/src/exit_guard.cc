#include "exit_guard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pyref.h"
#include "release_queue.h"

namespace korvane::py {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  int passing = 0;  // open sections
  // The thread that runs the exit: it finalises the interpreter itself, so it
  // may keep taking the lock (an atexit callback may still use the module).
  std::thread::id exiting;
};

std::atomic<Gate*> current_gate{new Gate};  // leaked: used by threads during exit

Gate& gate() { return *current_gate.load(std::memory_order_acquire); }

}  // namespace

bool enter_python() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.closed && std::this_thread::get_id() != g.exiting) return false;
  ++g.passing;
  return true;
}

void leave_python() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.passing == 0) g.idle.notify_all();
}

namespace {

// Closes the gate. It must not run before the last atexit callback: a
// callback registered before this module was imported runs after ours, and
// may wait for a thread of its own that is inside a blocking call here (a
// stop-and-join), which could then never take the lock back. So it runs when
// the interpreter lets go of its atexit callbacks, after all of them have
// run and before it finalises: the registered callback does nothing, and its
// anchor's destructor does the work.
void close_gate(PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
    g.exiting = std::this_thread::get_id();
  }
  // Open sections may be waiting for the lock we hold: let them finish.
  PyThreadState* saved = let_go_of_lock();
  {
    std::unique_lock lock(g.mutex);
    g.idle.wait(lock, [&] { return g.passing == 0; });
  }
  take_lock_back(saved);
  stop_release_queue();
}

PyObject* on_exit(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kOnExit = {"_korvane_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

bool install_exit_guard() {
  static bool installed = false;
  if (installed) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  // The atexit list holds the only reference to the callback, and the
  // callback the only one to its anchor.
  PyRef anchor = PyRef::steal(PyCapsule_New(&kOnExit, "korvane._exit_anchor", close_gate));
  if (!anchor) return false;
  PyRef fn = PyRef::steal(PyCFunction_New(&kOnExit, anchor.get()));
  PyRef r =
      PyRef::steal(fn ? PyObject_CallMethod(atexit.get(), "register", "O", fn.get()) : nullptr);
  if (!r) {
    // Not registered: letting go of the anchor must not close the gate.
    PyCapsule_SetDestructor(anchor.get(), nullptr);
    return false;
  }
  installed = true;
  return true;
}

void reset_exit_guard_after_fork() noexcept {
  current_gate.store(new Gate, std::memory_order_release);
}

bool exit_begun() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.closed;
}

bool restore_thread(PyThreadState* state) noexcept {
  if (!enter_python()) return false;
  take_lock_back(state);
  // From here on this is an ordinary Python thread again.
  leave_python();
  return true;
}

}  // namespace korvane::py
