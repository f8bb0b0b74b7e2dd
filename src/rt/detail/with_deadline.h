/*
 * Runs an awaitable with a time limit and waits for its real end, even past that limit.
 * with_deadline gives the operation a strand of its own and suspends the caller on a waiter;
 * start_deadline then spawns the operation there and arms the timer beside it. Expiry only cancels
 * the operation: the caller resumes when the operation's completion handler fires the waiter, and
 * then reads the outcome from the shared state.
 */
#pragma once
// Implementation of with_timeout (included by rt/timer.h).

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "rt/asio_bridge.h"

namespace korvane::rt::detail {

template <class T>
struct DeadlineValue {
  std::optional<T> value;
};
template <>
struct DeadlineValue<void> {};

// Everything below runs on `strand`, except the creation and the final read
// by the awaiting coroutine (ordered by the completion's post).
template <class T>
struct DeadlineState : DeadlineValue<T> {
  explicit DeadlineState(boost::asio::strand<boost::asio::any_io_executor> s)
      : strand(s), timer(strand) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  // Carries both expiry and the caller's own cancellation into the operation. Emitted only on the
  // strand, since a signal is not thread-safe.
  boost::asio::cancellation_signal inner;
  ForeignCompletion<void(boost::system::error_code)> waiter;
  std::exception_ptr error;
  bool started = false;
  bool inner_done = false;
  bool timed_out = false;
  bool cancelled_before_start = false;
};

template <class T>
boost::asio::awaitable<void> run_into(std::shared_ptr<DeadlineState<T>> st,
                                      boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    st->value.emplace(co_await std::move(op));
  }
}

template <class T>
void start_deadline(const std::shared_ptr<DeadlineState<T>>& st, boost::asio::awaitable<T> op,
                    Clock::time_point deadline) {
  st->started = true;
  if (st->cancelled_before_start) {
    st->inner_done = true;
    st->error =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    // The waiter completes without an error even here: the abort travels in `error`, which
    // with_deadline rethrows.
    st->waiter.complete(boost::system::error_code{});
    return;
  }
  boost::asio::co_spawn(
      st->strand, run_into<T>(st, std::move(op)),
      boost::asio::bind_cancellation_slot(st->inner.slot(), [st](std::exception_ptr e) {
        st->inner_done = true;
        st->error = e;
        // Without this the pending wait, whose handler owns the state, would keep it alive until
        // the deadline.
        st->timer.cancel();
        st->waiter.complete(boost::system::error_code{});
      }));
  st->timer.expires_at(deadline);
  st->timer.async_wait([st](boost::system::error_code ec) {
    // cancel() cannot recall an expiry whose handler is already queued with no error, so
    // inner_done is checked as well; otherwise a finished operation could be marked as timed out.
    if (ec || st->inner_done) return;
    st->timed_out = true;
    st->inner.emit(boost::asio::cancellation_type::terminal);
  });
}

template <class T>
boost::asio::awaitable<Timed<T>> with_deadline(boost::asio::awaitable<T> op,
                                               Clock::time_point deadline) {
  // With no deadline the operation is awaited directly in this coroutine, without a strand, timer
  // or shared state.
  if (is_never(deadline)) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return Timed<void>::completed();
    } else {
      co_return Timed<T>(co_await std::move(op));
    }
  }
  auto st = std::make_shared<DeadlineState<T>>(
      boost::asio::make_strand(co_await boost::asio::this_coro::executor));
  auto init = [st, op = std::move(op), deadline](auto handler) mutable {
    st->waiter = ForeignCompletion<void(boost::system::error_code)>(std::move(handler));
    st->waiter.on_cancel(
        [weak = std::weak_ptr<DeadlineState<T>>(st)](boost::asio::cancellation_type type) {
          // The hook does not own the state; a cancellation that finds it gone has nothing left to
          // do.
          auto s = weak.lock();
          if (!s) return;
          boost::asio::dispatch(s->strand, [s, type] {
            if (!s->started) {
              s->cancelled_before_start = true;
            } else if (!s->inner_done) {
              s->inner.emit(type);
              s->timer.cancel();
            }
          });
        });
    // The hook goes in before the strand can complete the waiter. A
    // cancellation forwarded before the setup ran is remembered there.
    boost::asio::post(st->strand, [st, op = std::move(op), deadline]() mutable {
      start_deadline<T>(st, std::move(op), deadline);
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(std::move(init),
                                                                        boost::asio::use_awaitable);

  // Expiry does not discard a result: with a limit of 5 s, an operation that still delivers its
  // value at 5.1 s returns that value. An exception after expiry, whatever its type, becomes the
  // timed-out result.
  if (st->timed_out) {
    if constexpr (std::is_void_v<T>) {
      if (!st->error) co_return Timed<void>::completed();
      co_return Timed<void>::timed_out_result();
    } else {
      if (st->value) co_return Timed<T>(std::move(*st->value));
      co_return Timed<T>::timed_out_result();
    }
  }
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (std::is_void_v<T>) {
    co_return Timed<void>::completed();
  } else {
    // No error means run_into has stored the value, so the optional is filled.
    co_return Timed<T>(std::move(*st->value));
  }
}

}  // namespace korvane::rt::detail
