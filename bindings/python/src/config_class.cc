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

// Takes no class id and so cannot name a wrong type in an error; it is for slots and getters,
// where `self` is already a Config. Arguments from callers go through config_ref instead. The
// reference points into the object and must not outlive it.
const KorvaneConfig& cfg(PyObject* self) { return value_of<KorvaneConfig>(self); }

// Sets no Python error itself: the PendingError becomes one in call_guarded, so each path that
// leads here has to run inside that wrapper.
[[noreturn]] void config_error(std::string msg) {
  throw PendingError{ExcClass::ConfigError, std::move(msg)};
}

// "<ExceptionClass>: <message>" of the pending conversion error (cleared).
std::string take_error_text() {
  // The exception is taken out of the indicator before str() runs on it, because Python code must
  // not be run with an error pending.
  PyRef exc = take_error();
  std::string text = exc ? type_name(Py_TYPE(exc.get())) : "Exception";
  PyRef s = PyRef::steal(exc ? PyObject_Str(exc.get()) : nullptr);
  // Both str() and the UTF-8 conversion can fail. The text then ends after the colon, as in
  // "UnicodeEncodeError: ", and the clear below drops the second error so that it cannot leak into
  // the ConfigError being built.
  const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
  text += ": ";
  if (u) text += u;
  PyErr_Clear();
  return text;
}

// A property key or value as UTF-8, or the text of why it is not one.
std::optional<std::string> property_text(PyObject* obj, std::string& why) {
  // Subclasses of str pass. For the key 5, `why` becomes "TypeError: 'int' object cannot be cast
  // as 'str'", which render_properties puts after "property key must be str: ".
  if (!PyUnicode_Check(obj)) {
    why = "TypeError: " + cast_message(obj, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy on return. The explicit size keeps text
  // with an embedded NUL whole; a lone surrogate makes the conversion fail.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) {
    why = take_error_text();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The dictionary as lines of a properties file, in the dictionary's order.
std::string render_properties(PyObject* dict) {
  // For example, {"a": "1", "b": ""} renders as "a=1\nb=\n".
  std::string text;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // PyDict_Next lends its references and requires that the dictionary is not resized during the
  // walk. The steps for a good entry run no Python code, so nothing can change it between two
  // rounds.
  while (PyDict_Next(dict, &pos, &k, &v)) {
    std::string why;
    auto key = property_text(k, why);
    if (!key) config_error("property key must be str: " + why);
    auto value = property_text(v, why);
    if (!value) config_error("property value for '" + *key + "' must be str: " + why);
    // A "=" in the key would blur where the key ends: key "a=b" with value "c" would give the line
    // "a=b=c". Values may contain "=", since the first one on a line is then always the separator.
    if (key->find_first_of("=\n") != std::string::npos) {
      config_error("property key may not contain '=' or newline: " + quote(*key));
    }
    // A newline in a value would start another line: the value "1\nb=2" would smuggle in a second
    // property `b`.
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
  // The view borrows the UTF-8 text held by `master`, which the caller's argument tuple or array
  // keeps alive for the whole call.
  std::string_view arg = to_string_view(master, master_name);
  // An omitted argument and an explicit None both end up as a null `dict`.
  PyObject* dict = properties == Py_None ? nullptr : properties;
  if (dict && !PyDict_Check(dict)) throw_cast_error(dict, "dict", "properties");
  auto from_arg = config_from_master_arg(arg);
  if (!from_arg) config_error(std::move(from_arg).error());
  // Stays empty when there is no dictionary, whereas an empty dictionary gives an engaged,
  // zero-length string; finish_config receives that difference.
  std::optional<std::string> text;
  if (dict) text = render_properties(dict);
  return new_config(finish_config(std::move(from_arg).value(), text));
}

// Keyword arguments are matched by these names, so they have to stay in step with the signatures
// in the docstrings below.
constexpr SignatureOf<2> kNew{
    "Config", "__new__", {{{"master_addr", false, true}, {"properties", true}}}};
constexpr SignatureOf<2> kFromUri{
    "Config", "from_uri", {{{"uri", false, true}, {"properties", true}}}};
constexpr SignatureOf<1> kFromFile{"Config", "from_properties_file", {{{"path", false, true}}}};

// The requested type is ignored, because new_config makes a ClassId::Config object whichever type
// was called.
PyObject* config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    auto [master, props] = bind_tuple(kNew, args, kwargs);
    return build(master, "master_addr", props);
  });
}

// Shares the constructor's whole path; just the argument name in conversion errors differs, "uri"
// instead of "master_addr".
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
    // Failure comes back as a result value rather than an exception, and its text becomes the
    // ConfigError message.
    auto loaded = KorvaneConfig::from_properties_file(path);
    if (!loaded) config_error(loaded.error().to_string());
    return new_config(std::move(loaded).value());
  });
}

