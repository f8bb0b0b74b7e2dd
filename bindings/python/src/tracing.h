#pragma once

#include "py.h"

namespace korvane::py {

// The description of the module function `enable_tracing`.
extern PyMethodDef kEnableTracingDef;

}  // namespace korvane::py
