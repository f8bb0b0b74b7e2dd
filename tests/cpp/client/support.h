#pragma once
// Moved to testing/support/cluster.h; `run` here is run_inside_runtime (for suites not moved yet).
#include "testing/support/cluster.h"
namespace korvane::testing {
template <class T>
T run(boost::asio::awaitable<T> op) {
  return run_inside_runtime(std::move(op));
}

}  // namespace korvane::testing
