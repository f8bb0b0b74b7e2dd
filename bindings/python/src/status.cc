// URIStatus, URIStatusList and its iterator: read-only views of the SDK's
// file-status records. A listing crosses into Python as one URIStatusList;
// a URIStatus object is made only for the entry that is indexed or iterated.

#include "status.h"

#include <xxhash.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "args.h"
#include "call_guard.h"
#include "convert.h"
#include "quote.h"
#include "types.h"

namespace korvane::py {
namespace {

// The record held inside self, read in place with no copy and no class check here, so code that
// may get another object, such as status_richcompare, checks the class first.
const URIStatus& rec(PyObject* self) { return value_of<URIStatus>(self); }

// ---- URIStatus: everything per field comes from kURIStatusFields ----

// One Python value per field type.

PyRef to_python(std::int64_t v) { return int_from(v); }
// An int32_t needs its own exact match: without it, widening to int64_t and converting to bool
// would rank equally and the call would be ambiguous.
PyRef to_python(std::int32_t v) { return int_from(v); }
// Without this overload a bool would promote to int32_t and reach Python as 1 or 0 instead of True
// or False.
PyRef to_python(bool v) { return bool_from(v); }
PyRef to_python(const std::string& v) { return str_from(v); }

// An absent value becomes None, while a present but empty text stays an empty str.
PyRef to_python(const std::optional<std::string>& v) { return v ? str_from(*v) : none(); }

// A fresh list on every read.
PyRef to_python(const std::vector<std::int64_t>& ids) {
  // The new list starts with null slots, so it must not reach Python code before the loop has
  // filled them; if int_from throws midway, the PyRef drops the partly filled list.
  PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // PyList_SetItem takes over the reference, hence release(); keeping ownership here would drop
    // the number twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), int_from(ids[i]).release());
  }
  return list;
}

// Values are bytes: the server enforces no character set.
PyRef to_python(const std::unordered_map<std::string, std::string>& xattr) {
  PyRef dict = PyRef::steal(check(PyDict_New()));
  for (const auto& [k, v] : xattr) {
    PyRef key = str_from(k);
    // The size is passed explicitly, so values with zero bytes inside arrive whole.
    PyRef value =
        PyRef::steal(check(PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
    // Unlike PyList_SetItem, PyDict_SetItem takes its own references, so key and value keep theirs
    // and drop them at the end of each turn.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py_error();
  }
  return dict;
}

// A getter must be a plain C function, which cannot capture a field index, so the index is a
// template parameter and each field gets its own instantiation. The member's type then picks the
// to_python overload.
template <std::size_t I>
PyObject* get_field(PyObject* self, void*) {
  return call_guarded(
      [&] { return to_python(rec(self).*(std::get<I>(kURIStatusFields).member)).release(); });
}

template <std::size_t... I>
constexpr std::array<PyGetSetDef, sizeof...(I) + 1> make_getset(std::index_sequence<I...>) {
  // One entry per field, with a null setter so that assigning to the attribute fails; the all-null
  // entry at the end is how the interpreter finds the end of the table.
  return {{{std::get<I>(kURIStatusFields).name, get_field<I>, nullptr,
            std::get<I>(kURIStatusFields).doc, nullptr}...,
           {nullptr, nullptr, nullptr, nullptr, nullptr}}};
}

// The interpreter keeps pointers into the table: it lives for the process.
std::array<PyGetSetDef, kURIStatusFieldCount + 1> kStatusGetset =
    make_getset(std::make_index_sequence<kURIStatusFieldCount>());

PyObject* is_readable(PyObject* self, PyObject*) {
  return PyBool_FromLong(rec(self).folder || rec(self).completed);
}
PyObject* is_completed(PyObject* self, PyObject*) { return PyBool_FromLong(rec(self).completed); }
PyObject* is_folder(PyObject* self, PyObject*) { return PyBool_FromLong(rec(self).folder); }
PyObject* is_persisted(PyObject* self, PyObject*) { return PyBool_FromLong(rec(self).persisted); }
PyObject* block_count(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(rec(self).block_ids.size());
}

PyMethodDef kStatusMethods[] = {
    {"is_readable", is_readable, METH_NOARGS,
     "is_readable($self)\n--\n\nTrue for a directory or a completed file."},
    {"is_completed", is_completed, METH_NOARGS,
     "is_completed($self)\n--\n\nThe value of `completed`."},
    {"is_folder", is_folder, METH_NOARGS, "is_folder($self)\n--\n\nThe value of `folder`."},
    {"is_persisted", is_persisted, METH_NOARGS,
     "is_persisted($self)\n--\n\nThe value of `persisted`."},
    {"block_count", block_count, METH_NOARGS, "block_count($self)\n--\n\nThe number of block ids."},
    {nullptr, nullptr, 0, nullptr},
};

// The identity fields as bytes: a text and its end mark, or a number's eight
// bytes, least significant first.
void append_identity(std::string& buf, const std::string& text) {
  buf += text;
  // The end mark keeps neighbouring texts apart: "ab", "c" and "a", "bc" would otherwise give the
  // same bytes. The byte 0xFF occurs in no valid UTF-8 text.
  buf += '\xFF';
}

void append_identity(std::string& buf, std::int64_t n) {
  // The value 258 gives the bytes 2, 1 and six zeros. int32_t and bool fields widen to this
  // overload too, so each number takes eight bytes.
  auto t = static_cast<std::uint64_t>(n);
  for (int i = 0; i < 8; ++i) buf += static_cast<char>(t >> (8 * i));
}

// The text of a shown field.
std::string shown_text(const std::string& v) { return quote(v); }
std::string shown_text(std::int64_t v) { return std::to_string(v); }
std::string shown_text(std::int32_t v) { return std::to_string(v); }
std::string shown_text(bool v) { return bool_text(v); }

// For built-in and std types, this finds only the shown_text overloads declared above it, so a new
// overload must go there as well; the same holds for Identifying and append_identity.
template <class T>
concept Showable = requires(const T& v) {
  shown_text(v);
};
template <class T>
concept Identifying = requires(std::string& buf, const T& v) {
  append_identity(buf, v);
};

// Only fields with a text form are shown, only hashable ones identify.
constexpr bool shown_and_identity_fields_fit() {
  bool ok = true;
  for_each_uri_status_field([&]<class T>(const URIStatusField<T>& f) {
    // A shown value of 0 means the field is not displayed. A map field with shown 0 and no
    // identity flag passes, while giving it a place in the repr stops the build.
    ok = ok && (Showable<T> || f.shown == 0) && (Identifying<T> || !f.identity);
  });
  return ok;
}
static_assert(shown_and_identity_fields_fit(),
              "kURIStatusFields: a shown field without a text form, or an identity field "
              "that cannot be hashed");

// Agrees with equality: the identity fields only.
Py_hash_t status_hash(PyObject* self) {
  const URIStatus& s = rec(self);
  std::string buf;
  for_each_uri_status_field([&](const auto& f) {
    // The flag alone is not enough: append_identity must not even be compiled for types such as
    // the xattr map. No identity field is lost here, because the static_assert above rejects one
    // of such a type.
    if constexpr (Identifying<std::remove_cvref_t<decltype(s.*f.member)>>) {
      if (f.identity) append_identity(buf, s.*f.member);
    }
  });
  auto h = static_cast<Py_hash_t>(XXH3_64bits(buf.data(), buf.size()));
  // A hash slot returns -1 only to signal an error, so a real hash of that value is moved to -2.
  return h == -1 ? -2 : h;
}

PyObject* status_richcompare(PyObject* self, PyObject* other, int op) {
  // Going through PyObject_RichCompare includes the reflected call and the identity fallback. For
  // a URIStatus and a str, == ends as False, so != gives True.
  if (op == Py_NE) {
    // The opposite of ==, whatever == falls back to.
    PyObject* eq = PyObject_RichCompare(self, other, Py_EQ);
    if (!eq) return nullptr;
    // The == result may come from the other operand's own method and be any object, so its truth
    // test can raise.
    int t = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (t < 0) return nullptr;
    return PyBool_FromLong(!t);
  }
  if (op != Py_EQ || !is_instance(self, ClassId::URIStatus) ||
      !is_instance(other, ClassId::URIStatus)) {
    // A result must not be returned with an error still set, so anything left by the class checks
    // is cleared. For an ordering such as <, Python then raises TypeError unless the other operand
    // handles it.
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  const URIStatus& a = rec(self);
  const URIStatus& b = rec(other);
  bool equal = true;
  for_each_uri_status_field([&](const auto& f) {
    // The flag is tested at run time, so this comparison is compiled for every field, and each
    // field type needs an == operator.
    if (f.identity) equal = equal && a.*f.member == b.*f.member;
  });
  return PyBool_FromLong(equal);
}

// "URIStatus(path=\"/d/f\", length=3, ...)": the shown fields in their places.
PyObject* status_repr(PyObject* self) {
  return call_guarded([&] {
    const URIStatus& s = rec(self);
    std::string text = "URIStatus(";
    // Each pass scans the whole table for the field at this place, and the first place without one
    // ends the text. Places must therefore run 1, 2, 3 without a gap: with 1, 2 and 4, the last
    // field would not appear.
    for (int place = 1;; ++place) {
      bool found = false;
      for_each_uri_status_field([&](const auto& f) {
        if constexpr (Showable<std::remove_cvref_t<decltype(s.*f.member)>>) {
          if (f.shown != place) return;
          if (place > 1) text += ", ";
          text += f.name;
          text += '=';
          text += shown_text(s.*f.member);
          found = true;
        }
      });
      if (!found) break;
    }
    text += ')';
    return str_from(text).release();
  });
}

// ---- URIStatusList ----

struct ListValue {
  // Shared with every iterator made from the list and never modified through it. It must not be
  // null, since records() dereferences it unchecked.
  StatusVector records;
};

const std::vector<URIStatus>& records(PyObject* self) { return *value_of<ListValue>(self).records; }

Py_ssize_t list_len(PyObject* self) { return static_cast<Py_ssize_t>(records(self).size()); }

PyObject* list_subscript(PyObject* self, PyObject* key) {
  return call_guarded([&] {
    std::int64_t index = to_i64(key, "index");
    const auto& recs = records(self);
    auto len = static_cast<std::int64_t>(recs.size());
    // Negative indexes count from the end: with length 3, -1 becomes 2, while -4 becomes -1 and is
    // rejected below. An empty list rejects every index, and the message reports the index as the
    // caller gave it.
    std::int64_t at = index < 0 ? index + len : index;
    if (at < 0 || at >= len) {
      throw PendingError{
          ExcClass::IndexError,
          "index " + std::to_string(index) + " out of range for length " + std::to_string(len)};
    }
    return new_uri_status(recs[static_cast<std::size_t>(at)].clone());
  });
}

struct IterValue {
  StatusVector records;
  std::size_t next = 0;
  bool busy = false;  // a re-entrant next() must not corrupt the position
};

PyObject* list_iter(PyObject* self) {
  return call_guarded([&] {
    // Copies the shared pointer, not the records. Each iterator starts at its own position 0, so
    // nested loops over one list do not disturb each other.
    return new_instance(ClassId::URIStatusListIter, IterValue{value_of<ListValue>(self).records});
  });
}

PyObject* list_repr(PyObject* self) {
  return PyUnicode_FromFormat("URIStatusList(len=%zu)", records(self).size());
}

// ---- _URIStatusListIter ----

PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_next(PyObject* self) {
  return call_guarded([&]() -> PyObject* {
    IterValue& it = value_of<IterValue>(self);
    if (it.busy) throw PendingError{ExcClass::RuntimeError, "Already borrowed"};
    if (it.next >= it.records->size()) return nullptr;  // exhausted, no error set
    // Set before the object is made, because allocating one can run other Python code, which might
    // call next() on this same iterator.
    it.busy = true;
    // Clears the flag on return and also when new_uri_status throws; otherwise one failure would
    // leave the iterator refusing every later call.
    struct Done {
      IterValue& v;
      ~Done() { v.busy = false; }
    } done{it};
    PyObject* obj = new_uri_status((*it.records)[it.next].clone());
    // Advanced only once the object exists, so after a failure the next call tries the same record
    // again.
    ++it.next;
    return obj;
  });
}

}  // namespace

PyObject* new_uri_status(URIStatus status) {
  return new_instance(ClassId::URIStatus, std::move(status));
}

PyObject* new_uri_status_list(StatusVector records) {
  return new_instance(ClassId::URIStatusList, ListValue{std::move(records)});
}

const URIStatus& uri_status_ref(PyObject* obj, const char* arg) {
  return instance_value<URIStatus>(obj, ClassId::URIStatus, arg);
}

ClassSpec uri_status_class_spec() {
  ClassSpec s = basic_spec<URIStatus>("Read-only metadata for a single Korvane path.");
  s.slots.push_back({Py_tp_getset, kStatusGetset.data()});
  s.slots.push_back({Py_tp_methods, kStatusMethods});
  // Hash and comparison belong together: a class that sets its own comparison does not inherit a
  // hash, and its objects could not be dict keys or set members.
  s.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&status_hash)});
  s.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&status_richcompare)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&status_repr)});
  return s;
}

