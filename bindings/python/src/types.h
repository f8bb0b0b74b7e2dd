#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "call_guard.h"
#include "convert.h"
#include "py.h"

namespace korvane::py {

// The classes of the module, in the order module initialisation adds them
// (the order of the class table in types.cc, which gives each its name and
// its description).
enum class ClassId : int {
  Config,
  WriteType,
  ReadType,
  URIStatus,
  URIStatusList,
  URIStatusListIter,
  OpenFileOptions,
  CreateFileOptions,
  DeleteOptions,
  AsyncKorvane,
  Korvane,
  AsyncFileReader,
  AsyncFileWriter,
  FileReader,
  FileWriter,
  AsyncWorkerClient,
  WorkerClient,
};
// WorkerClient is the last class.
inline constexpr int kClassCount = static_cast<int>(ClassId::WorkerClient) + 1;

// What a class contributes to its type object. The frame adds the
// name (from the class table), the flags (final, no cyclic GC, no instance dict), the refusing
// constructor when `slots` has no Py_tp_new, and the weak-reference member.
struct ClassSpec {
  const char* doc;  // null for no docstring
  int basicsize;
  bool weakrefs = false;  // then `weaklist_offset` is used
  Py_ssize_t weaklist_offset = 0;
  std::vector<PyType_Slot> slots;  // protocol slots, methods, getsets, dealloc
  // Runs once the class object exists (class attributes such as enum members).
  // Returns false with the Python error set on failure.
  bool (*finish)(PyObject* cls) = nullptr;
};

// One function per class builds its description; each lives with its class.
ClassSpec config_class_spec();
ClassSpec write_type_class_spec();
ClassSpec read_type_class_spec();
ClassSpec uri_status_class_spec();
ClassSpec uri_status_list_class_spec();
ClassSpec uri_status_list_iter_class_spec();
ClassSpec open_file_options_class_spec();
ClassSpec create_file_options_class_spec();
ClassSpec delete_options_class_spec();
ClassSpec async_korvane_class_spec();
ClassSpec korvane_class_spec();
ClassSpec async_file_reader_class_spec();
ClassSpec async_file_writer_class_spec();
ClassSpec file_reader_class_spec();
ClassSpec file_writer_class_spec();
ClassSpec async_worker_client_class_spec();
ClassSpec worker_client_class_spec();

// The class object (borrowed; lives for the process), made on first use.
// On a failure during import: RuntimeError "An error occurred while
// initializing class <Name>" with the cause attached; null returned.
PyTypeObject* class_object(ClassId id) noexcept;

// As class_object for later users: a failure is reported as unraisable and
// the internal-fault exception "failed to create type object for `<Name>`"
// is thrown.
PyTypeObject* class_or_throw(ClassId id);

// The bare class name, e.g. "Config".
const char* class_name(ClassId id) noexcept;

// The tp_new of classes without a constructor.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// ---- instances holding one native value ----

template <class T>
struct Instance {
  PyObject_HEAD T value;
};

// Instance layout with a weak-reference list (AsyncKorvane, Korvane).
struct WeakHead {
  PyObject_HEAD PyObject* weaklist;
};

template <class T>
struct WeakInstance {
  WeakHead head;
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

template <class T>
T& weak_value_of(PyObject* self) {
  return reinterpret_cast<WeakInstance<T>*>(self)->value;
}

// Whether obj is an instance of the class (the classes are final).
inline bool is_instance(PyObject* obj, ClassId id) {
  PyTypeObject* t = class_object(id);
  return t && Py_IS_TYPE(obj, t);
}

// The value of an argument that must be an instance of the class (borrowed),
// or TypeError "argument '<arg>': '<type>' object cannot be cast as
// '<Class>'" (thrown).
template <class T>
T& instance_value(PyObject* obj, ClassId id, const char* arg) {
  if (!is_instance(obj, id)) throw_cast_error(obj, class_name(id), arg);
  return value_of<T>(obj);
}

// A zeroed instance whose native value the caller constructs at once. The
// class's own tp_alloc refuses (see types.cc), so this is the only way to one.
inline PyObject* alloc_instance(PyTypeObject* type) { return PyType_GenericAlloc(type, 0); }
// The class's release function, read through the slot accessor: the type
// object's layout is not part of the stable ABI.
inline void free_instance(PyTypeObject* type, PyObject* self) {
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
}

// Allocates an instance of the class and moves `value` into it. Returns a
// new reference; throws PyErrOccurred (value released) on failure.
template <class T>
PyObject* new_instance(ClassId id, T&& value) {
  PyTypeObject* type = class_or_throw(id);
  PyObject* self = alloc_instance(type);
  if (!self) throw_py_error();
  new (&reinterpret_cast<Instance<std::decay_t<T>>*>(self)->value)
      std::decay_t<T>(std::forward<T>(value));
  return self;
}

template <class T>
PyObject* new_weak_instance(ClassId id, T&& value) {
  PyTypeObject* type = class_or_throw(id);
  PyObject* self = alloc_instance(type);  // zeroed: no weak references yet
  if (!self) throw_py_error();
  new (&reinterpret_cast<WeakInstance<std::decay_t<T>>*>(self)->value)
      std::decay_t<T>(std::forward<T>(value));
  return self;
}

// Reports a fault raised while releasing an instance's value as unraisable.
void report_release_fault(const char* what) noexcept;

// The dealloc slot for Instance<T>.
template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  try {
    reinterpret_cast<Instance<T>*>(self)->value.~T();
  } catch (const std::exception& e) {
    report_release_fault(e.what());
  } catch (...) {
    report_release_fault(nullptr);
  }
  free_instance(type, self);
  Py_DECREF(type);  // instances of heap types hold their class
}

template <class T>
void dealloc_weak_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = reinterpret_cast<WeakInstance<T>*>(self);
  try {
    inst->value.~T();
  } catch (const std::exception& e) {
    report_release_fault(e.what());
  } catch (...) {
    report_release_fault(nullptr);
  }
  if (inst->head.weaklist) PyObject_ClearWeakRefs(self);
  free_instance(type, self);
  Py_DECREF(type);
}

template <class T>
ClassSpec basic_spec(const char* doc) {
  ClassSpec s;
  s.doc = doc;
  s.basicsize = static_cast<int>(sizeof(Instance<T>));
  s.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<T>)});
  return s;
}

template <class T>
ClassSpec weakref_spec(const char* doc) {
  ClassSpec s;
  s.doc = doc;
  s.basicsize = static_cast<int>(sizeof(WeakInstance<T>));
  s.weakrefs = true;
  s.weaklist_offset = static_cast<Py_ssize_t>(offsetof(WeakHead, weaklist));
  s.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_weak_instance<T>)});
  return s;
}

// Receiver check of methods: "'<type>' object cannot be cast as '<Class>'"
// (TypeError, no argument name).
void check_receiver(PyObject* self, ClassId id);

}  // namespace korvane::py
