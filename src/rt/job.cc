/*
 * Rethrows a stored exception to learn its type and turn it into text; the pointer must not be
 * null.
 */
#include "rt/job.h"

#include <cstdio>

namespace korvane::rt {

std::string exception_message(const std::exception_ptr& e, const char* otherwise) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    // Copied into the returned string while the exception is still alive.
    return x.what();
  } catch (...) {
    return otherwise;
  }
}

void report_exception(const char* context, const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "%s: %s\n", context, x.what());
  } catch (...) {
    std::fprintf(stderr, "%s\n", context);
  }
}

}  // namespace korvane::rt