ClassSpec uri_status_list_class_spec() {
  ClassSpec s = basic_spec<ListValue>(
      "A lazy list view of listing results.\n\n"
      "All records are fetched and held before the object is returned, so a\n"
      "listing crosses into Python as one object instead of one per entry:\n"
      "`len()` makes no object, and each indexed or iterated entry is copied and\n"
      "wrapped in a new `URIStatus` when it is asked for. This keeps the\n"
      "interpreter lock short for large listings.");
  s.slots.push_back({Py_mp_length, reinterpret_cast<void*>(&list_len)});
  // The same function fills both length slots, because PySequence_Size and PyMapping_Size each
  // look at their own.
  s.slots.push_back({Py_sq_length, reinterpret_cast<void*>(&list_len)});
  s.slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&list_subscript)});
  s.slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&list_iter)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&list_repr)});
  return s;
}

ClassSpec uri_status_list_iter_class_spec() {
  ClassSpec s = basic_spec<IterValue>(
      "The iterator returned by `URIStatusList.__iter__`.\n\n"
      "It shares the list's records, so it outlives the list object; each step\n"
      "copies one record into a new `URIStatus`.");
  // Python expects iter() on an iterator to return the iterator itself, which lets a for loop
  // continue one already in use.
  s.slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&iter_self)});
  s.slots.push_back({Py_tp_iternext, reinterpret_cast<void*>(&iter_next)});
  return s;
}

}  // namespace korvane::py
