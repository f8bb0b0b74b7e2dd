#include "batch.h"

#include "call_guard.h"
#include "convert.h"
#include "error_indicator.h"
#include "pyref.h"

namespace korvane::py {
namespace {

// A pending TypeError (exactly that class) is replaced by one whose message
// has the "argument '<arg>': " prefix and whose cause is the replaced one's
// cause; any other error stays as it is. Then throws.
[[noreturn]] void rethrow_list_error(const char* arg) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_py_error();
  PyRef old = take_error();
  if (!Py_IS_TYPE(old.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    restore_error(std::move(old));
    throw_py_error();
  }
  // A Python str throughout: a message holding a NUL or a lone surrogate
  // stays whole, and stays a TypeError.
  PyRef msg = PyRef::steal(check(PyUnicode_FromFormat("argument '%s': %S", arg, old.get())));
  PyRef replacement =
      PyRef::steal(check(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr)));
  if (PyObject* cause = PyException_GetCause(old.get())) {  // new reference
    PyException_SetCause(replacement.get(), cause);         // steals it
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  throw_py_error();
}

[[noreturn]] void list_type_error(const std::string& msg, const char* arg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  rethrow_list_error(arg);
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
  if (!it) rethrow_list_error(arg);
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get())) list_type_error(cast_message(item.get(), "str"), arg);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (!data) throw_py_error();  // UnicodeEncodeError, unchanged
    out.emplace_back(data, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) rethrow_list_error(arg);
  return out;
}

}  // namespace korvane::py
