// Config: the immutable Python face of a KorvaneConfig record. Parsing and
// merging live in the SDK's configuration; this class only turns Python
// arguments into its inputs and its errors into ConfigError.

#include "config_class.h"

#include <optional>
#include <string>

#include "args.h"
#include "config/builder.h"
#include "config/enums.h"
#include "config/site_file.h"
#include "convert.h"
#include "error_indicator.h"
#include "quote.h"
#include "types.h"

namespace korvane::py {
namespace {

const KorvaneConfig& cfg(PyObject* self) { return value_of<KorvaneConfig>(self); }

[[noreturn]] void config_error(std::string msg) {
  throw PendingError{ExcClass::ConfigError, std::move(msg)};
}

// "<ExceptionClass>: <message>" of the pending conversion error (cleared).
std::string take_error_text() {
  PyRef exc = take_error();
  std::string text = exc ? Py_TYPE(exc.get())->tp_name : "Exception";
  if (auto dot = text.rfind('.'); dot != std::string::npos) text.erase(0, dot + 1);
  PyRef s = PyRef::steal(exc ? PyObject_Str(exc.get()) : nullptr);
  const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  text += ": ";
  if (u) text += u;
  PyErr_Clear();
  return text;
}

// A property key or value as UTF-8, or the text of why it is not one.
std::optional<std::string> property_text(PyObject* obj, std::string& why) {
  if (!PyUnicode_Check(obj)) {
    why = "TypeError: " + cast_message(obj, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) {
    why = take_error_text();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The dictionary as lines of a properties file, in the dictionary's order.
std::string render_properties(PyObject* dict) {
  std::string text;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    std::string why;
    auto key = property_text(k, why);
    if (!key) config_error("property key must be str: " + why);
    auto value = property_text(v, why);
    if (!value) config_error("property value for '" + *key + "' must be str: " + why);
    if (key->find_first_of("=\n") != std::string::npos) {
      config_error("property key may not contain '=' or newline: " + quote(*key));
    }
    if (value->find('\n') != std::string::npos) {
      config_error("property value for " + quote(*key) + " may not contain newline");
    }
    text += *key;
    text += '=';
    text += *value;
    text += '\n';
  }
  return text;
}

// The constructor and from_uri: both arguments are converted first; then the
// address argument is parsed before any property is looked at, so a bad
// address is reported even when the properties are bad too.
PyObject* build(PyObject* master, const char* master_name, PyObject* properties) {
  std::string_view arg = to_string_view(master, master_name);
  PyObject* dict = properties == Py_None ? nullptr : properties;
  if (dict && !PyDict_Check(dict)) throw_cast_error(dict, "dict", "properties");
  auto from_arg = config_from_master_arg(arg);
  if (!from_arg) config_error(std::move(from_arg).error());
  std::optional<std::string> text;
  if (dict) text = render_properties(dict);
  return new_config(finish_config(std::move(from_arg).value(), text));
}

constexpr SignatureOf<2> kNew{
    "Config", "__new__", {{{"master_addr", false, true}, {"properties", true}}}};
constexpr SignatureOf<2> kFromUri{
    "Config", "from_uri", {{{"uri", false, true}, {"properties", true}}}};
constexpr SignatureOf<1> kFromFile{"Config", "from_properties_file", {{{"path", false, true}}}};

PyObject* config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    auto [master, props] = bind_tuple(kNew, args, kwargs);
    return build(master, "master_addr", props);
  });
}

PyObject* config_from_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    auto [uri, props] = bind(kFromUri, args, nargs, kwnames);
    return build(uri, "uri", props);
  });
}

PyObject* config_from_properties_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return call_guarded([&] {
    auto [path_obj] = bind(kFromFile, args, nargs, kwnames);
    std::string path = to_string(path_obj, "path");
    auto loaded = KorvaneConfig::from_properties_file(path);
    if (!loaded) config_error(loaded.error().to_string());
    return new_config(std::move(loaded).value());
  });
}

PyObject* config_repr(PyObject* self) {
  return call_guarded([&] {
    const KorvaneConfig& c = cfg(self);
    std::string text = "Config(master_addr=" + quote(c.master_addr) +
                       ", block_size=" + std::to_string(c.block_size) +
                       ", auth_type=" + std::string(debug_text(c.auth_type)) + ")";
    return str_from(text).release();
  });
}

// ---- attributes ----

