#pragma once

#include <cstdint>
#include <string>

#include "py.h"

namespace korvane::py {

// Every exception class the module raises with a message of its own. The
// first fourteen are the classes of `korvane.exceptions`, in the order in
// which the submodule lists them.
enum class ExcClass : std::uint8_t {
  KorvaneError,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  InvalidArgument,
  FileIncomplete,
  DirectoryNotEmpty,
  IsADirectory,
  AuthenticationFailed,
  NoWorkerAvailable,
  MasterUnavailable,
  RpcError,
  IoError,
  ConfigError,
  // Built-in classes.
  TypeError,
  ValueError,
  IndexError,
  OverflowError,
  RuntimeError,
  // The binding layer's own faults: a broken invariant inside the module
  // (derives from BaseException, so `except Exception` does not swallow it),
  // and an operation that ended abnormally inside the bridge (an Exception).
  InternalFault,
  OperationFailed,
};

inline constexpr int kModuleExceptionCount = 14;

// An exception that has not become a Python object yet: a class and an owned
// UTF-8 message. It needs no interpreter lock, so an operation on a runtime
// thread can produce one; it is raised with the message as the only argument.
struct PendingError {
  ExcClass cls;
  std::string message;
};

// Sets the Python error indicator from a pending error. Needs the lock.
void raise(const PendingError& error) noexcept;

// Borrowed reference to the class object, created on first use (the class
// cells live for the process). Null with the Python error set on failure.
PyObject* exception_class(ExcClass cls) noexcept;

// The class name of a `korvane.exceptions` class ("NotFound").
const char* module_exception_name(int index) noexcept;

}  // namespace korvane::py
