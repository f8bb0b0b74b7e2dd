#include "fallback_delivery.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "bridge_op.h"
#include "exit_guard.h"
#include "lock_state.h"
#include "op_result.h"
#include "py_calls.h"
#include "release_queue.h"
#include "rt/runtime.h"

namespace korvane::py {
namespace {

struct FallbackQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<OpResult> items;
  bool running = false;  // a delivery job is active on the blocking pool
  bool waiting = false;  // and sleeps on `ready`
};

// How long the delivery job keeps its blocking thread without results.
constexpr auto kDeliveryIdle = std::chrono::seconds(1);

// Leaked: used by threads at exit; replaced in a forked child.
std::atomic<FallbackQueue*> fallback_queue{new FallbackQueue};

FallbackQueue& queue() { return *fallback_queue.load(std::memory_order_acquire); }

// The interpreter thread state of a delivery thread, kept across jobs:
// making a fresh one per job would cost more than the job itself.
struct DeliveryThreadState {
  PyThreadState* saved = nullptr;
  PyGILState_STATE gstate = PyGILState_UNLOCKED;
  bool made = false;

  // Opens a Python section and takes the lock; false once exit has begun.
  bool acquire() {
    if (!enter_python()) return false;
    if (made) {
      take_lock_back(saved);
    } else {
      gstate = ensure_lock();
      made = true;
    }
    return true;
  }
  void release() {
    saved = let_go_of_lock();
    leave_python();
  }

  ~DeliveryThreadState() {
    // An idle blocking thread ends: drop its thread state, unless the
    // interpreter is already exiting (then it is leaked).
    if (made && acquire()) {
      release_ensured_lock(gstate);  // deletes the thread state, frees the lock
      leave_python();
    }
  }
};

thread_local DeliveryThreadState delivery_thread;

// Settles a batch on the loop's thread: for each (future, method, value),
// calls method(value) unless the future was cancelled meanwhile.
PyObject* settle_batch(PyObject*, PyObject* batch) {
  Py_ssize_t n = PyList_Size(batch);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(batch, i);
    PyObject* future = PyTuple_GetItem(item, 0);
    if (future_cancelled(future)) continue;
    PyRef r = PyRef::steal(
        PyObject_CallFunctionObjArgs(PyTuple_GetItem(item, 1), PyTuple_GetItem(item, 2), nullptr));
    if (!r) print_error(future);
  }
  Py_RETURN_NONE;
}

PyMethodDef kSettleBatch = {"_korvane_deliver", settle_batch, METH_O, nullptr};

PyObject* settle_batch_fn() {
  static PyObject* fn = PyCFunction_New(&kSettleBatch, nullptr);
  return fn;
}

// Converts one result (lock held) into its (future, method, value) item.
PyObject* make_item(OpResult& r) {
  PyObject* future = r.op->future.get();
  bool failed = true;
  PyRef value = result_value(r, &failed);
  if (!value) return nullptr;
  PyRef method =
      PyRef::steal(PyObject_GetAttr(future, failed ? names().set_exception : names().set_result));
  if (!method) return nullptr;
  return PyTuple_Pack(3, future, method.get(), value.get());
}

struct LoopItems {
  PyObject* loop;  // borrowed from an op in the batch
  PyRef list;
};

void deliver(std::vector<OpResult>& batch) {
  std::vector<LoopItems> loops;
  for (OpResult& r : batch) {
    if (future_cancelled(r.op->future.get())) continue;  // result discarded
    PyRef item = PyRef::steal(make_item(r));
    if (!item) {
      print_error(r.op->future.get());
      continue;
    }
    PyObject* loop = r.op->loop.get();
    LoopItems* li = nullptr;
    for (auto& l : loops) {
      if (l.loop == loop) li = &l;
    }
    if (!li) {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) {
        print_error(nullptr);
        continue;
      }
      loops.push_back(LoopItems{loop, std::move(list)});
      li = &loops.back();
    }
    if (PyList_Append(li->list.get(), item.get()) < 0) print_error(nullptr);
  }
  for (auto& l : loops) {
    PyRef method = PyRef::steal(PyObject_GetAttr(l.loop, names().call_soon_threadsafe));
    PyRef args = PyRef::steal(method ? PyTuple_Pack(2, settle_batch_fn(), l.list.get()) : nullptr);
    PyRef r =
        PyRef::steal(args ? PyObject_Call(method.get(), args.get(), names().no_context) : nullptr);
    if (!r) print_error(l.loop);  // a closed loop: its futures stay pending
  }
}

// The delivery job: stays on its blocking-pool thread while results keep
// coming (one thread state, no job hand-off per result) and gives the thread
// back after an idle second. Everything that finished while it converted the
// previous batch forms the next batch.
void delivery_job() {
  FallbackQueue& q = queue();
  for (;;) {
    std::vector<OpResult> batch;
    {
      std::unique_lock lock(q.mutex);
      if (q.items.empty()) {
        q.waiting = true;
        bool got = q.ready.wait_for(lock, kDeliveryIdle, [&] { return !q.items.empty(); });
        q.waiting = false;
        if (!got) {
          q.running = false;
          return;
        }
      }
      batch.swap(q.items);
    }
    if (!delivery_thread.acquire()) {
      // Exit has begun: nothing may touch Python any more. The references
      // the batch holds are leaked by the stopped release queue.
      std::lock_guard lock(q.mutex);
      q.running = false;
      return;
    }
    drain_releases();
    deliver(batch);
    batch.clear();  // references released with the lock held
    delivery_thread.release();
  }
}

}  // namespace

void deliver_via_fallback(OpResult r) {
  FallbackQueue& q = queue();
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(r));
    if (!q.running) {
      q.running = true;
      start = true;
    } else {
      wake = q.waiting;
    }
  }
  if (wake) q.ready.notify_one();  // outside the lock: the waiter finds it free
  if (!start) return;
  try {
    rt::shared_runtime().post_blocking(delivery_job);
  } catch (const std::exception& e) {
    // No blocking thread can be started: nothing can deliver; say so.
    std::fprintf(stderr, "korvane: cannot deliver asynchronous results: %s\n", e.what());
    std::lock_guard lock(q.mutex);
    q.running = false;
  }
}

void reset_fallback_delivery_after_fork() noexcept {
  fallback_queue.store(new FallbackQueue, std::memory_order_release);
}

}  // namespace korvane::py
