#include "main_thread.h"

#include <unistd.h>

#include <atomic>

#include "pyref.h"

namespace korvane::py {
namespace {

// Written at initialisation and in a forked child (each time by the only
// thread that runs then), read by any thread.
std::atomic<unsigned long> main_thread_ident{0};

}  // namespace

bool record_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = PyRef::steal(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr)
                                      : nullptr);
  PyRef ident = PyRef::steal(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) return false;
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  main_thread_ident.store(id, std::memory_order_relaxed);
  return true;
}

void main_thread_after_fork() noexcept {
  main_thread_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

bool on_main_thread() noexcept {
  if (PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_relaxed)) return true;
  // Asked afresh at each call: a forked child's thread ids are not the parent's.
  return gettid() == getpid();
}

}  // namespace korvane::py
