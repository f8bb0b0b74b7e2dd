#pragma once

// Waiting in a test for something another thread makes true, bounded.

#include <chrono>
#include <functional>

#include "os/sleep.h"

namespace korvane::testing {

// Waits (briefly polling) until `done` holds; false after `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Not std::this_thread::sleep_for, which a signal storm stretches.
    os::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvane::testing
