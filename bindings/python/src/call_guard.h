#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>
#include <utility>

#include "pending_error.h"
#include "py.h"
#include "release_queue.h"

namespace korvane::py {

// Thrown by binding code when the Python error indicator is already set;
// call_guarded turns it back into a null return.
struct PyErrOccurred {};

// Throws PyErrOccurred; for the "returned null with the error set" cases.
[[noreturn]] inline void throw_py_error() { throw PyErrOccurred{}; }

// Returns `obj` or throws when it is null (the error is then set).
inline PyObject* check(PyObject* obj) {
  if (!obj) throw_py_error();
  return obj;
}

// Whether the calling thread runs in the process's main interpreter, the
// only one the module serves. A sub-interpreter cannot import the module, but
// in 3.11 it still reaches the classes through `object.__subclasses__()`.
inline bool in_main_interpreter() noexcept {
  return PyInterpreterState_GetID(PyInterpreterState_Get()) == 0;  // CPython numbers it 0
}

// Raises RuntimeError: the module is used from a sub-interpreter.
void raise_sub_interpreter_refusal() noexcept;

// Raises the internal-fault exception (a BaseException) with `what`, or a
// fixed text when the fault carries no message.
void raise_internal_fault(const char* what) noexcept;

// Turns whatever escaped `fn` into a Python error: the set indicator, a
// pending error, MemoryError for std::bad_alloc, or another C++ fault as the
// internal-fault exception. Every entry point from the interpreter into the
// module that can throw or touch the module's state goes through it (plain
// slots that do neither, such as an enum's hash or comparison, need not);
// it also drains the references released without the
// lock since the last entry. A call from a sub-interpreter is refused before
// anything runs: the module's state (cached asyncio and contextvars functions,
// loop channels, references queued for release) belongs to the main
// interpreter, and an object of another interpreter kept there outlives it or
// is released under the wrong one. The thread teardown that the interpreter
// performs on daemon threads at exit passes through untouched (swallowing it
// would abort the process).
template <class Fn>
auto call_guarded(Fn&& fn, decltype(fn()) failure) -> decltype(fn()) {
  if (!in_main_interpreter()) {
    raise_sub_interpreter_refusal();
    return failure;
  }
  drain_releases();
  try {
    return std::forward<Fn>(fn)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrOccurred&) {
  } catch (const PendingError& e) {
    raise(e);
  } catch (const std::bad_alloc&) {
    // Memory the system refused (an address-space limit, a large buffer):
    // the caller's MemoryError, not a fault of the module.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault(nullptr);
  }
  return failure;
}

template <class Fn>
PyObject* call_guarded(Fn&& fn) {
  return call_guarded(std::forward<Fn>(fn), static_cast<PyObject*>(nullptr));
}

}  // namespace korvane::py
