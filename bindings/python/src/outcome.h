#pragma once

#include <memory>
#include <utility>

#include "pending_error.h"
#include "py.h"
#include "pyref.h"

namespace korvane::py {

// What an operation run through the bridge or a blocking run yields: a
// pending exception, or a value that becomes a Python object under the
// interpreter lock when the result is delivered. Made and dropped on any
// thread; only to_python needs the lock (a dropped outcome releases what it
// holds through PyRef, so no reference is touched without the lock).
class Outcome {
 public:
  Outcome() : Outcome(none()) {}
  Outcome(PendingError error)
      : error_(std::make_unique<PendingError>(std::move(error))) {}  // NOLINT

  // Yields None.
  static Outcome none() { return Outcome(nullptr); }
  // Raises MemoryError when delivered.
  static Outcome memory_error();
  // Yields an object already made (under a brief hold of the lock).
  static Outcome object(PyRef obj) {
    return convert([o = std::move(obj)]() mutable -> PyObject* { return o.release(); });
  }
  // Yields what `fn()` returns under the lock: a new reference, or null with
  // the Python error set (that error then takes the place of the value).
  // `fn` runs at most once, and never when the outcome is discarded.
  template <class Fn>
  static Outcome convert(Fn&& fn) {
    return Outcome(std::make_unique<Model<std::decay_t<Fn>>>(std::forward<Fn>(fn)));
  }

  bool is_error() const { return error_ != nullptr; }
  const PendingError* error() const { return error_.get(); }

  // Under the lock: a new reference, or null with the Python error set.
  PyObject* to_python() &&;

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual PyObject* run() = 0;
  };
  template <class Fn>
  struct Model final : Concept {
    explicit Model(Fn f) : fn(std::move(f)) {}
    PyObject* run() override { return fn(); }
    Fn fn;
  };

  explicit Outcome(std::unique_ptr<Concept> value) : value_(std::move(value)) {}

  std::unique_ptr<Concept> value_;  // null with no error: None
  std::unique_ptr<PendingError> error_;
};

}  // namespace korvane::py