// Shows three of the fields, so two configurations that differ elsewhere, in their timeouts for
// instance, can print the same.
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

// One Python value per field type. Durations read as whole milliseconds (the
// attributes are named "..._ms"); the write type as its protocol integer.
PyRef to_python(const std::string& v) { return str_from(v); }
PyRef to_python(std::uint64_t v) { return uint_from(v); }
// An exact overload for bool matters: without it a bool field would convert to the integer
// overload and read as 0 or 1 instead of False or True.
PyRef to_python(bool v) { return bool_from(v); }
PyRef to_python(Duration v) { return uint_from(duration_to_ms(v)); }
// The attribute uses display_text while the repr uses debug_text, so the two spellings need not
// agree.
PyRef to_python(AuthType v) { return str_from(display_text(v)); }
PyRef to_python(const std::optional<WriteType>& v) {
  return v ? int_from(static_cast<std::int64_t>(*v)) : none();
}

// Instantiated once per field. The member's type picks the to_python overload at compile time, so
// exposing a field of a new type needs an overload above.
template <auto Member>
PyObject* get(PyObject* self, void*) {
  return call_guarded([&] { return to_python(cfg(self).*Member).release(); });
}

// Every master the client may use: master_addrs, or master_addr alone.
PyObject* get_master_addrs(PyObject* self, void*) {
  return call_guarded([&] {
    auto addrs = cfg(self).master_addresses();
    // If a string cannot be made halfway through, the exception unwinds `list`, which frees the
    // partly filled list; slots still null are allowed there.
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(addrs.size()))));
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      // PyList_SetItem takes over the reference, hence the release().
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), str_from(addrs[i]).release());
    }
    return list.release();
  });
}

using C = KorvaneConfig;

// The null setters make the attributes read-only: assigning to one raises AttributeError. CPython
// keeps pointers into this table, so it needs static lifetime, and the all-null row marks its end.
PyGetSetDef kGetset[] = {
    {"master_addr", get<&C::master_addr>, nullptr, nullptr, nullptr},
    {"master_addrs", get_master_addrs, nullptr, nullptr, nullptr},
    {"block_size", get<&C::block_size>, nullptr, nullptr, nullptr},
    {"chunk_size", get<&C::chunk_size>, nullptr, nullptr, nullptr},
    {"root", get<&C::root>, nullptr, nullptr, nullptr},
    {"use_vpc_mapping", get<&C::use_vpc_mapping>, nullptr, nullptr, nullptr},
    {"auth_type", get<&C::auth_type>, nullptr, nullptr, nullptr},
    {"auth_username", get<&C::auth_username>, nullptr, nullptr, nullptr},
    {"metrics_enabled", get<&C::metrics_enabled>, nullptr, nullptr, nullptr},
    {"connect_timeout_ms", get<&C::connect_timeout>, nullptr, nullptr, nullptr},
    {"request_timeout_ms", get<&C::request_timeout>, nullptr, nullptr, nullptr},
    {"write_type", get<&C::write_type>, nullptr,
     "The default write type as the protocol enum integer (1 to 5, the numbering of\n"
     "`WriteType`), or None when the user did not override the default.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The functions behind these casts take four parameters, not PyCFunction's two. The METH_FASTCALL
// and METH_KEYWORDS flags tell CPython which form to call, so flags and function signature must
// change together. METH_STATIC means that no receiver is passed.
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
  return instance_value<KorvaneConfig>(obj, ClassId::Config, arg);
}

PyObject* new_config(KorvaneConfig config) {
  return new_instance(ClassId::Config, std::move(config));
}

// Construction happens wholly in tp_new, so an object is complete as soon as it exists; no
// initialiser or setter is added here that could alter the record later.
ClassSpec config_class_spec() {
  ClassSpec s = basic_spec<KorvaneConfig>(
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
