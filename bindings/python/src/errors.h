#pragma once

#include <string_view>
#include <utility>

#include "enum_table.h"
#include "error.h"
#include "outcome.h"
#include "pending_error.h"

namespace korvane::py {

// The classes of `korvane.exceptions`, in the order the submodule lists them
// (the first values of ExcClass), by the names the SDK's kind table uses.
// The names are literals, so their data() ends with a null.
struct ModuleException {
  ExcClass cls;
  std::string_view name;
};

inline constexpr ModuleException kModuleExceptions[] = {
    {.cls = ExcClass::KorvaneError, .name = "KorvaneError"},
    {.cls = ExcClass::NotFound, .name = "NotFound"},
    {.cls = ExcClass::AlreadyExists, .name = "AlreadyExists"},
    {.cls = ExcClass::PermissionDenied, .name = "PermissionDenied"},
    {.cls = ExcClass::InvalidArgument, .name = "InvalidArgument"},
    {.cls = ExcClass::FileIncomplete, .name = "FileIncomplete"},
    {.cls = ExcClass::DirectoryNotEmpty, .name = "DirectoryNotEmpty"},
    {.cls = ExcClass::IsADirectory, .name = "IsADirectory"},
    {.cls = ExcClass::AuthenticationFailed, .name = "AuthenticationFailed"},
    {.cls = ExcClass::NoWorkerAvailable, .name = "NoWorkerAvailable"},
    {.cls = ExcClass::MasterUnavailable, .name = "MasterUnavailable"},
    {.cls = ExcClass::RpcError, .name = "RpcError"},
    {.cls = ExcClass::IoError, .name = "IoError"},
    {.cls = ExcClass::ConfigError, .name = "ConfigError"},
};
static_assert(is_enum_table(kModuleExceptions, &ModuleException::cls, kModuleExceptionCount),
              "kModuleExceptions: one row per class of the submodule, in ExcClass order");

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
