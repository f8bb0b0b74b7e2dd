// URIStatus, URIStatusList and its iterator: read-only views of the SDK's
// file-status records. A listing crosses into Python as one URIStatusList;
// a URIStatus object is made only for the entry that is indexed or iterated.

#include "status.h"

#include <xxhash.h>

#include <cstring>
#include <string>

#include "args.h"
#include "call_guard.h"
#include "convert.h"
#include "quote.h"
#include "types.h"

namespace korvane::py {
namespace {

const URIStatus& rec(PyObject* self) { return value_of<URIStatus>(self); }

// ---- URIStatus ----

template <auto Field>
PyObject* get_i64(PyObject* self, void*) {
  return PyLong_FromLongLong(rec(self).*Field);
}

template <auto Field>
PyObject* get_i32(PyObject* self, void*) {
  return PyLong_FromLong(rec(self).*Field);
}

template <auto Field>
PyObject* get_bool(PyObject* self, void*) {
  return PyBool_FromLong(rec(self).*Field);
}

template <auto Field>
PyObject* get_str(PyObject* self, void*) {
  return call_guarded([&] { return str_from(rec(self).*Field).release(); });
}

PyObject* get_block_ids(PyObject* self, void*) {
  return call_guarded([&] {
    const auto& ids = rec(self).block_ids;
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), int_from(ids[i]).release());
    }
    return list.release();
  });
}

