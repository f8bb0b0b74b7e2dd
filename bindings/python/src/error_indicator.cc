/*
 * Bridges the single-exception calls of limited API 3.12 and later and the older type, value,
 * traceback triple.
 */
#include "error_indicator.h"

namespace korvane::py {

PyRef take_error() noexcept {
#if Py_LIMITED_API + 0 >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Normalising leaves the traceback unattached; it would be lost with `tb` below.
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

void restore_error(PyRef exc) noexcept {
  if (!exc) return;
#if Py_LIMITED_API + 0 >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  // PyErr_Restore steals all three references, and Py_TYPE only borrows.
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace korvane::py
