// enable_tracing: installs, once per process, the filter and the standard-error
// formatter of the SDK's log events.

#include "tracing.h"

#include <cstdlib>
#include <string>

#include "args.h"
#include "call_guard.h"
#include "convert.h"
#include "log/log.h"
#include "quote.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace korvane::py {
namespace {

// Validates the two optional arguments of a Python call, builds a log filter and hands it to the
// process-wide logger together with the standard-error sink. Control runs target check, level
// check, installed check, filter, install, and each refusal leaves as a thrown PendingError inside
// call_guarded. The flag `installed` is the state shared between calls.
constexpr SignatureOf<2> kSig{nullptr, "enable_tracing", {{{"level"}, {"target", true}}}};

// Only the first call that installs sets it. The interpreter lock, held for
// the whole call, keeps two first calls apart.
bool installed = false;

[[noreturn]] void value_error(const std::string& msg) {
  throw PendingError{ExcClass::ValueError, msg};
}

// Returns only for "stderr" in any ASCII case, so "STDERR" passes. The reserved names are refused
// with the caller's spelling quoted, anything else with the lowercased form.
void check_target(std::string_view target) {
  std::string lower = text::ascii_lower(target);
  if (lower == "stderr") return;
  if (lower == "stdout" || lower == "logging") {
    value_error("target=" + quote(target) +
                " is reserved for a future release; only \"stderr\" is supported today");
  }
  value_error("target must be \"stderr\"; got " + quote(lower));
}

// Returns the lowercased level, because build_filter pastes it into directive text: "DEBUG" comes
// back as "debug".
std::string check_level(std::string_view level) {
  std::string lower = text::ascii_lower(level);
  if (lower != "trace" && lower != "debug" && lower != "info" && lower != "warn" &&
      lower != "error") {
    value_error("level must be one of trace|debug|info|warn|error (case-insensitive); got " +
                quote(level));
  }
  return lower;
}

// The variable, when present at all, replaces the level argument verbatim.
log::Filter build_filter(const std::string& level) {
  std::string reason;
  if (const char* env = std::getenv(log::kFilterEnvVar)) {
    std::string_view value(env);
    // Checked before parsing, since the environment can hold arbitrary bytes.
    if (!text::is_valid_utf8(value)) {
      value_error(std::string("invalid ") + log::kFilterEnvVar +
                  " value: the value is not valid UTF-8");
    }
    auto filter = log::Filter::parse(value, &reason);
    if (!filter) value_error(std::string("invalid ") + log::kFilterEnvVar + " value: " + reason);
    return std::move(*filter);
  }
  // For level "debug" this gives "warn,korvane_sdk=debug,korvane_python=debug": the bare first
  // entry covers every other component.
  std::string directives = "warn,korvane_sdk=" + level + ",korvane_python=" + level;
  auto filter = log::Filter::parse(directives, &reason);
  if (!filter)
    value_error("failed to build the log filter from " + quote(directives) + ": " + reason);
  return std::move(*filter);
}

PyObject* enable_tracing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    auto [level_obj, target_obj] = bind(kSig, args, nargs, kwnames);
    std::string_view level = level_obj ? to_string_view(level_obj, "level") : "info";
    std::string_view target = target_obj ? to_string_view(target_obj, "target") : "stderr";
    // The target is checked first, so a call with both arguments wrong reports the target.
    check_target(target);
    std::string lower = check_level(level);
    // Comes after both checks, so a later call with a bad argument still raises, but before
    // build_filter, so a later call no longer reads the environment variable.
    if (installed) Py_RETURN_NONE;
    log::Filter filter = build_filter(lower);
    std::string reason;
    if (!log::install_default(std::move(filter), log::stderr_sink(), &reason)) {
      throw PendingError{ExcClass::RuntimeError,
                         "could not install the korvane log subscriber (another subscriber is "
                         "already active?): " +
                             reason};
    }
    // Set only after success: a bad filter or a refused install leaves it false, and the next call
    // tries again.
    installed = true;
    Py_RETURN_NONE;
  });
}

}  // namespace

// Function objects keep a pointer to this definition, hence its static storage. The docstring's
// first line, up to the "--" marker, is what the interpreter exposes as the text signature, so it
// must be kept in step with kSig and the defaults in enable_tracing.
PyMethodDef kEnableTracingDef = {
    "enable_tracing",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(enable_tracing)),
    METH_FASTCALL | METH_KEYWORDS,
    "enable_tracing(level=\"info\", *, target=\"stderr\")\n--\n\n"
    "Writes the library's log events to standard error, one line per event.\n\n"
    "`level` (trace, debug, info, warn or error, any case) applies to the\n"
    "library's own events; other components log at warn and above. When the\n"
    "KORVANE_LOG environment variable is set, its filter directives are used\n"
    "instead. Only the first successful call installs the output; later calls\n"
    "return None and change nothing. `target` must be \"stderr\".",
};

}  // namespace korvane::py
