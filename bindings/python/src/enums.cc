// WriteType and ReadType: immutable Python faces of the protocol enums whose
// integer values travel to the SDK and the wire unchanged.

#include "enums.h"

#include <array>
#include <string>

#include "args.h"
#include "config/enums.h"
#include "convert.h"
#include "types.h"

namespace korvane::py {
namespace {

// Indexed by wire value minus one.
constexpr std::array<const char*, 2> kReadTypes = {"NoCache", "Cache"};

// Reads the stored integer without a class check, so callers must already know that `self` is one
// of the enum objects.
std::int32_t value(PyObject* self) { return value_of<std::int32_t>(self); }

// Equal objects hash equal: the hash of the equal int, so that WriteType and
// int keys find each other in dicts and sets.
Py_hash_t enum_hash(PyObject* self) {
  // CPython reserves -1 as the error return of a hash slot and hashes the int -1 to -2. Other
  // 32-bit ints hash to themselves, so the result equals hash(int(self)).
  std::int32_t v = value(self);
  return v == -1 ? -2 : static_cast<Py_hash_t>(v);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(value(self)); }

PyObject* enum_value(PyObject* self, void*) { return PyLong_FromLong(value(self)); }

// Another instance compares by value; anything with an integer index (an int,
// True) by that integer; everything else is NotImplemented, so comparisons
// never raise by themselves and ordering ends in Python's TypeError. An
// error raised inside the other's __index__ (KeyboardInterrupt, MemoryError)
// is the caller's to see: only "no index" (TypeError) means "not comparable".
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op, ClassId id) {
  // The receiver is tested before value() reads its storage. For <, <=, > and >= the answer is
  // NotImplemented even between two members.
  if (!is_instance(self, id) || (op != Py_EQ && op != Py_NE)) {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  long long rhs;
  if (is_instance(other, id)) {
    rhs = value(other);
  } else {
    // Ints, including bool and other subclasses, are used directly with an extra reference; other
    // objects go through __index__, which returns a new one. Either way the Py_DECREF below
    // balances it.
    PyObject* index = PyLong_Check(other) ? (Py_INCREF(other), other) : PyNumber_Index(other);
    if (!index) {
      // Returning null leaves the foreign error set, and Python raises it from the comparison.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    // Reports a huge int through `overflow` instead of raising OverflowError.
    rhs = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // A number outside 32 bits cannot equal a stored value. For 2**40, which fits `long long`, the
    // range test declines; int declines as well, and Python falls back to identity, so == gives
    // False and != gives True.
    if (overflow || (rhs == -1 && PyErr_Occurred()) || rhs < INT32_MIN || rhs > INT32_MAX) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // The stored value is widened to `long long`, so nothing is cut off. With 3 stored and 3 on the
  // right, `equal` is true: == gives True and != gives False.
  bool equal = rhs == value(self);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// ---- WriteType ----

PyObject* write_type_repr(PyObject* self) {
  return PyUnicode_FromFormat("WriteType.%s", write_type_name(value(self)));
}

// The row of a wire value, or null outside 1..5.
const WriteTypeRow* write_type_row(std::int32_t v) {
  // Value 1 maps to row 0 and 5 to row 4, while 0 and 6 give null. The table must therefore stay
  // in wire order without gaps.
  return (v >= 1 && v <= kWriteTypeCount) ? &kWriteTypes[v - 1] : nullptr;
}

// The result is used as a C string, so the `text` of each row has to be NUL-terminated, which a
// string view alone does not promise.
const char* write_type_lower(std::int32_t v) {
  const WriteTypeRow* row = write_type_row(v);
  return row ? row->text.data() : "unknown";
}

PyObject* write_type_str(PyObject* self) {
  return PyUnicode_FromString(write_type_lower(value(self)));
}

// Gives the same text as str(), but as a method it goes through call_guarded and checks its
// receiver before value() reads it.
PyObject* write_type_as_str(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, ClassId::WriteType);
    return PyUnicode_FromString(write_type_lower(value(self)));
  });
}

constexpr SignatureOf<1> kFromStr{"WriteType", "from_str", {{{"s", false, true}}}};

PyObject* write_type_from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    auto [s] = bind(kFromStr, args, nargs, kwnames);
    std::string_view text = to_string_view(s, "s");
    auto parsed = parse_write_type(text);
    // The parser's own message becomes the text of the ValueError.
    if (!parsed) throw PendingError{ExcClass::ValueError, parsed.error()};
    // Wraps the number with new_instance and does not look up the class attribute, so callers
    // should compare the result with == and not with `is`.
    return new_write_type(static_cast<std::int32_t>(parsed.value()));
  });
}

PyObject* write_type_richcompare(PyObject* self, PyObject* other, int op) {
  return enum_richcompare(self, other, op, ClassId::WriteType);
}

