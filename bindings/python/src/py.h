#pragma once

// The one way binding sources include the CPython headers: Py_ssize_t lengths
// for every "#"-format call, and nothing else defined before Python.h. The
// build defines Py_LIMITED_API (bindings/python/CMakeLists.txt): the modules
// run on every CPython since that version, and a name outside the stable ABI
// does not compile.
#ifndef Py_LIMITED_API
#error "the extension modules are built against CPython's limited API: define Py_LIMITED_API"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
