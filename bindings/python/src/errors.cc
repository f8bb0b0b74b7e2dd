#include "errors.h"

#include <array>
#include <string_view>

namespace korvane::py {
namespace {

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
