#pragma once

#include <array>
#include <cstddef>

#include "py.h"

namespace korvane::py {

// One parameter of a text signature.
struct Param {
  const char* name;
  bool kw_only = false;
  bool required = false;
};

// The parameters of __exit__ and __aexit__: (_exc_type=None,
// _exc_value=None, _traceback=None).
inline constexpr Param kExitParams[] = {{"_exc_type"}, {"_exc_value"}, {"_traceback"}};

// How a callable binds its arguments: `owner` is the class name for methods
// and constructors (null for module functions), used in messages as
// "Owner.name()".
struct Signature {
  const char* owner;
  const char* name;
  const Param* params;
  std::size_t count;
};

template <std::size_t N>
struct SignatureOf {
  const char* owner;
  const char* name;
  std::array<Param, N> params;
  Signature sig() const { return Signature{owner, name, params.data(), N}; }
};

// Binds a METH_FASTCALL|METH_KEYWORDS call like a Python function of the
// signature: out[i] is the (borrowed) argument of params[i], or null when it
// was omitted. Throws PyErrOccurred with the interpreter's usual TypeError
// wording on a surplus, missing, unknown or repeated argument.
void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);

// Binds a tp_new/tp_init style call (a tuple and a dict).
void bind_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> bind(const SignatureOf<N>& s, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  bind_args(s.sig(), args, nargs, kwnames, out.data());
  return out;
}

template <std::size_t N>
std::array<PyObject*, N> bind_tuple(const SignatureOf<N>& s, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  bind_args_tuple(s.sig(), args, kwargs, out.data());
  return out;
}

}  // namespace korvane::py
