#pragma once

#include <utility>

#include "py.h"

namespace korvane::py {

// Gives a Python reference back: at once when this thread holds the
// interpreter lock, else through the deferred-release queue (a runtime thread
// must never touch a reference count without the lock).
void release_reference(PyObject* obj) noexcept;

// An owning (strong) reference. Moving transfers ownership; destruction
// releases it through release_reference, so a PyRef may die on any thread.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to a borrowed object (may be null). Needs the lock.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  // A second strong reference to the same object. Needs the lock.
  PyRef clone() const noexcept { return borrow(obj_); }
  void reset() noexcept {
    if (PyObject* o = std::exchange(obj_, nullptr)) release_reference(o);
  }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace korvane::py
