#pragma once
// The interpreter's error indicator, taken out and put back as one exception
// object. The only place that fetches the pending error: everything that
// must look at, keep, or carry the pending error elsewhere goes through here.

#include "py.h"
#include "pyref.h"

namespace korvane::py {

// Takes the pending error out of the indicator (which is clear afterwards):
// the normalised exception object with its traceback attached, or null when
// no error is set. Needs the lock.
PyRef take_error() noexcept;

// Sets the indicator to `exc` as take_error found it (its class, the object,
// its traceback); does nothing for null. Needs the lock.
void restore_error(PyRef exc) noexcept;

}  // namespace korvane::py
