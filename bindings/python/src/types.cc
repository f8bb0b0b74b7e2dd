#include "types.h"

#include <structmember.h>

#include <array>
#include <cstring>
#include <string>

#include "convert.h"
#include "enum_table.h"
#include "error_indicator.h"
#include "pyref.h"

namespace korvane::py {
namespace {

// One row per class, in ClassId order: its name in the module and the
// function that describes it (each lives with its class).
struct ClassRow {
  ClassId id;
  const char* name;
  ClassSpec (*type_spec)();
};

constexpr ClassRow kClasses[] = {
    {.id = ClassId::Config, .name = "Config", .type_spec = config_class_spec},
    {.id = ClassId::WriteType, .name = "WriteType", .type_spec = write_type_class_spec},
    {.id = ClassId::ReadType, .name = "ReadType", .type_spec = read_type_class_spec},
    {.id = ClassId::URIStatus, .name = "URIStatus", .type_spec = uri_status_class_spec},
    {.id = ClassId::URIStatusList,
     .name = "URIStatusList",
     .type_spec = uri_status_list_class_spec},
    {.id = ClassId::URIStatusListIter,
     .name = "_URIStatusListIter",
     .type_spec = uri_status_list_iter_class_spec},
    {.id = ClassId::OpenFileOptions,
     .name = "OpenFileOptions",
     .type_spec = open_file_options_class_spec},
    {.id = ClassId::CreateFileOptions,
     .name = "CreateFileOptions",
     .type_spec = create_file_options_class_spec},
    {.id = ClassId::DeleteOptions, .name = "DeleteOptions", .type_spec = delete_options_class_spec},
    {.id = ClassId::AsyncKorvane, .name = "AsyncKorvane", .type_spec = async_korvane_class_spec},
    {.id = ClassId::Korvane, .name = "Korvane", .type_spec = korvane_class_spec},
    {.id = ClassId::AsyncFileReader,
     .name = "AsyncFileReader",
     .type_spec = async_file_reader_class_spec},
    {.id = ClassId::AsyncFileWriter,
     .name = "AsyncFileWriter",
     .type_spec = async_file_writer_class_spec},
    {.id = ClassId::FileReader, .name = "FileReader", .type_spec = file_reader_class_spec},
    {.id = ClassId::FileWriter, .name = "FileWriter", .type_spec = file_writer_class_spec},
    {.id = ClassId::AsyncWorkerClient,
     .name = "AsyncWorkerClient",
     .type_spec = async_worker_client_class_spec},
    {.id = ClassId::WorkerClient, .name = "WorkerClient", .type_spec = worker_client_class_spec},
};
static_assert(is_enum_table(kClasses, &ClassRow::id, kClassCount),
              "kClasses: one row per class, in ClassId order");

// Filled once under the interpreter lock; never emptied.
struct Cell {
  PyTypeObject* type = nullptr;
  bool finished = false;
  bool finishing = false;  // `finish` is making instances of the class
};
std::array<Cell, kClassCount> cells;

// The tp_alloc of every class. An instance is made only by new_instance,
// which constructs its native value right after allocating it. The class
// attributes are writable, so a program can point a class's __new__ at
// object.__new__, which allocates through this slot and returns the instance
// as it is: one whose value was never constructed, and every method, getter
// and the release would then work on raw zeroes. That path is refused here.
PyObject* refuse_allocation(PyTypeObject* type, Py_ssize_t) {
  return refuse_construction(type, nullptr, nullptr);
}

PyTypeObject* make_type(const char* bare_name, const ClassSpec& cs) {
  // The interpreter keeps pointing at the type's name: it must live forever.
  std::string full = std::string("korvane._korvane.") + bare_name;
  char* name = new char[full.size() + 1];
  std::memcpy(name, full.c_str(), full.size() + 1);

  std::vector<PyType_Slot> slots = cs.slots;
  bool has_new = false;
  for (const PyType_Slot& s : slots) has_new = has_new || s.slot == Py_tp_new;
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_construction)});
  slots.push_back({Py_tp_alloc, reinterpret_cast<void*>(&refuse_allocation)});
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

const char* class_name(ClassId id) noexcept { return kClasses[static_cast<int>(id)].name; }

PyTypeObject* class_object(ClassId id) noexcept {
  Cell& cell = cells[static_cast<int>(id)];
  if (cell.finished || cell.finishing) return cell.type;
  struct Finishing {
    Cell& c;
    ~Finishing() { c.finishing = false; }
  };
  try {
    const ClassRow& row = kClasses[static_cast<int>(id)];
    ClassSpec cs = row.type_spec();
    if (!cell.type) {
      cell.type = make_type(row.name, cs);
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
