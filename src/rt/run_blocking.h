#pragma once
// Running a blocking function on the runtime's blocking pool from a coroutine.

#include <boost/asio/awaitable.hpp>
#include <type_traits>

#include "rt/runtime.h"

namespace korvane::rt {

namespace detail {
template <class R, class F>
boost::asio::awaitable<R> run_blocking_on(Runtime& runtime, F fn);
}  // namespace detail

// Runs `fn()` on `runtime`'s blocking pool and resumes the awaiting coroutine
// on its own executor with fn's result (or exception). A cancellation that
// arrives while the call is still queued drops it and throws
// boost::system::system_error (operation_aborted); once fn runs, it runs to
// its end and its result is delivered.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(Runtime& runtime, F fn) {
  return detail::run_blocking_on<R>(runtime, std::move(fn));
}

// The same on the shared runtime.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F fn) {
  return detail::run_blocking_on<R>(shared_runtime(), std::move(fn));
}

}  // namespace korvane::rt

#include "rt/detail/run_blocking_impl.h"
