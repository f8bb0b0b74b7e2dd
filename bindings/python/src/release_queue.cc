#include "release_queue.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "lock_state.h"
#include "pyref.h"

namespace korvane::py {
namespace {

struct Queue {
  std::mutex mutex;
  std::vector<PyObject*> items;
  // Lets drain_releases skip the mutex in the common, empty case.
  std::atomic<bool> nonempty{false};
  std::atomic<bool> stopped{false};
};

// Leaked on purpose: threads may release references while static destructors
// run at exit.
std::atomic<Queue*> current{new Queue};

Queue& queue() { return *current.load(std::memory_order_acquire); }

}  // namespace

void release_reference(PyObject* obj) noexcept {
  Queue& q = queue();
  // Once exit has begun the interpreter may already be gone: leak.
  if (q.stopped.load(std::memory_order_acquire)) return;
  if (holds_lock()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lock(q.mutex);
  try {
    q.items.push_back(obj);
  } catch (...) {
    return;  // out of memory: leaking one reference beats crashing
  }
  q.nonempty.store(true, std::memory_order_release);
}

void drain_releases() noexcept {
  Queue& q = queue();
  if (!q.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> items;
  {
    std::lock_guard lock(q.mutex);
    items.swap(q.items);
    q.nonempty.store(false, std::memory_order_release);
  }
  // Deallocators may run Python code that queues more; those wait for the
  // next drain.
  for (PyObject* o : items) Py_DECREF(o);
}

void stop_release_queue() noexcept { queue().stopped.store(true, std::memory_order_release); }

void reset_release_queue_after_fork() noexcept {
  // A thread of the parent may have held the mutex at the fork; what it
  // queued is leaked.
  current.store(new Queue, std::memory_order_release);
}

}  // namespace korvane::py
