#pragma once

// The one way binding sources include the CPython headers: Py_ssize_t lengths
// for every "#"-format call, and nothing else defined before Python.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
