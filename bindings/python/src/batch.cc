/*
 * Turns a Python sequence of str into UTF-8 strings that no longer depend on the Python objects.
 * Type and iteration errors name the argument, while an encoding error passes through as raised.
 */
#include "batch.h"

#include "call_guard.h"
#include "convert.h"
#include "pyref.h"

namespace korvane::py {
namespace {

[[noreturn]] void list_type_error(const std::string& msg, const char* arg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  rethrow_with_arg(arg);
}

}  // namespace

std::vector<std::string> extract_path_list(PyObject* obj, const char* arg) {
  // A lone path must be wrapped: taken as a sequence it would be a list of
  // one-character paths.
  if (PyUnicode_Check(obj)) {
    list_type_error(
        "a 'str' cannot be converted into a list of paths; wrap a single path in a list", arg);
  }
  if (!PySequence_Check(obj)) list_type_error(cast_message(obj, "Sequence"), arg);
  std::vector<std::string> out;
  out.reserve(reserve_hint(obj));
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) rethrow_with_arg(arg);
  // Each item's reference is dropped at the end of its round, so the bytes are copied before that.
  // The explicit size keeps an embedded NUL.
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get())) list_type_error(cast_message(item.get(), "str"), arg);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (!data) throw_py_error();  // UnicodeEncodeError, unchanged
    out.emplace_back(data, static_cast<std::size_t>(size));
  }
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) rethrow_with_arg(arg);
  return out;
}

}  // namespace korvane::py
