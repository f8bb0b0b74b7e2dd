#include "types.h"

#include <structmember.h>

#include <array>
#include <cstring>
#include <string>

#include "convert.h"
#include "error_indicator.h"
#include "pyref.h"

namespace korvane::py {
namespace {

using SpecFn = ClassSpec (*)();

constexpr std::array<SpecFn, kClassCount> kSpecs = {
    config_class_spec,
    write_type_class_spec,
    read_type_class_spec,
    uri_status_class_spec,
    uri_status_list_class_spec,
    uri_status_list_iter_class_spec,
    open_file_options_class_spec,
    create_file_options_class_spec,
    delete_options_class_spec,
    async_korvane_class_spec,
    korvane_class_spec,
    async_file_reader_class_spec,
    async_file_writer_class_spec,
    file_reader_class_spec,
    file_writer_class_spec,
    async_worker_client_class_spec,
    worker_client_class_spec,
};

constexpr std::array<const char*, kClassCount> kNames = {
    "Config",          "WriteType",          "ReadType",        "URIStatus",
    "URIStatusList",   "_URIStatusListIter", "OpenFileOptions", "CreateFileOptions",
    "DeleteOptions",   "AsyncKorvane",       "Korvane",         "AsyncFileReader",
    "AsyncFileWriter", "FileReader",         "FileWriter",      "AsyncWorkerClient",
    "WorkerClient",
};

// Filled once under the interpreter lock; never emptied.
struct Cell {
  PyTypeObject* type = nullptr;
  bool finished = false;
  bool finishing = false;  // `finish` is making instances of the class
};
std::array<Cell, kClassCount> cells;

PyTypeObject* make_type(const ClassSpec& cs) {
  // The interpreter keeps pointing at the type's name: it must live forever.
  std::string full = std::string("korvane._korvane.") + cs.name;
  char* name = new char[full.size() + 1];
  std::memcpy(name, full.c_str(), full.size() + 1);

  std::vector<PyType_Slot> slots = cs.slots;
  bool has_new = false;
  for (const PyType_Slot& s : slots) has_new = has_new || s.slot == Py_tp_new;
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_construction)});
  if (cs.doc) slots.push_back({Py_tp_doc, const_cast<char*>(cs.doc)});
  // Copied by the interpreter at creation.
  PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, cs.weaklist_offset, READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  if (cs.weakrefs) slots.push_back({Py_tp_members, members});
  slots.push_back({0, nullptr});

  // Final (no BASETYPE), not collected (no HAVE_GC), no instance dict.
  PyType_Spec type_spec{name, cs.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

void raise_init_error(ClassId id) {
  PyRef cause = take_error();
  std::string msg = std::string("An error occurred while initializing class ") + class_name(id);
  PyRef err = PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str()));
  if (!err) return;
  if (cause) PyException_SetCause(err.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_RuntimeError, err.get());
}

}  // namespace

const char* class_name(ClassId id) noexcept { return kNames[static_cast<int>(id)]; }

PyTypeObject* class_object(ClassId id) noexcept {
  Cell& cell = cells[static_cast<int>(id)];
  if (cell.finished || cell.finishing) return cell.type;
  struct Finishing {
    Cell& c;
    ~Finishing() { c.finishing = false; }
  };
  try {
    ClassSpec cs = kSpecs[static_cast<int>(id)]();
    if (!cell.type) {
      cell.type = make_type(cs);
      if (!cell.type) {
        raise_init_error(id);
        return nullptr;
      }
    }
    cell.finishing = true;
    Finishing reset{cell};
    if (cs.finish && !cs.finish(reinterpret_cast<PyObject*>(cell.type))) {
      raise_init_error(id);
      return nullptr;
    }
  } catch (const PyErrOccurred&) {
    raise_init_error(id);
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    raise_init_error(id);
    return nullptr;
  }
  cell.finished = true;
  return cell.type;
}

PyTypeObject* class_or_throw(ClassId id) {
  if (PyTypeObject* t = class_object(id)) return t;
  PyErr_WriteUnraisable(nullptr);
  std::string msg = std::string("failed to create type object for `") + class_name(id) + "`";
  raise_internal_fault(msg.c_str());
  throw_py_error();
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* t = reinterpret_cast<PyObject*>(type);
  PyRef module = PyRef::steal(PyObject_GetAttrString(t, "__module__"));
  PyRef qualname = module ? PyRef::steal(PyObject_GetAttrString(t, "__qualname__")) : PyRef();
  if (!qualname) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%S.%S' instances", module.get(), qualname.get());
  return nullptr;
}

void report_release_fault(const char* what) noexcept {
  raise_internal_fault(what);
  PyErr_WriteUnraisable(nullptr);
}

void check_receiver(PyObject* self, ClassId id) {
  if (is_instance(self, id)) return;
  if (PyErr_Occurred()) throw_py_error();
  std::string msg = cast_message(self, class_name(id));
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw_py_error();
}

}  // namespace korvane::py
