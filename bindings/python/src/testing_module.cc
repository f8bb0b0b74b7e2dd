// korvane._korvane_testing: the test-only face of a few operations that live
// inside korvane._korvane. This module contains none of the SDK (two copies
// of the protocol descriptors in one process would abort it): at import it
// finds korvane._korvane's shared object, which is already loaded, and takes
// the table of test functions that object exports for this purpose.

#include <dlfcn.h>

#include <string>

#include "py.h"

namespace {

using MethodsFn = PyMethodDef* (*)();

PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT,
    "_korvane_testing",
    "Test-only operations of korvane._korvane (bridge, guard, errors, value classes).",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMethodDef* load_methods() {
  PyObject* core = PyImport_ImportModule("korvane._korvane");
  if (!core) return nullptr;
  PyObject* file = PyObject_GetAttrString(core, "__file__");
  Py_DECREF(core);
  if (!file) return nullptr;
  const char* path = PyUnicode_AsUTF8(file);
  std::string p = path ? path : "";
  Py_DECREF(file);
  if (!path) return nullptr;
  // RTLD_NOLOAD: only a handle to the copy the interpreter already loaded.
  void* handle = dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) {
    PyErr_Format(PyExc_ImportError, "korvane._korvane_testing: cannot reach %s: %s", p.c_str(), dlerror());
    return nullptr;
  }
  auto fn = reinterpret_cast<MethodsFn>(dlsym(handle, "korvane_testing_methods_v1"));
  dlclose(handle);  // the interpreter's own handle keeps the object loaded
  if (!fn) {
    PyErr_SetString(PyExc_ImportError, "korvane._korvane_testing: korvane._korvane exports no test hooks");
    return nullptr;
  }
  return fn();
}

}  // namespace

PyMODINIT_FUNC PyInit__korvane_testing() {
  PyMethodDef* methods = load_methods();
  if (!methods) return nullptr;
  kDef.m_methods = methods;
  return PyModule_Create(&kDef);
}
