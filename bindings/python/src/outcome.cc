#include "outcome.h"

#include "call_guard.h"

namespace korvane::py {

Outcome Outcome::memory_error() {
  return convert([]() -> PyObject* { return PyErr_NoMemory(); });
}

PyObject* Outcome::to_python() && {
  if (error_) {
    raise(*error_);
    return nullptr;
  }
  if (!value_) Py_RETURN_NONE;
  auto value = std::move(value_);
  // A converter may use the throwing helpers (str_from, new_instance, ...).
  return call_guarded([&] { return value->run(); });
}

}  // namespace korvane::py
