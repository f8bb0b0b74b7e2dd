#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "py.h"
#include "pyref.h"

namespace korvane::py {

// The qualified name of an object's type ("int", "bool_").
std::string type_qualname(PyObject* obj);

// A class's __name__ ("ValueError"), or "" with the error cleared when it
// cannot be had.
std::string type_name(PyTypeObject* type);

// "'<type>' object cannot be cast as '<target>'".
std::string cast_message(PyObject* obj, std::string_view target);

// Raises TypeError "argument '<arg>': " + cast_message and throws.
[[noreturn]] void throw_cast_error(PyObject* obj, std::string_view target, const char* arg);

// Re-raises a pending TypeError (exactly that class) as a new one with the
// "argument '<arg>': " prefix and the replaced one's cause; other exceptions
// stay as they are. Then throws.
[[noreturn]] void rethrow_with_arg(const char* arg);

// A `str` (or subclass) as UTF-8; a lone surrogate raises the interpreter's
// UnicodeEncodeError unchanged.
std::string to_string(PyObject* obj, const char* arg);
std::string_view to_string_view(PyObject* obj, const char* arg);  // valid while obj lives

// The exception type of __exit__ / __aexit__: None (or omitted) or a class,
// else TypeError "argument '<arg>': '<type>' object cannot be cast as 'type'".
void check_exc_type(PyObject* obj, const char* arg = "_exc_type");

// True or False, or a NumPy boolean scalar (through its type's __bool__).
bool to_bool(PyObject* obj, const char* arg);
// As to_bool; an omitted (null) argument is false.
inline bool to_bool_or_false(PyObject* obj, const char* arg) {
  return obj ? to_bool(obj, arg) : false;
}

// An int or an object with __index__. A non-integer raises TypeError with the
// argument prefix; a value out of range the interpreter's OverflowError (or,
// for the 32-bit form, "out of range integral type conversion attempted").
std::int64_t to_i64(PyObject* obj, const char* arg);
std::int32_t to_i32(PyObject* obj, const char* arg);
std::uint64_t to_u64(PyObject* obj, const char* arg);

// How much room to reserve before iterating `obj`: the length it reports,
// or 0 (the error cleared) when it has none. Only a hint: a __len__ may say
// anything, so a large one is cut to kReserveHintCap and the iteration
// grows the room to the real count.
inline constexpr std::size_t kReserveHintCap = std::size_t{1} << 16;
std::size_t reserve_hint(PyObject* obj);

// Python objects from native values (new references; throw on failure).
PyRef str_from(std::string_view utf8);
PyRef int_from(std::int64_t v);
PyRef uint_from(std::uint64_t v);
PyRef bool_from(bool v);
PyRef none();

}  // namespace korvane::py
