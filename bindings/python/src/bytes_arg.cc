#include "bytes_arg.h"

#include <cstring>

#include "pending_error.h"
#include "pyref.h"

namespace korvane::py {
namespace {

constexpr const char* kNotBytesLike =
    "`data` must be a bytes-like object (bytes, bytearray, memoryview)";

[[noreturn]] void not_bytes_like() {
  PyErr_Clear();  // the underlying error is not kept as a cause
  throw PendingError{ExcClass::TypeError, kNotBytesLike};
}

// The buffer path: one copy of the raw bytes, whatever the item format.
OwnedBytes copy_buffer(PyObject* data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_RECORDS_RO) != 0) not_bytes_like();
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  if (!PyBuffer_IsContiguous(&view, 'C')) {
    throw PendingError{ExcClass::TypeError, "`data` must be a C-contiguous buffer"};
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(view.len));
  if (view.len > 0) std::memcpy(bytes.data(), view.buf, bytes.size());
  return OwnedBytes(std::move(bytes));
}

// The sequence path: one byte per item.
OwnedBytes copy_items(PyObject* data) {
  if (!PySequence_Check(data)) not_bytes_like();
  std::vector<std::byte> bytes;
  Py_ssize_t n = PySequence_Size(data);
  if (n < 0) {
    PyErr_Clear();
  } else {
    bytes.reserve(static_cast<std::size_t>(n));
  }
  PyRef it = PyRef::steal(PyObject_GetIter(data));
  if (!it) not_bytes_like();
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    if (!index) not_bytes_like();
    long long v = PyLong_AsLongLong(index.get());
    if ((v == -1 && PyErr_Occurred()) || v < 0 || v > 255) not_bytes_like();
    bytes.push_back(static_cast<std::byte>(v));
  }
  if (PyErr_Occurred()) not_bytes_like();
  return OwnedBytes(std::move(bytes));
}

}  // namespace

OwnedBytes extract_bytes_like(PyObject* data) {
  if (PyUnicode_Check(data)) {
    throw PendingError{
        ExcClass::TypeError,
        "`data` must be a bytes-like object (bytes, bytearray, memoryview); got str. "
        "Encode it explicitly with `s.encode(\"utf-8\")` first."};
  }
  if (PyObject_CheckBuffer(data)) return copy_buffer(data);
  return copy_items(data);
}

}  // namespace korvane::py
