// DeleteOptions, OpenFileOptions, CreateFileOptions: keyword-only, immutable
// bundles of call options.

#include "options.h"

#include <cstdint>
#include <optional>
#include <string>

#include "args.h"
#include "convert.h"
#include "enums.h"
#include "quote.h"
#include "types.h"

namespace korvane::py {
namespace {

// The payload of an OpenFileOptions instance. It has no absent state: an omitted read type leaves
// the default in place, so the getter and the repr have a value to show in either case.
struct OpenFileValue {
  std::int32_t read_type = 2;  // Cache
};

// The payload of a CreateFileOptions instance. Unlike the read type above, what the caller left
// out stays recorded as absent, and the getters give it back as None. The two numbers use
// std::optional because 0 is a value a caller can pass, while write_type reserves 0 as its own
// mark for absence.
struct CreateFileValue {
  std::int32_t write_type = 0;  // 0: absent
  std::optional<std::int64_t> block_size_bytes;
  std::optional<std::int32_t> replication_max;
  bool recursive = false;
};

// An omitted argument and an explicit None both mean "absent".
PyObject* none_or_null(PyObject* obj) { return obj == Py_None ? nullptr : obj; }

// ---- DeleteOptions ----

constexpr SignatureOf<3> kDeleteNew{
    "DeleteOptions",
    "__new__",
    {{{"recursive", true}, {"unchecked", true}, {"korvane_only", true}}}};

// The type argument is ignored, as the ClassId picks the class of the new instance. The helpers
// report a bad argument by throwing, so the whole body runs inside call_guarded, which keeps C++
// exceptions from reaching the interpreter's C frames.
PyObject* delete_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    auto [r, u, k] = bind_tuple(kDeleteNew, args, kwargs);
    DeleteFlags f;
    f.recursive = to_bool_or_false(r, "recursive");
    f.unchecked = to_bool_or_false(u, "unchecked");
    f.korvane_only = to_bool_or_false(k, "korvane_only");
    return new_instance(ClassId::DeleteOptions, f);
  });
}

PyObject* delete_repr(PyObject* self) {
  const DeleteFlags& f = value_of<DeleteFlags>(self);
  return PyUnicode_FromFormat("DeleteOptions(recursive=%s, unchecked=%s, korvane_only=%s)",
                              bool_text(f.recursive), bool_text(f.unchecked),
                              bool_text(f.korvane_only));
}

// The member pointer is a template argument, so one body serves the three flags and each
// instantiation still has the plain getter signature the table needs. The closure pointer is
// therefore unused.
template <bool DeleteFlags::*Field>
PyObject* delete_flag(PyObject* self, void*) {
  return PyBool_FromLong(value_of<DeleteFlags>(self).*Field);
}

// The null setters make the attributes read-only, which keeps instances immutable, and the
// all-null entry ends the table. The table must have static storage, because the type's
// descriptors keep pointing into it after the class is made.
PyGetSetDef kDeleteGetset[] = {
    {"recursive", delete_flag<&DeleteFlags::recursive>, nullptr, nullptr, nullptr},
    {"unchecked", delete_flag<&DeleteFlags::unchecked>, nullptr, nullptr, nullptr},
    {"korvane_only", delete_flag<&DeleteFlags::korvane_only>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- OpenFileOptions ----

constexpr SignatureOf<1> kOpenNew{"OpenFileOptions", "__new__", {{{"read_type", true}}}};

// OpenFileOptions() and OpenFileOptions(read_type=None) both skip the conversion and store 2, so
// afterwards they cannot be told apart from an explicit request for that type.
PyObject* open_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    auto [rt] = bind_tuple(kOpenNew, args, kwargs);
    OpenFileValue v;
    if (PyObject* o = none_or_null(rt)) v.read_type = read_type_arg(o, "read_type");
    return new_instance(ClassId::OpenFileOptions, v);
  });
}

PyObject* open_repr(PyObject* self) {
  return PyUnicode_FromFormat("OpenFileOptions(read_type=%s)",
                              read_type_name(value_of<OpenFileValue>(self).read_type));
}

// Only the number is stored, so the Python value is obtained from it on access, inside the guard
// because the helper may throw.
PyObject* open_read_type(PyObject* self, void*) {
  return call_guarded([&] { return new_read_type(value_of<OpenFileValue>(self).read_type); });
}

PyGetSetDef kOpenGetset[] = {
    {"read_type", open_read_type, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- CreateFileOptions ----

constexpr SignatureOf<4> kCreateNew{"CreateFileOptions",
                                    "__new__",
                                    {{{"write_type", true},
                                      {"block_size_bytes", true},
                                      {"replication_max", true},
                                      {"recursive", true}}}};

// Each argument is converted only when present, in signature order. With block_size_bytes=0 the
// optional holds 0 and the getter returns 0; with None it stays empty and the getter returns None.
PyObject* create_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    auto [wt, bs, rm, rec] = bind_tuple(kCreateNew, args, kwargs);
    CreateFileValue v;
    if (PyObject* o = none_or_null(wt)) v.write_type = write_type_arg(o, "write_type");
    if (PyObject* o = none_or_null(bs)) v.block_size_bytes = to_i64(o, "block_size_bytes");
    if (PyObject* o = none_or_null(rm)) v.replication_max = to_i32(o, "replication_max");
    // This flag has no absent state to preserve, so it goes to its helper without passing through
    // none_or_null.
    v.recursive = to_bool_or_false(rec, "recursive");
    return new_instance(ClassId::CreateFileOptions, std::move(v));
  });
}

