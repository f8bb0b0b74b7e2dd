#pragma once

#include <array>
#include <cstddef>
#include <tuple>

#include "py.h"
#include "pyref.h"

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

// The arguments of a tp_new call, each held by a strong reference for as
// long as this object lives. The keyword values are borrowed from the call's
// dictionary, which the interpreter owns but does not protect: code that a
// conversion runs (an __index__, a __bool__) can reach it through
// gc.get_referrers and empty it, which would free an argument not converted
// yet. Unpacks like an array: `auto [a, b] = bind_tuple(...)`.
template <std::size_t N>
struct BoundTuple {
  std::array<PyObject*, N> args{};
  std::array<PyRef, N> held;

  template <std::size_t I>
  PyObject* get() const {
    return args[I];
  }
};

template <std::size_t N>
BoundTuple<N> bind_tuple(const SignatureOf<N>& s, PyObject* args, PyObject* kwargs) {
  BoundTuple<N> out;
  bind_args_tuple(s.sig(), args, kwargs, out.args.data());
  for (std::size_t i = 0; i < N; ++i) out.held[i] = PyRef::borrow(out.args[i]);
  return out;
}

}  // namespace korvane::py

template <std::size_t N>
struct std::tuple_size<korvane::py::BoundTuple<N>> : std::integral_constant<std::size_t, N> {};

template <std::size_t I, std::size_t N>
struct std::tuple_element<I, korvane::py::BoundTuple<N>> {
  using type = PyObject*;
};
