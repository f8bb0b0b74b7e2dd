#pragma once

// Canonical faults of the fake cluster, so that suites inject the same
// failure the same way. Every fault's status text is "injected".

#include <chrono>
#include <cstdint>
#include <string>

#include "error.h"
#include "fake_cluster/faults.h"

namespace korvane::testing {

// Calls of `method` (full path or bare name) meet `action` (with `code` where
// the action ends the call with a status), `count` times (negative: always).
inline fake::Fault fault(std::string method, fake::Fault::Action action,
                         int code = GrpcStatus::kUnavailable, std::int64_t count = 1) {
  fake::Fault f;
  f.method = std::move(method);
  f.action = action;
  f.code = code;
  f.count = count;
  f.message = "injected";
  return f;
}

// Calls of `method` end with `code` (UNAVAILABLE: a transient failure, which
// retries may overcome), `count` times (negative: always).
inline fake::Fault status_fault(std::string method, int code = GrpcStatus::kUnavailable,
                                std::int64_t count = 1) {
  return fault(std::move(method), fake::Fault::Action::kStatus, code, count);
}

// Calls of `method` send their response head and never answer until cancelled,
// `count` times (negative: always).
inline fake::Fault hang_fault(std::string method, std::int64_t count = 1) {
  return fault(std::move(method), fake::Fault::Action::kHang, GrpcStatus::kUnavailable, count);
}

// Calls of `method` wait `delay` before they are served, `count` times
// (negative: always).
inline fake::Fault delay_fault(std::string method, std::chrono::milliseconds delay,
                               std::int64_t count = 1) {
  fake::Fault f = fault(std::move(method), fake::Fault::Action::kNone);
  f.delay_ms = delay.count();
  f.count = count;
  return f;
}

// `f` limited to the client's questions to a worker it remembers as silent:
// a ReadBlock of block -1, a WriteBlock whose first request carries no
// command. The method's other calls go on unscripted.
inline fake::Fault only_questions(fake::Fault f) {
  f.question = true;
  return f;
}

}  // namespace korvane::testing
