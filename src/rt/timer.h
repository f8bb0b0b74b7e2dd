#pragma once
// Cancellable sleeps and time-outs on the current coroutine's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "rt/deadline.h"

namespace korvane::rt {

// The outcome of a wait with a time-out: the operation's value, or "timed out".
template <class T>
class Timed {
 public:
  static Timed timed_out_result() { return Timed(); }
  Timed(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose

  bool timed_out() const noexcept { return !value_.has_value(); }
  explicit operator bool() const noexcept { return value_.has_value(); }

  T& value() & { return check(), *value_; }
  T&& value() && { return check(), std::move(*value_); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  Timed() = default;
  void check() const {
    if (!value_) throw std::logic_error("value of a timed-out wait");
  }
  std::optional<T> value_;
};

template <>
class Timed<void> {
 public:
  static Timed timed_out_result() { return Timed(false); }
  static Timed completed() { return Timed(true); }
  bool timed_out() const noexcept { return !completed_; }
  explicit operator bool() const noexcept { return completed_; }

 private:
  explicit Timed(bool completed) : completed_(completed) {}
  bool completed_;
};

// Waits until `deadline`; Clock::time_point::max() waits until cancelled.
// Cancellation throws boost::system::system_error (operation_aborted).
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

// Waits for `d` (saturating: a huge duration waits until cancelled).
template <class Rep, class Period>
boost::asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> d) {
  return sleep_until(deadline_after(d));
}

namespace detail {
template <class T>
boost::asio::awaitable<Timed<T>> with_deadline(boost::asio::awaitable<T> op,
                                               Clock::time_point deadline);
}  // namespace detail

// Runs `op` with a time-out. On time-out the operation is cancelled
// (terminal) and, once it has ended, a timed-out Timed is returned. If the
// operation still produced a value, that value is returned (nothing is lost);
// an exception it ended with after the time-out is dropped. Before the
// time-out its exceptions propagate. A huge `d` means no time-out at all.
// The operation runs on a strand of the current executor, so the time-out and
// the operation's completion are never concurrent; it must honour
// cancellation for the time-out to take effect promptly.
template <class T, class Rep, class Period>
boost::asio::awaitable<Timed<T>> with_timeout(boost::asio::awaitable<T> op,
                                              std::chrono::duration<Rep, Period> d) {
  return detail::with_deadline(std::move(op), deadline_after(d));
}

// As with_timeout, until `deadline` (Clock::time_point::max(): no time-out).
template <class T>
boost::asio::awaitable<Timed<T>> with_deadline(boost::asio::awaitable<T> op,
                                               Clock::time_point deadline) {
  return detail::with_deadline(std::move(op), deadline);
}

}  // namespace korvane::rt

#include "rt/detail/with_deadline.h"
