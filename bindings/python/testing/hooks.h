#pragma once

#include "py.h"

namespace korvane::py {

// The functions of korvane._korvane_testing (a null-terminated table).
PyMethodDef* hook_methods();

// blocking_writer(config, path, *, block_size_bytes=None, write_type=None): a
// FileWriter for `path`, parents created (writer_hooks.cc).
PyObject* blocking_writer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korvane::py
