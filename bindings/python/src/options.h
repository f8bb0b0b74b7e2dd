#pragma once

#include "py.h"

namespace korvane::py {

// The three flags of a delete, in the SDK's order.
struct DeleteFlags {
  bool recursive = false;
  bool unchecked = false;
  bool korvane_only = false;
};

// The argument named `arg` (normally "options") as a DeleteOptions: a copy of
// its flags, or TypeError "argument 'options': '<type>' object cannot be cast
// as 'DeleteOptions'" (thrown).
DeleteFlags delete_options_arg(PyObject* obj, const char* arg);

}  // namespace korvane::py
