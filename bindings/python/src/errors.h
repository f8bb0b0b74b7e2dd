#pragma once

#include <utility>

#include "error.h"
#include "outcome.h"
#include "pending_error.h"

namespace korvane::py {

// The one conversion of an SdkError into a pending exception of the
// KorvaneError hierarchy; the message is the error's display text. Needs no
// interpreter lock.
PendingError sdk_error_to_py_err(SdkError error);

// The outcome of an SDK result: its error mapped by sdk_error_to_py_err, or
// its value turned into a Python object by `to_python(T&&)` under the lock
// when the result is delivered (returning a new reference, or null with the
// Python error set; the throwing helpers of convert.h may be used).
template <class T, class Fn>
Outcome sdk_outcome(Result<T> result, Fn&& to_python) {
  if (!result) return sdk_error_to_py_err(std::move(result).error());
  return Outcome::convert(
      [value = std::move(result).value(), fn = std::forward<Fn>(to_python)]() mutable {
        return fn(std::move(value));
      });
}

// A result without a value yields None.
inline Outcome sdk_outcome(Result<void> result) {
  if (!result) return sdk_error_to_py_err(std::move(result).error());
  return Outcome::none();
}

}  // namespace korvane::py
