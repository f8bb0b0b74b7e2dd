#include "errors.h"

#include <array>
#include <iterator>
#include <string_view>

namespace korvane::py {
namespace {

// The classes of `korvane.exceptions` that an SdkError kind can name, by the
// name the SDK's kind table uses.
struct ModuleException {
  ExcClass cls;
  std::string_view name;
};

constexpr ModuleException kModuleExceptions[] = {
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
static_assert(std::size(kModuleExceptions) == kModuleExceptionCount);

// A name that is not a class of the submodule makes the table below fail to
// compile (a throw is not a constant expression).
constexpr ExcClass class_named(std::string_view name) {
  for (const ModuleException& e : kModuleExceptions) {
    if (e.name == name) return e.cls;
  }
  throw "an SdkError kind names a class that korvane.exceptions does not have";
}

constexpr std::array<ExcClass, SdkError::kKindCount> kClassOfKind = [] {
  std::array<ExcClass, SdkError::kKindCount> out{};
  for (const SdkErrorKindRow& row : kSdkErrorKinds) {
    out[static_cast<std::size_t>(row.kind)] = class_named(row.python_class);
  }
  return out;
}();

}  // namespace

PendingError sdk_error_to_py_err(SdkError error) {
  return PendingError{kClassOfKind[static_cast<std::size_t>(error.kind())], error.to_string()};
}

}  // namespace korvane::py
