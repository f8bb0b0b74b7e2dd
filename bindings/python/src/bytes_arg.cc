#include "bytes_arg.h"

#include <cstring>
#include <optional>

#include "convert.h"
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

// Whether a buffer holds one unsigned byte per item in one dimension:
// iterating over such an object yields exactly its raw bytes.
bool unsigned_byte_items(const Py_buffer& view) {
  if (view.ndim != 1 || view.itemsize != 1) return false;
  const char* f = view.format;
  if (!f) return true;  // no format means unsigned bytes
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
  return f[0] == 'B' && f[1] == '\0';
}

// A sequence of unsigned bytes in one contiguous piece (a memoryview of
// bytes, an array('B'), a NumPy uint8 vector) in one copy: the same bytes
// that iterating over it would give, item by item. Nothing for any other
// object; the item path then decides.
std::optional<OwnedBytes> copy_byte_buffer(PyObject* data) {
  if (!PyObject_CheckBuffer(data)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  if (!unsigned_byte_items(view) || !PyBuffer_IsContiguous(&view, 'C')) return std::nullopt;
  std::vector<std::byte> bytes(static_cast<std::size_t>(view.len));
  if (view.len > 0) std::memcpy(bytes.data(), view.buf, bytes.size());
  return OwnedBytes(std::move(bytes));
}

// The contents of a bytes or bytearray (or subclass) object, in one copy.
OwnedBytes copy_direct(const char* data, Py_ssize_t size) {
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  if (size > 0) std::memcpy(bytes.data(), data, bytes.size());
  return OwnedBytes(std::move(bytes));
}

// The sequence path: one byte per item.
OwnedBytes copy_items(PyObject* data) {
  std::vector<std::byte> bytes;
  bytes.reserve(reserve_hint(data));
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
  if (PyBytes_Check(data)) return copy_direct(PyBytes_AsString(data), PyBytes_Size(data));
  if (PyByteArray_Check(data)) {
    return copy_direct(PyByteArray_AsString(data), PyByteArray_Size(data));
  }
  // Everything else is read item by item, whatever buffer it may expose (an
  // array of wider integers is its values, not its raw bytes); a sequence of
  // unsigned bytes is only copied faster.
  if (!PySequence_Check(data)) not_bytes_like();
  if (auto bytes = copy_byte_buffer(data)) return std::move(*bytes);
  return copy_items(data);
}

}  // namespace korvane::py
