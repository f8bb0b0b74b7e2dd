#pragma once

// Running an awaitable to completion in a test. Two ways, named apart:
//
//   run_outside_runtime(op)  an io_context of its own, driven on the calling
//                            thread, which does NOT count as inside the
//                            runtime: the call layer on its own, as a caller
//                            that never entered the SDK sees it.
//   run_inside_runtime(op)   rt::block_on: the calling thread counts as inside
//                            the runtime meanwhile, rt::spawn reaches the
//                            shared runtime, and the run goes on until the
//                            work `op` left pending on this thread is done.
//
// run_cancelled/ends_aborted drive `op` outside the runtime on a helper thread
// while the test acts, then cancel it. Contexts are borrowed, never locals:
// gRPC's thread that completes the last operation may still be inside post()
// on one when the run returns (rt::BorrowedContext).
//
// Every run is bounded by kWaitLimit (wait_limit.h): an operation that never
// ends aborts the run, naming the caller's line. The operation itself is
// left as it is (no time-out of its own, no cancellation slot).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <thread>
#include <utility>

#include "rt/block_on.h"
#include "testing/support/wait_limit.h"

namespace korvane::testing {

// Runs `op` to completion outside the runtime and returns its value
// (rethrows its exception).
template <class T>
T run_outside_runtime(boost::asio::awaitable<T> op,
                      const std::source_location& where = std::source_location::current()) {
  HangWatch watch("the operation run", where);
  rt::BorrowedContext borrowed;
  boost::asio::io_context& io = borrowed.get();
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Runs `op` to completion with rt::block_on (inside the runtime) and returns
// its value (rethrows its exception).
template <class T>
T run_inside_runtime(boost::asio::awaitable<T> op,
                     const std::source_location& where = std::source_location::current()) {
  HangWatch watch("the operation run", where);
  return rt::block_on(std::move(op));
}

// Starts `op`, calls `meanwhile` on the calling thread while the coroutine
// runs on a helper thread, then emits terminal cancellation to the coroutine
// and returns what `op` completed with.
template <class T>
T run_cancelled(boost::asio::awaitable<T> op, const std::function<void()>& meanwhile,
                const std::source_location& where = std::source_location::current()) {
  HangWatch watch("the operation run and cancelled", where);
  rt::BorrowedContext borrowed;
  boost::asio::io_context& io = borrowed.get();
  auto work = boost::asio::make_work_guard(io);
  boost::asio::cancellation_signal signal;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { error = e; }));
  std::thread runner([&] { io.run(); });
  meanwhile();
  // The slot belongs to the coroutine's executor: emit from there.
  boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  work.reset();
  runner.join();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Whether `op`, cancelled as run_cancelled does it, ended the Asio way: by
// throwing operation_aborted.
template <class T>
bool ends_aborted(boost::asio::awaitable<T> op, const std::function<void()>& meanwhile,
                  const std::source_location& where = std::source_location::current()) {
  try {
    (void)run_cancelled(std::move(op), meanwhile, where);
    return false;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  }
}

}  // namespace korvane::testing
