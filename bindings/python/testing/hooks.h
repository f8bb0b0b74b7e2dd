#pragma once

#include "py.h"

namespace korvane::py {

// The functions of korvane._korvane_testing (a null-terminated table).
PyMethodDef* hook_methods();

}  // namespace korvane::py
