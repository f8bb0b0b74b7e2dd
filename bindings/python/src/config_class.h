#pragma once

#include "config/korvane_config.h"
#include "py.h"

namespace korvane::py {

// The record held by a Config (borrowed; valid while the object lives), or
// TypeError "argument '<arg>': '<type>' object cannot be cast as 'Config'"
// (thrown). Consumers that keep it take a deep copy with clone().
const KorvaneConfig& config_ref(PyObject* obj, const char* arg = "config");

// A deep copy of the record of the argument `config`.
inline KorvaneConfig config_arg(PyObject* obj, const char* arg = "config") {
  return config_ref(obj, arg).clone();
}

// A new Config object holding `config`.
PyObject* new_config(KorvaneConfig config);

}  // namespace korvane::py
