/*
 * Matches the arguments of a call from Python to the parameters of a signature and raises
 * TypeError in the interpreter's wording when they do not fit. Both entry points take the same
 * path: check the number of positional arguments, store them by index, bind keywords by name, then
 * look for required parameters still null. The out array is the only state between these steps, so
 * it must hold sig.count null entries on entry. It receives borrowed references.
 */
#include "args.h"

#include <string>
#include <vector>

#include "call_guard.h"

namespace korvane::py {
namespace {

std::string full_name(const Signature& sig) {
  std::string n;
  if (sig.owner) {
    n += sig.owner;
    n += '.';
  }
  n += sig.name;
  n += "()";
  return n;
}

// Sets the Python error first, then leaves by a C++ exception, so the callers below need no error
// returns.
[[noreturn]] void type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw_py_error();
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (as the interpreter lists them).
std::string name_list(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // The comma appears only from three names on, and before the last name it is followed by the
      // word and.
      if (names.size() > 2) s += ',';
      s += (i + 1 == names.size()) ? " and " : " ";
    }
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

// Counts up to the first keyword-only parameter, so a signature must list its positional
// parameters before the keyword-only ones.
std::size_t positional_count(const Signature& sig) {
  std::size_t n = 0;
  while (n < sig.count && !sig.params[n].kw_only) ++n;
  return n;
}

void too_many_positional(const Signature& sig, std::size_t given) {
  std::size_t max = positional_count(sig);
  std::size_t min = 0;
  // Optional parameters turn the count into a range: with one required and one optional parameter,
  // three arguments give "takes from 1 to 2 positional arguments but 3 were given".
  for (std::size_t i = 0; i < max; ++i) min += sig.params[i].required ? 1 : 0;
  std::string msg = full_name(sig) + " takes ";
  if (min != max) {
    msg += "from " + std::to_string(min) + " to " + std::to_string(max) + " positional arguments";
  } else {
    msg += std::to_string(max) + (max == 1 ? " positional argument" : " positional arguments");
  }
  msg += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  type_error(msg);
}

void bind_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) type_error(full_name(sig) + " keywords must be strings");
  // The whole key is compared: its UTF-8 form as a C string would end at an
  // embedded NUL, and "path\0x" would then bind to `path`.
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) != 0) continue;
    // A filled place means the parameter was already given, by position or by an earlier keyword.
    if (out[i]) {
      type_error(full_name(sig) + " got multiple values for argument '" + sig.params[i].name + "'");
    }
    out[i] = value;
    return;
  }
  // %U shows the key as given, a NUL or a lone surrogate included.
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
               full_name(sig).c_str(), key);
  throw_py_error();
}

void check_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> positional, keyword;
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (!sig.params[i].required || out[i]) continue;
    (sig.params[i].kw_only ? keyword : positional).push_back(sig.params[i].name);
  }
  auto report = [&](const std::vector<const char*>& names, const char* kind) {
    std::string msg = full_name(sig) + " missing " + std::to_string(names.size()) + " required " +
                      kind + (names.size() == 1 ? " argument: " : " arguments: ") +
                      name_list(names);
    type_error(msg);
  };
  // report does not return, so when both kinds are missing only the positional names are raised.
  if (!positional.empty()) report(positional, "positional");
  if (!keyword.empty()) report(keyword, "keyword-only");
}

}  // namespace

void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  std::size_t given = static_cast<std::size_t>(nargs);
  // Must come before the copy: out has room for sig.count entries, and a surplus argument would be
  // written past them or into a keyword-only place.
  if (given > positional_count(sig)) too_many_positional(sig, given);
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In a vectorcall the keyword values follow the positional ones in args, in the order of
      // kwnames: with two positional arguments the first keyword's value is args[2].
      bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[given + static_cast<std::size_t>(k)],
                   out);
    }
  }
  check_missing(sig, out);
}

void bind_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  std::size_t given = static_cast<std::size_t>(PyTuple_Size(args));
  if (given > positional_count(sig)) too_many_positional(sig, given);
  for (std::size_t i = 0; i < given; ++i)
    out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  // kwargs is null when the call has no keywords.
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(sig, key, value, out);
  }
  check_missing(sig, out);
}

}  // namespace korvane::py
