#include "call_guard.h"

namespace korvane::py {

void raise_sub_interpreter_refusal() noexcept {
  PyErr_SetString(PyExc_RuntimeError,
                  "korvane._korvane does not support sub-interpreters: it can be used only in "
                  "the main interpreter of a process");
}

void raise_internal_fault(const char* what) noexcept {
  const char* text = (what && *what) ? what : "an internal fault occurred in the korvane extension";
  // Keep the class failure's own error if the class cannot be made.
  if (PyObject* cls = exception_class(ExcClass::InternalFault)) PyErr_SetString(cls, text);
}

}  // namespace korvane::py
