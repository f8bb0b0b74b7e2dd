#pragma once

// The call layer's deadlines (the wait for a stream's response head, a
// bounded read or write, the grace of a finished stream) on one process-wide
// thread. Nearly every deadline is disarmed long before it passes, so arming
// and disarming must cost no thread wake-up: the thread sleeps until the
// earliest deadline it knew of and is woken only when a new one comes before
// that; a disarmed deadline just leaves it one idle turn. gRPC's alarms and
// Asio's timers each cost a completion (a wake-up) per disarm.

#include <cstdint>
#include <functional>
#include <system_error>

#include "rt/deadline.h"

namespace korvane::rpc::detail {

class DeadlineWatch;

// Starts the watch's thread unless it runs; the error when it cannot start.
// A connect asks first: while the thread cannot start, arming a deadline
// throws std::system_error (armed, it would never fire).
std::error_code prepare_deadline_watch() noexcept;

// A deadline: `fire` runs on the watch's thread once `at` has passed, unless
// the deadline was disarmed (or dropped) first. `fire` must only hand work
// off (lock, complete, cancel), never wait. rt::Clock::time_point::max()
// never passes and arms nothing. A child made by fork() gets its own watch
// (the parent's thread does not exist there).
class ArmedDeadline {
 public:
  ArmedDeadline() = default;
  ArmedDeadline(rt::Clock::time_point at, std::function<void()> fire);
  ArmedDeadline(ArmedDeadline&& other) noexcept;
  ArmedDeadline& operator=(ArmedDeadline&& other) noexcept;
  ArmedDeadline(const ArmedDeadline&) = delete;
  ArmedDeadline& operator=(const ArmedDeadline&) = delete;
  ~ArmedDeadline() { disarm(); }

  // Forgets the deadline if it has not fired yet; a fire already under way
  // may still run (its target must tolerate that). Idempotent.
  void disarm();

 private:
  DeadlineWatch* watch_ = nullptr;
  rt::Clock::time_point at_{};
  std::uint64_t id_ = 0;
};

}  // namespace korvane::rpc::detail
