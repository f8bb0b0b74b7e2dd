#include "pending_error.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "convert.h"
#include "error_indicator.h"
#include "errors.h"
#include "lock_state.h"
#include "pyref.h"

namespace korvane::py {
namespace {

struct ClassCell {
  std::once_flag once;
  std::atomic<PyObject*> cls{nullptr};
};

// Never destroyed: the classes live as long as the process.
ClassCell* cells() {
  static ClassCell* c = new ClassCell[kModuleExceptionCount + 2];
  return c;
}

// Why a class could not be made: the interpreter's error, as text, taken
// while the lock was held by the creating thread.
std::string describe_current_error() {
  PyRef exc = take_error();
  std::string text;
  if (exc) {
    text = type_name(Py_TYPE(exc.get()));
    PyRef s = PyRef::steal(PyObject_Str(exc.get()));
    if (const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr) {
      text += ": ";
      text += u;
    }
  }
  PyErr_Clear();
  return text;
}

PyObject* create_class(int index, PyObject* base) {
  std::string qualified;
  const char* doc = nullptr;
  if (index < kModuleExceptionCount) {
    qualified = std::string("korvane.exceptions.") + module_exception_name(index);
  } else if (index == kModuleExceptionCount) {
    qualified = "korvane._korvane.InternalFault";
    doc = "An internal fault of the korvane extension (a bug, not a failure of the cluster).";
  } else {
    qualified = "korvane._korvane.OperationFailed";
    doc = "An asynchronous operation of the korvane extension ended abnormally.";
  }
  return PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
}

PyObject* base_of(int index) {
  if (index == 0) return PyExc_Exception;
  if (index < kModuleExceptionCount) return exception_class(ExcClass::KorvaneError);
  if (index == kModuleExceptionCount) return PyExc_BaseException;
  return PyExc_Exception;
}

// Creates a class once per process. The thread waits on the once-guard
// without the interpreter lock, so a lock holder and a guard holder never
// wait for each other.
PyObject* class_at(int index) noexcept {
  ClassCell& cell = cells()[index];
  if (PyObject* c = cell.cls.load(std::memory_order_acquire)) return c;
  PyObject* base = base_of(index);  // made first, outside this class's guard
  if (!base) return nullptr;
  std::string failure;
  PyThreadState* saved = let_go_of_lock();
  try {
    std::call_once(cell.once, [&] {
      PyGILState_STATE st = ensure_lock();
      PyObject* cls = create_class(index, base);
      if (!cls) {
        failure = describe_current_error();
        release_ensured_lock(st);
        throw std::runtime_error("class creation failed");  // leaves the guard open
      }
      cell.cls.store(cls, std::memory_order_release);
      release_ensured_lock(st);
    });
  } catch (...) {
  }
  take_lock_back(saved);
  if (PyObject* c = cell.cls.load(std::memory_order_acquire)) return c;
  if (index == kModuleExceptionCount) {
    PyErr_SetString(PyExc_SystemError,
                    "korvane: the internal-fault exception class cannot be made");
    return nullptr;
  }
  PyObject* fault = class_at(kModuleExceptionCount);
  if (fault) {
    std::string msg = "Failed to initialize new exception type. " + failure;
    PyErr_SetString(fault, msg.c_str());
  }
  return nullptr;
}

PyObject* builtin(ExcClass cls) {
  switch (cls) {
    case ExcClass::TypeError:
      return PyExc_TypeError;
    case ExcClass::ValueError:
      return PyExc_ValueError;
    case ExcClass::IndexError:
      return PyExc_IndexError;
    case ExcClass::OverflowError:
      return PyExc_OverflowError;
    case ExcClass::RuntimeError:
      return PyExc_RuntimeError;
    default:
      return nullptr;
  }
}

}  // namespace

const char* module_exception_name(int index) noexcept {
  return kModuleExceptions[index].name.data();
}

PyObject* exception_class(ExcClass cls) noexcept {
  if (PyObject* b = builtin(cls)) return b;
  switch (cls) {
    case ExcClass::InternalFault:
      return class_at(kModuleExceptionCount);
    case ExcClass::OperationFailed:
      return class_at(kModuleExceptionCount + 1);
    default:
      return class_at(static_cast<int>(cls));
  }
}

void raise(const PendingError& error) noexcept {
  PyObject* cls = exception_class(error.cls);
  if (!cls) return;  // the class failure is the error now
  PyObject* msg = PyUnicode_DecodeUTF8(error.message.data(),
                                       static_cast<Py_ssize_t>(error.message.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

}  // namespace korvane::py