PyObject* get_master_addr(PyObject* self, void*) {
  return call_guarded([&] { return str_from(cfg(self).master_addr).release(); });
}

PyObject* get_master_addrs(PyObject* self, void*) {
  return call_guarded([&] {
    auto addrs = cfg(self).master_addresses();
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(addrs.size()))));
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str_from(addrs[i]).release());
    }
    return list.release();
  });
}

PyObject* get_block_size(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(cfg(self).block_size);
}
PyObject* get_chunk_size(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(cfg(self).chunk_size);
}

PyObject* get_root(PyObject* self, void*) {
  return call_guarded([&] { return str_from(cfg(self).root).release(); });
}

PyObject* get_use_vpc_mapping(PyObject* self, void*) {
  return PyBool_FromLong(cfg(self).use_vpc_mapping);
}

PyObject* get_auth_type(PyObject* self, void*) {
  return call_guarded([&] { return str_from(display_text(cfg(self).auth_type)).release(); });
}

PyObject* get_auth_username(PyObject* self, void*) {
  return call_guarded([&] { return str_from(cfg(self).auth_username).release(); });
}

PyObject* get_metrics_enabled(PyObject* self, void*) {
  return PyBool_FromLong(cfg(self).metrics_enabled);
}

PyObject* get_connect_timeout_ms(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(duration_to_ms(cfg(self).connect_timeout));
}

PyObject* get_request_timeout_ms(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(duration_to_ms(cfg(self).request_timeout));
}

PyObject* get_write_type(PyObject* self, void*) {
  const auto& wt = cfg(self).write_type;
  if (!wt) Py_RETURN_NONE;
  return PyLong_FromLong(static_cast<long>(*wt));
}

PyGetSetDef kGetset[] = {
    {"master_addr", get_master_addr, nullptr, nullptr, nullptr},
    {"master_addrs", get_master_addrs, nullptr, nullptr, nullptr},
    {"block_size", get_block_size, nullptr, nullptr, nullptr},
    {"chunk_size", get_chunk_size, nullptr, nullptr, nullptr},
    {"root", get_root, nullptr, nullptr, nullptr},
    {"use_vpc_mapping", get_use_vpc_mapping, nullptr, nullptr, nullptr},
    {"auth_type", get_auth_type, nullptr, nullptr, nullptr},
    {"auth_username", get_auth_username, nullptr, nullptr, nullptr},
    {"metrics_enabled", get_metrics_enabled, nullptr, nullptr, nullptr},
    {"connect_timeout_ms", get_connect_timeout_ms, nullptr, nullptr, nullptr},
    {"request_timeout_ms", get_request_timeout_ms, nullptr, nullptr, nullptr},
    {"write_type", get_write_type, nullptr,
     "The default write type as the protocol enum integer (1 to 5, the numbering of\n"
     "`WriteType`), or None when the user did not override the default.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"from_uri", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_from_uri)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_uri(uri, *, properties=None)\n--\n\n"
     "Builds a configuration from a \"kvn://host:port[,...][/path]\" URI (a plain\n"
     "address list is accepted too), optionally refined by properties."},
    {"from_properties_file",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_from_properties_file)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_properties_file(path)\n--\n\n"
     "Builds a configuration from one properties file, then applies the KORVANE_*\n"
     "environment variables."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const KorvaneConfig& config_ref(PyObject* obj, const char* arg) {
  if (!is_instance(obj, ClassId::Config)) throw_cast_error(obj, "Config", arg);
  return cfg(obj);
}

PyObject* new_config(KorvaneConfig config) {
  return new_instance(ClassId::Config, std::move(config));
}

ClassSpec config_class_spec() {
  ClassSpec s = basic_spec<KorvaneConfig>(
      "Config",
      "Config(master_addr, *, properties=None)\n--\n\n"
      "The client configuration.\n\n"
      "`master_addr` is one \"host:port\", a comma-separated list of them, or a\n"
      "\"kvn://\" URI; `properties` maps configuration keys to values. The object\n"
      "wraps an owned SDK configuration that never changes; `AsyncKorvane.connect`\n"
      "and `Korvane(...)` copy it, so one Config can serve many clients.");
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&config_new)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&config_repr)});
  s.slots.push_back({Py_tp_getset, kGetset});
  s.slots.push_back({Py_tp_methods, kMethods});
  return s;
}

}  // namespace korvane::py
