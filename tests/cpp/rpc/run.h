#pragma once

// Running call-layer coroutines in tests: an io_context per run, driven on
// the calling thread (or on a helper thread when the test must act while the
// coroutine waits). The context is borrowed, never a local: gRPC's thread that
// completes the last operation may still be inside post() on it when the run
// returns (rt::BorrowedContext).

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
#include <thread>
#include <utility>

#include "rt/block_on.h"

namespace korvane::testing {

// Runs `op` to completion and returns its value (rethrows its exception).
template <class T>
T run(boost::asio::awaitable<T> op) {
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

// Starts `op`, calls `meanwhile` on the calling thread while the coroutine
// runs on a helper thread, then emits terminal cancellation to the coroutine
// and returns what `op` completed with.
template <class T>
T run_cancelled(boost::asio::awaitable<T> op, const std::function<void()>& meanwhile) {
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
bool ends_aborted(boost::asio::awaitable<T> op, const std::function<void()>& meanwhile) {
  try {
    (void)run_cancelled(std::move(op), meanwhile);
    return false;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  }
}

}  // namespace korvane::testing
