#pragma once
// Implementation of block_on (included by rt/block_on.h).

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane::rt::detail {

template <class T>
struct BlockOnResult {
  std::optional<T> value;
};
template <>
struct BlockOnResult<void> {};

template <class T>
boost::asio::awaitable<void> block_on_body(BlockOnResult<T>* out, boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    out->value.emplace(co_await std::move(op));
  }
}

[[noreturn]] void throw_waits_on_nothing();

// The executor of block_on's completion handler: it runs the handler at once
// on the thread where the operation ends. Posted to the caller's context, the
// handler would wake the caller once to set `done`, and once more when the
// thread that ran the last step (a gRPC thread, rt/inline_steps.h) lets go
// of its work; run right there, the caller wakes once, when the work ends.
// The handler only stores the outcome: nothing of it waits or takes a lock.
struct RunWhereCompleted {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  friend bool operator==(const RunWhereCompleted&, const RunWhereCompleted&) noexcept {
    return true;
  }
  friend bool operator!=(const RunWhereCompleted&, const RunWhereCompleted&) noexcept {
    return false;
  }
};

// block_on's completion handler: the operation's outcome, stored where it
// ends (RunWhereCompleted).
inline auto record_end(std::exception_ptr& error, std::atomic<bool>& done) {
  return boost::asio::bind_executor(RunWhereCompleted{}, [&error, &done](std::exception_ptr e) {
    error = e;
    done.store(true, std::memory_order_release);
  });
}

template <class Between>
void BlockOnScope::run_until(const std::atomic<bool>& done,
                             std::chrono::steady_clock::duration slice, Between&& between) {
  using Clock = std::chrono::steady_clock;
  // Handlers that are ready run without a look at the clock (a short call
  // runs only those); the clock is read before each wait and every
  // kPollsPerLook handlers in between.
  constexpr int kPollsPerLook = 64;
  // `done` is read again once the context has stopped: the completion may
  // run on another thread and its work end in between.
  auto ended = [&] {
    if (done) return true;
    if (!context_.get().stopped()) return false;
    if (done) return true;
    throw_waits_on_nothing();
  };
  auto next = Clock::now() + slice;
  int polls = 0;
  while (!done) {
    if (context_.get().poll_one() != 0 && ++polls < kPollsPerLook) continue;
    polls = 0;
    if (ended()) break;
    if (Clock::now() < next) {
      context_.get().run_one_until(next);
      if (ended()) break;
      if (Clock::now() < next) continue;
    }
    between();
    next = Clock::now() + slice;
  }
  context_.get().run();
}

}  // namespace korvane::rt::detail

namespace korvane::rt {

template <class T>
T block_on(boost::asio::awaitable<T> op) {
  detail::BlockOnScope scope;
  detail::BlockOnResult<T> result;
  std::exception_ptr error;
  std::atomic<bool> done = false;  // may be set on another thread (inline steps)
  boost::asio::co_spawn(scope.context(), detail::block_on_body<T>(&result, std::move(op)),
                        detail::record_end(error, done));
  scope.run_until(done);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result.value);
}

template <class T, class Interrupted>
T block_on(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration slice,
           Interrupted interrupted) {
  detail::BlockOnScope scope;
  detail::BlockOnResult<T> result;
  std::exception_ptr error;
  std::atomic<bool> done = false;
  bool stopped = false;
  // Emitted on this thread between handlers, once it is the only thread that
  // runs the operation's own steps.
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(
      scope.context(), detail::block_on_body<T>(&result, std::move(op)),
      boost::asio::bind_cancellation_slot(cancel.slot(), detail::record_end(error, done)));
  scope.run_until(done, slice, [&] {
    if (stopped || !interrupted()) return;
    stopped = true;
    scope.stop_sharing();
    // The end may have come on a reaction's thread just before the sharing
    // stopped. Then nothing is left to cancel, and the emission would be
    // posted into a context that has stopped: it would stay queued there and
    // reach the context's next borrower through a signal gone by then.
    if (done.load()) return;
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  if (stopped) throw BlockOnInterrupted();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result.value);
}

}  // namespace korvane::rt