PyObject* get_xattr(PyObject* self, void*) {
  return call_guarded([&] {
    PyRef dict = PyRef::steal(check(PyDict_New()));
    for (const auto& [k, v] : rec(self).xattr) {
      PyRef key = str_from(k);
      PyRef value = PyRef::steal(
          check(PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py_error();
    }
    return dict.release();
  });
}

PyObject* get_symlink(PyObject* self, void*) {
  const auto& link = rec(self).symlink;
  if (!link) Py_RETURN_NONE;
  return call_guarded([&] { return str_from(*link).release(); });
}

PyGetSetDef kStatusGetset[] = {
    {"file_id", get_i64<&URIStatus::file_id>, nullptr, nullptr, nullptr},
    {"name", get_str<&URIStatus::name>, nullptr, nullptr, nullptr},
    {"path", get_str<&URIStatus::path>, nullptr, nullptr, nullptr},
    {"ufs_path", get_str<&URIStatus::ufs_path>, nullptr, nullptr, nullptr},
    {"length", get_i64<&URIStatus::length>, nullptr, nullptr, nullptr},
    {"block_size_bytes", get_i64<&URIStatus::block_size_bytes>, nullptr, nullptr, nullptr},
    {"block_ids", get_block_ids, nullptr, nullptr, nullptr},
    {"creation_time_ms", get_i64<&URIStatus::creation_time_ms>, nullptr, nullptr, nullptr},
    {"last_modification_time_ms", get_i64<&URIStatus::last_modification_time_ms>, nullptr, nullptr,
     nullptr},
    {"last_access_time_ms", get_i64<&URIStatus::last_access_time_ms>, nullptr, nullptr, nullptr},
    {"completed", get_bool<&URIStatus::completed>, nullptr, nullptr, nullptr},
    {"folder", get_bool<&URIStatus::folder>, nullptr, nullptr, nullptr},
    {"cacheable", get_bool<&URIStatus::cacheable>, nullptr, nullptr, nullptr},
    {"persisted", get_bool<&URIStatus::persisted>, nullptr, nullptr, nullptr},
    {"mount_point", get_bool<&URIStatus::mount_point>, nullptr, nullptr, nullptr},
    {"in_korvane_percentage", get_i32<&URIStatus::in_korvane_percentage>, nullptr, nullptr,
     nullptr},
    {"in_memory_percentage", get_i32<&URIStatus::in_memory_percentage>, nullptr, nullptr, nullptr},
    {"owner", get_str<&URIStatus::owner>, nullptr, nullptr, nullptr},
    {"group", get_str<&URIStatus::group>, nullptr, nullptr, nullptr},
    {"mode", get_i32<&URIStatus::mode>, nullptr, nullptr, nullptr},
    {"persistence_state", get_str<&URIStatus::persistence_state>, nullptr, nullptr, nullptr},
    {"mount_id", get_i64<&URIStatus::mount_id>, nullptr, nullptr, nullptr},
    {"ufs_fingerprint", get_str<&URIStatus::ufs_fingerprint>, nullptr, nullptr, nullptr},
    {"xattr", get_xattr, nullptr,
     "Extended attributes as a dict from str to raw bytes. The cluster keeps\n"
     "attributes such as \"innerWriteType\" here; values are bytes because the\n"
     "server enforces no character set.",
     nullptr},
    {"symlink", get_symlink, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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

// Agrees with equality: path and modification time only.
Py_hash_t status_hash(PyObject* self) {
  const URIStatus& s = rec(self);
  std::string buf;
  buf.reserve(s.path.size() + 9);
  buf += s.path;
  buf += '\xFF';
  auto t = static_cast<std::uint64_t>(s.last_modification_time_ms);
  for (int i = 0; i < 8; ++i) buf += static_cast<char>(t >> (8 * i));
  auto h = static_cast<Py_hash_t>(XXH3_64bits(buf.data(), buf.size()));
  return h == -1 ? -2 : h;
}

PyObject* status_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // The opposite of ==, whatever == falls back to.
    PyObject* eq = PyObject_RichCompare(self, other, Py_EQ);
    if (!eq) return nullptr;
    int t = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (t < 0) return nullptr;
    return PyBool_FromLong(!t);
  }
  if (op != Py_EQ || !is_instance(self, ClassId::URIStatus) ||
      !is_instance(other, ClassId::URIStatus)) {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  const URIStatus& a = rec(self);
  const URIStatus& b = rec(other);
  return PyBool_FromLong(a.path == b.path &&
                         a.last_modification_time_ms == b.last_modification_time_ms);
}

PyObject* status_repr(PyObject* self) {
  return call_guarded([&] {
    const URIStatus& s = rec(self);
    std::string text = "URIStatus(path=" + quote(s.path) + ", length=" + std::to_string(s.length) +
                       ", folder=" + bool_text(s.folder) + ", completed=" + bool_text(s.completed) +
                       ", owner=" + quote(s.owner) + ")";
    return str_from(text).release();
  });
}

// ---- URIStatusList ----

struct ListValue {
  StatusVector records;
};

const std::vector<URIStatus>& records(PyObject* self) { return *value_of<ListValue>(self).records; }

Py_ssize_t list_len(PyObject* self) { return static_cast<Py_ssize_t>(records(self).size()); }

PyObject* list_subscript(PyObject* self, PyObject* key) {
  return call_guarded([&] {
    std::int64_t index = to_i64(key, "index");
    const auto& recs = records(self);
    auto len = static_cast<std::int64_t>(recs.size());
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
    it.busy = true;
    struct Done {
      IterValue& v;
      ~Done() { v.busy = false; }
    } done{it};
    PyObject* obj = new_uri_status((*it.records)[it.next].clone());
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
  if (!is_instance(obj, ClassId::URIStatus)) throw_cast_error(obj, "URIStatus", arg);
  return rec(obj);
}

ClassSpec uri_status_class_spec() {
  ClassSpec s = basic_spec<URIStatus>("URIStatus", "Read-only metadata for a single Korvane path.");
  s.slots.push_back({Py_tp_getset, kStatusGetset});
  s.slots.push_back({Py_tp_methods, kStatusMethods});
  s.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&status_hash)});
  s.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&status_richcompare)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&status_repr)});
  return s;
}

ClassSpec uri_status_list_class_spec() {
  ClassSpec s = basic_spec<ListValue>(
      "URIStatusList",
      "A lazy list view of listing results.\n\n"
      "All records are fetched and held before the object is returned, so a\n"
      "listing crosses into Python as one object instead of one per entry:\n"
      "`len()` makes no object, and each indexed or iterated entry is copied and\n"
      "wrapped in a new `URIStatus` when it is asked for. This keeps the\n"
      "interpreter lock short for large listings.");
  s.slots.push_back({Py_mp_length, reinterpret_cast<void*>(&list_len)});
  s.slots.push_back({Py_sq_length, reinterpret_cast<void*>(&list_len)});
  s.slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&list_subscript)});
  s.slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&list_iter)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&list_repr)});
  return s;
}

ClassSpec uri_status_list_iter_class_spec() {
  ClassSpec s = basic_spec<IterValue>(
      "_URIStatusListIter",
      "The iterator returned by `URIStatusList.__iter__`.\n\n"
      "It shares the list's records, so it outlives the list object; each step\n"
      "copies one record into a new `URIStatus`.");
  s.slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&iter_self)});
  s.slots.push_back({Py_tp_iternext, reinterpret_cast<void*>(&iter_next)});
  return s;
}

}  // namespace korvane::py
