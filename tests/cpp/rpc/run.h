#pragma once
// Moved to testing/support/run.h; `run` here is run_outside_runtime, kept for suites not moved yet.
#include "testing/support/run.h"
namespace korvane::testing {
template <class T>
T run(boost::asio::awaitable<T> op) {
  return run_outside_runtime(std::move(op));
}
}  // namespace korvane::testing
