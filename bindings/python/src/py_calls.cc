/*
 * Wraps the interpreter calls that the bridge shares, keeping looked-up objects in function
 * statics; a failure is printed, left pending for the caller or moved into an out-parameter,
 * depending on the function.
 */
#include "py_calls.h"

#include "error_indicator.h"

namespace korvane::py {

const Names& names() {
  // Built on the first call, not at load, because the member initialisers call into the
  // interpreter.
  static const Names* n = new Names;
  return *n;
}

void print_error(PyObject* context) { PyErr_WriteUnraisable(context); }

bool future_cancelled(PyObject* future) {
  PyRef r = PyRef::steal(PyObject_CallMethodObjArgs(future, names().cancelled, nullptr));
  if (!r) {
    print_error(future);
    return false;
  }
  // Identity settles the two bool singletons; another object, such as 1, needs the truth test,
  // which can itself raise.
  if (r.get() == Py_False) return false;
  if (r.get() == Py_True) return true;
  int t = PyObject_IsTrue(r.get());
  if (t < 0) {
    print_error(future);
    return false;
  }
  return t == 1;
}

namespace {

PyObject* module_attribute(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

}  // namespace

PyObject* cached_get_running_loop() {
  static PyObject* fn = nullptr;
  // A failed lookup leaves `fn` null, so the next call tries again.
  if (!fn) fn = module_attribute("asyncio", "get_running_loop");
  return fn;
}

PyObject* copy_context() {
  static PyObject* contextvars = nullptr;
  if (!contextvars && !(contextvars = PyImport_ImportModule("contextvars"))) return nullptr;
  return PyObject_CallMethodObjArgs(contextvars, names().copy_context, nullptr);
}

PyObject* call_get_running_loop(PyObject* asyncio, PyRef* error) {
  PyObject* loop = PyObject_CallMethodObjArgs(asyncio, names().get_running_loop, nullptr);
  // `*error` is written only on failure.
  if (!loop) *error = take_error();
  return loop;
}

PyObject* warnings_warn(PyObject* warnings, const char* message, PyObject* category,
                        int stacklevel) {
  PyRef msg = PyRef::steal(PyUnicode_FromString(message));
  if (!msg) return nullptr;
  // Also null when a warnings filter turns the warning into an exception.
  return PyObject_CallMethod(warnings, "warn", "OOi", msg.get(), category, stacklevel);
}

}  // namespace korvane::py
