// The module entry: sizes the shared runtime, then fills the module with its
// version, the exceptions submodule, the classes and enable_tracing.

#include <pthread.h>

#include "call_guard.h"
#include "exit_guard.h"
#include "fallback_delivery.h"
#include "loop_registry.h"
#include "main_thread.h"
#include "pending_error.h"
#include "pyref.h"
#include "release_queue.h"
#include "rt/runtime.h"
#include "rt/settings.h"
#include "tracing.h"
#include "types.h"
#include "version.h"

namespace korvane::py {
namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_korvane",
    "The native extension module of the Korvane client library.\n\n"
    "Long-running I/O runs with the interpreter lock released (the blocking\n"
    "stream methods release it around their waits); only the blocking\n"
    "`WorkerClient` keeps it while it waits for its worker.",
    0,  // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module made by the first successful initialisation; kept for the life
// of the process.
PyObject* the_module = nullptr;

// Appends `name` to the module's __all__ (made on first use), then sets the
// attribute.
bool add(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return false;
  }
  PyRef n = PyRef::steal(PyUnicode_FromString(name));
  if (!n || PyList_Append(all.get(), n.get()) < 0) return false;
  return PyObject_SetAttr(module, n.get(), value) == 0;
}

bool make_exceptions(PyObject* module) {
  PyRef sub = PyRef::steal(PyModule_New("exceptions"));
  if (!sub) return false;
  for (int i = 0; i < kModuleExceptionCount; ++i) {
    PyObject* cls = exception_class(static_cast<ExcClass>(i));
    if (!cls || !add(sub.get(), module_exception_name(i), cls)) return false;
  }
  PyRef name = PyRef::steal(PyModule_GetNameObject(sub.get()));
  if (!name) return false;
  const char* n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  return n && add(module, n, sub.get());
}

// A forked child has only the forking thread: state that other threads may
// have locked at the fork starts afresh.
void after_fork_in_child() {
  main_thread_after_fork();
  reset_release_queue_after_fork();
  reset_exit_guard_after_fork();
  reset_fallback_delivery_after_fork();
  reset_loop_registry_after_fork();
}

bool init_body(PyObject* module) {
  rt::configure_runtime(rt::settings_from_environment());
  if (!record_main_thread()) return false;
  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version || !add(module, "__version__", version.get())) return false;
  if (!make_exceptions(module)) return false;
  for (int i = 0; i < kClassCount; ++i) {
    PyTypeObject* cls = class_object(static_cast<ClassId>(i));
    if (!cls ||
        !add(module, class_name(static_cast<ClassId>(i)), reinterpret_cast<PyObject*>(cls))) {
      return false;
    }
  }
  PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
  if (!modname) return false;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&kEnableTracingDef, module, modname.get()));
  if (!fn) return false;
  PyRef fname = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!fname) return false;
  if (!PyUnicode_Check(fname.get())) {
    PyErr_SetString(PyExc_TypeError, "the function's __name__ is not a str");
    return false;
  }
  return add(module, PyUnicode_AsUTF8AndSize(fname.get(), nullptr), fn.get());
}

PyObject* init() {
  // Only the main interpreter, also when a sub-interpreter asks first: the
  // exit guard hooks the importing interpreter's atexit, and a sub-interpreter
  // still alive at exit is ended during the main one's finalisation, where
  // that hook cannot take the interpreter lock back and the process aborted.
  if (!in_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError,
                    "korvane._korvane does not support sub-interpreters: it can be imported only "
                    "in the main interpreter of a process");
    return nullptr;
  }
  if (the_module) return Py_NewRef(the_module);
  PyRef module = PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  if (!call_guarded([&] { return init_body(module.get()); }, false)) return nullptr;
  if (!install_exit_guard()) return nullptr;
  static bool fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)fork_handler;
  the_module = module.release();
  return Py_NewRef(the_module);
}

}  // namespace
}  // namespace korvane::py

// The only symbol the import machinery looks for.
PyMODINIT_FUNC PyInit__korvane() { return korvane::py::init(); }
