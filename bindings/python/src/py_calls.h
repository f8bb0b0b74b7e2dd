#pragma once
// Calls into the interpreter shared by the bridge, its deliveries and the
// blocking road. Method names, asyncio.get_running_loop and the contextvars
// module are looked up once and kept for the process; the calls below that
// look their function up at each call say so. Everything here needs the lock.

#include "py.h"
#include "pyref.h"

namespace korvane::py {

// Interned method names.
struct Names {
  PyObject* cancelled = PyUnicode_InternFromString("cancelled");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  PyObject* remove_done_callback = PyUnicode_InternFromString("remove_done_callback");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  PyObject* add_reader = PyUnicode_InternFromString("add_reader");
  PyObject* get_running_loop = PyUnicode_InternFromString("get_running_loop");
  PyObject* copy_context = PyUnicode_InternFromString("copy_context");
  // Keyword arguments {"context": None}.
  PyObject* no_context = Py_BuildValue("{s:O}", "context", Py_None);
};
const Names& names();

// Prints the pending exception to standard error and clears it.
void print_error(PyObject* context);

// future.cancelled(); an exception is printed and counts as "not cancelled".
bool future_cancelled(PyObject* future);

// asyncio.get_running_loop (borrowed; null with the error set when it cannot
// be looked up).
PyObject* cached_get_running_loop();

// contextvars.copy_context(), looked up on the module (imported once and
// kept) at each call, so that a replaced function is the one called: a new
// reference, or null with the Python error set.
PyObject* copy_context();

// asyncio's get_running_loop() as a method call on `asyncio`, looked up at
// each call: a new reference to the loop, or null with the call's exception
// taken into *error.
PyObject* call_get_running_loop(PyObject* asyncio, PyRef* error);

// warnings.warn(message, category, stacklevel) on the given module; the
// call's result (new reference) or null with the Python error set.
PyObject* warnings_warn(PyObject* warnings, const char* message, PyObject* category,
                        int stacklevel);

}  // namespace korvane::py
