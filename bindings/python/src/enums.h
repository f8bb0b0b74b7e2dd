#pragma once

#include <cstdint>

#include "py.h"

namespace korvane::py {

// New WriteType / ReadType objects (not the class attributes) with a value.
PyObject* new_write_type(std::int32_t value);
PyObject* new_read_type(std::int32_t value);

// The value of an argument declared as WriteType / ReadType; anything else
// (an int included) raises "argument '<arg>': '<type>' object cannot be cast
// as 'WriteType'" and throws.
std::int32_t write_type_arg(PyObject* obj, const char* arg);
std::int32_t read_type_arg(PyObject* obj, const char* arg);

// Attribute names: "MustCache" .. "AsyncThrough"; "NoCache" for 1 and
// "Cache" for anything else.
const char* write_type_name(std::int32_t value);
const char* read_type_name(std::int32_t value);

}  // namespace korvane::py