// Tests whether the optional is filled, not the number in it: 1048576 gives "Some(1048576)", 0
// gives "Some(0)" and an empty optional gives "None".
template <class T>
std::string some_or_none(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Shows absent options as None and present ones wrapped in Some(), so the text keeps the
// distinction that the payload makes. The write type needs its own test here because it marks
// absence with 0 rather than with an empty optional.
PyObject* create_repr(PyObject* self) {
  const CreateFileValue& v = value_of<CreateFileValue>(self);
  std::string wt =
      v.write_type ? std::string("Some(") + write_type_name(v.write_type) + ")" : "None";
  std::string text = "CreateFileOptions(write_type=" + wt +
                     ", block_size_bytes=" + some_or_none(v.block_size_bytes) +
                     ", replication_max=" + some_or_none(v.replication_max) +
                     ", recursive=" + bool_text(v.recursive) + ")";
  // The characters are copied into the new str, so the local string may go out of scope on return.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Absence is dealt with first, so the 0 mark is not passed to new_write_type as if it were a write
// type.
PyObject* create_write_type(PyObject* self, void*) {
  const CreateFileValue& v = value_of<CreateFileValue>(self);
  if (!v.write_type) Py_RETURN_NONE;
  return call_guarded([&] { return new_write_type(v.write_type); });
}

PyObject* create_block_size(PyObject* self, void*) {
  const auto& b = value_of<CreateFileValue>(self).block_size_bytes;
  if (!b) Py_RETURN_NONE;
  return PyLong_FromLongLong(*b);
}

// A 32-bit value fits a C long on every platform, so the conversion cannot lose digits.
PyObject* create_replication_max(PyObject* self, void*) {
  const auto& r = value_of<CreateFileValue>(self).replication_max;
  if (!r) Py_RETURN_NONE;
  return PyLong_FromLong(*r);
}

PyObject* create_recursive(PyObject* self, void*) {
  return PyBool_FromLong(value_of<CreateFileValue>(self).recursive);
}

PyGetSetDef kCreateGetset[] = {
    {"write_type", create_write_type, nullptr, nullptr, nullptr},
    {"block_size_bytes", create_block_size, nullptr, nullptr, nullptr},
    {"replication_max", create_replication_max, nullptr, nullptr, nullptr},
    {"recursive", create_recursive, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

DeleteFlags delete_options_arg(PyObject* obj, const char* arg) {
  return instance_value<DeleteFlags>(obj, ClassId::DeleteOptions, arg);
}

// The payload type given to basic_spec must be the one that delete_new stores and value_of reads
// back. In the docstring, the part up to the "--" line is what CPython exposes as
// __text_signature__; it is recognised only if it starts with the class's name and keeps that
// exact ending, so update it together with kDeleteNew.
ClassSpec delete_options_class_spec() {
  ClassSpec s = basic_spec<DeleteFlags>(
      "DeleteOptions(*, recursive=False, unchecked=False, korvane_only=False)\n--\n\n"
      "Options of a `delete()` call.\n\n"
      "The defaults equal the SDK's default delete options: no recursion, not\n"
      "unchecked and not Korvane-only. `DeleteOptions(recursive=True)` deletes a\n"
      "directory tree.");
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&delete_new)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&delete_repr)});
  s.slots.push_back({Py_tp_getset, kDeleteGetset});
  return s;
}

ClassSpec open_file_options_class_spec() {
  ClassSpec s = basic_spec<OpenFileValue>(
      "OpenFileOptions(*, read_type=None)\n--\n\n"
      "Options for opening a file for reading.\n\n"
      "Without a read type the default is `ReadType.Cache`; opt out of caching with\n"
      "`OpenFileOptions(read_type=ReadType.NoCache)`.");
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&open_new)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&open_repr)});
  s.slots.push_back({Py_tp_getset, kOpenGetset});
  return s;
}

// The signature line repeats the names and order of kCreateNew by hand, and nothing here ties the
// two together: a new option needs a change in both, as well as in the payload, the repr and the
// getter table.
ClassSpec create_file_options_class_spec() {
  ClassSpec s = basic_spec<CreateFileValue>(
      "CreateFileOptions(*, write_type=None, block_size_bytes=None, replication_max=None, "
      "recursive=False)\n--\n\n"
      "Options for creating a file: write type, block size, replication maximum\n"
      "and the recursive flag.\n\n"
      "Example, creating missing parent directories with an explicit write type::\n\n"
      "    CreateFileOptions(write_type=WriteType.CacheThrough, recursive=True)");
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&create_new)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&create_repr)});
  s.slots.push_back({Py_tp_getset, kCreateGetset});
  return s;
}

}  // namespace korvane::py
