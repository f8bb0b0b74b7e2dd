#include "convert.h"

#include <algorithm>
#include <limits>

#include "call_guard.h"
#include "error_indicator.h"

namespace korvane::py {

namespace {

// The text of a str that a name getter returned (a new reference, or null).
std::string name_text(PyObject* name) {
  std::string out;
  if (name) {
    if (const char* u = PyUnicode_AsUTF8AndSize(name, nullptr)) out = u;
    Py_DECREF(name);
  }
  if (out.empty()) PyErr_Clear();
  return out;
}

}  // namespace

std::string type_qualname(PyObject* obj) {
  std::string out = name_text(PyType_GetQualName(Py_TYPE(obj)));
  return out.empty() ? "object" : out;
}

std::string type_name(PyTypeObject* type) { return name_text(PyType_GetName(type)); }

std::string cast_message(PyObject* obj, std::string_view target) {
  std::string m = "'" + type_qualname(obj) + "' object cannot be cast as '";
  m += target;
  m += "'";
  return m;
}

std::size_t reserve_hint(PyObject* obj) {
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return std::min(static_cast<std::size_t>(n), kReserveHintCap);
}

void throw_cast_error(PyObject* obj, std::string_view target, const char* arg) {
  std::string msg = std::string("argument '") + arg + "': " + cast_message(obj, target);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw_py_error();
}

void check_exc_type(PyObject* obj, const char* arg) {
  if (obj && obj != Py_None && !PyType_Check(obj)) throw_cast_error(obj, "type", arg);
}

namespace {

// A new TypeError "argument '<arg>': <exc's message>" with exc's cause, or
// null with the error set. The message is made as a Python str, so that one
// holding a NUL or a lone surrogate is kept whole rather than cut or lost.
PyRef prefixed_type_error(PyObject* exc, const char* arg) {
  PyRef msg = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", arg, exc));
  if (!msg) return PyRef();
  PyRef prefixed = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (!prefixed) return PyRef();
  if (PyObject* cause = PyException_GetCause(exc)) {  // new reference
    PyException_SetCause(prefixed.get(), cause);      // steals it
  }
  return prefixed;
}

}  // namespace

void rethrow_with_arg(const char* arg) {
  if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyRef exc = take_error();
    // Only a plain TypeError gets the prefix; a subclass keeps its identity.
    if (exc && Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
      if (PyRef prefixed = prefixed_type_error(exc.get(), arg)) {
        PyErr_SetObject(PyExc_TypeError, prefixed.get());
        throw_py_error();
      }
      PyErr_Clear();  // the message could not be made: the error stays as raised
    }
    restore_error(std::move(exc));
  }
  throw_py_error();
}

std::string_view to_string_view(PyObject* obj, const char* arg) {
  if (!PyUnicode_Check(obj)) throw_cast_error(obj, "str", arg);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) throw_py_error();  // UnicodeEncodeError, unchanged
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string to_string(PyObject* obj, const char* arg) {
  return std::string(to_string_view(obj, arg));
}

namespace {

// NumPy's boolean scalar, recognised by name so that NumPy need not be
// imported: a type named "bool_" or "bool" from the module "numpy".
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(name.get()) &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

bool to_bool(PyObject* obj, const char* arg) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (!is_numpy_bool(obj)) throw_cast_error(obj, "bool", arg);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    PyErr_Clear();
    PyRef type_str = PyRef::steal(PyObject_Str(type));
    const char* ts = type_str ? PyUnicode_AsUTF8AndSize(type_str.get(), nullptr) : nullptr;
    if (!ts) throw_py_error();
    std::string msg = std::string("argument '") + arg + "': object of type '" + ts +
                      "' does not define a '__bool__' conversion";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw_py_error();
  }
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
  if (!result) rethrow_with_arg(arg);
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  throw_cast_error(result.get(), "bool", arg);
}

std::int64_t to_i64(PyObject* obj, const char* arg) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) rethrow_with_arg(arg);
  // The C long conversion (64 bits here): its OverflowError text, "Python
  // int too large to convert to C long", is the one Python users know.
  static_assert(sizeof(long) == sizeof(std::int64_t));
  long v = PyLong_AsLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw_py_error();  // OverflowError, unchanged
  return v;
}

std::int32_t to_i32(PyObject* obj, const char* arg) {
  std::int64_t v = to_i64(obj, arg);
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_py_error();
  }
  return static_cast<std::int32_t>(v);
}

std::uint64_t to_u64(PyObject* obj, const char* arg) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) rethrow_with_arg(arg);
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  unsigned long v = PyLong_AsUnsignedLong(index.get());
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_py_error();
  return v;
}

PyRef str_from(std::string_view utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
  return PyRef::steal(check(s));
}

PyRef int_from(std::int64_t v) { return PyRef::steal(check(PyLong_FromLongLong(v))); }
PyRef uint_from(std::uint64_t v) { return PyRef::steal(check(PyLong_FromUnsignedLongLong(v))); }
PyRef bool_from(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
PyRef none() { return PyRef::borrow(Py_None); }

}  // namespace korvane::py
