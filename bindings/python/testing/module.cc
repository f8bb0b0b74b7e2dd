// korvane._korvane_testing: test-only operations for korvane._korvane.
//
// This extension holds no copy of the SDK: it is linked against the
// korvane._korvane shared object itself (recorded by its file name and found
// next to this file), so its operations run on that object's runtime, bridge
// and exception classes. Two copies of the SDK in one process would mean two
// runtimes and two copies of the protocol descriptors, which protobuf refuses.

#include "hooks.h"

namespace {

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

}  // namespace

PyMODINIT_FUNC PyInit__korvane_testing() {
  // Loading this file loaded korvane._korvane's code; importing it runs its
  // initialisation (exception classes, value types), which the hooks use.
  PyObject* core = PyImport_ImportModule("korvane._korvane");
  if (!core) return nullptr;
  Py_DECREF(core);
  kDef.m_methods = korvane::py::hook_methods();
  return PyModule_Create(&kDef);
}