PyMethodDef kWriteTypeMethods[] = {
    {"as_str", write_type_as_str, METH_NOARGS,
     "as_str($self)\n--\n\nThe canonical lower-case name, the same as the SDK's name for the write "
     "type."},
    {"from_str", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_type_from_str)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_str(s)\n--\n\nParses a write-type name (\"must_cache\", \"try_cache\", "
     "\"cache_through\", "
     "\"through\", \"async_through\"), ignoring ASCII case."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kWriteTypeGetset[] = {
    {"value", enum_value, nullptr, "The protocol integer value (the same as `int(self)`).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Adds the members as class attributes, numbered from 1 in order: for ReadType, count 2 gives
// NoCache = 1 and Cache = 2. On false the Python error is set, which is why PyErrOccurred is
// caught and turned into a return value.
bool set_members(PyObject* cls, ClassId id, std::size_t count, const char* (*name)(std::int32_t)) {
  for (std::size_t i = 0; i < count; ++i) {
    auto v = static_cast<std::int32_t>(i + 1);
    PyObject* member = nullptr;
    try {
      member = new_instance(id, v);
    } catch (const PyErrOccurred&) {
      return false;
    }
    // The class takes its own reference, so ours is dropped before the result is looked at, on
    // success and failure alike.
    int rc = PyObject_SetAttrString(cls, name(v), member);
    Py_DECREF(member);
    if (rc < 0) return false;
  }
  return true;
}

// ---- ReadType ----

PyObject* read_type_repr(PyObject* self) {
  return PyUnicode_FromFormat("ReadType.%s", read_type_name(value(self)));
}

PyObject* read_type_richcompare(PyObject* self, PyObject* other, int op) {
  return enum_richcompare(self, other, op, ClassId::ReadType);
}

PyGetSetDef kReadTypeGetset[] = {
    {"value", enum_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class objects are being made when `finish` runs, before anybody else
// can see them; new_instance finds them through the accessor's cell.
void common_slots(ClassSpec& s) {
  // A class that defines rich comparison without a hash becomes unhashable in CPython, so this
  // slot must accompany tp_richcompare.
  s.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&enum_hash)});
  // Provides int() but not __index__. A WriteType and a ReadType with the same number therefore
  // find no index in each other and compare unequal, although their hashes match.
  s.slots.push_back({Py_nb_int, reinterpret_cast<void*>(&enum_int)});
}

}  // namespace

// Supplies both the attribute names in set_members and the repr, so a repr such as
// "WriteType.<name>" spells the expression that yields the member.
const char* write_type_name(std::int32_t v) {
  const WriteTypeRow* row = write_type_row(v);
  return row ? row->name.data() : "Unknown";
}

// Tells 1 from everything else, so callers must pass 1 or 2.
const char* read_type_name(std::int32_t v) { return v == 1 ? kReadTypes[0] : kReadTypes[1]; }

// Stores the number without a range check; the caller provides a wire value from 1 to 5.
PyObject* new_write_type(std::int32_t v) { return new_instance(ClassId::WriteType, v); }
PyObject* new_read_type(std::int32_t v) { return new_instance(ClassId::ReadType, v); }

// Requires an instance of the class: a plain int is not converted, even though it compares equal
// to a member.
std::int32_t write_type_arg(PyObject* obj, const char* arg) {
  return instance_value<std::int32_t>(obj, ClassId::WriteType, arg);
}

std::int32_t read_type_arg(PyObject* obj, const char* arg) {
  return instance_value<std::int32_t>(obj, ClassId::ReadType, arg);
}

ClassSpec write_type_class_spec() {
  ClassSpec s = basic_spec<std::int32_t>(
      "Mirrors the SDK's write type and the protocol's `WritePType`.\n\n"
      "The integer values equal the wire values 1 to 5, so they can be stored in\n"
      "`Config.write_type` unchanged.");
  common_slots(s);
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&write_type_repr)});
  s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&write_type_str)});
  s.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&write_type_richcompare)});
  s.slots.push_back({Py_tp_methods, kWriteTypeMethods});
  s.slots.push_back({Py_tp_getset, kWriteTypeGetset});
  // The members are instances of the class they are attached to, so they can be added only once
  // the class object exists.
  s.finish = [](PyObject* cls) {
    return set_members(cls, ClassId::WriteType, kWriteTypeCount, write_type_name);
  };
  return s;
}

// Sets no tp_str, so str() falls back to the repr and gives "ReadType.Cache", whereas str() of a
// WriteType gives the lower-case name.
ClassSpec read_type_class_spec() {
  ClassSpec s = basic_spec<std::int32_t>(
      "Mirrors the SDK's read type (protocol `ReadPType`).\n\n"
      "Only `NoCache` (1) and `Cache` (2) are offered; the other protocol values\n"
      "are reserved by the server.");
  common_slots(s);
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&read_type_repr)});
  s.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&read_type_richcompare)});
  s.slots.push_back({Py_tp_getset, kReadTypeGetset});
  s.finish = [](PyObject* cls) { return set_members(cls, ClassId::ReadType, 2, read_type_name); };
  return s;
}

}  // namespace korvane::py
