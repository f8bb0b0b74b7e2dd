#pragma once
// Helpers for driving coroutines step by step on block_on's single thread.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace korvane::rt::testing {

namespace asio = boost::asio;

// A coroutine started on the current executor, with its own cancellation
// signal and its outcome recorded.
template <class T>
struct Probe {
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;

  void cancel() { signal.emit(asio::cancellation_type::terminal); }
  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

template <class T>
asio::awaitable<std::shared_ptr<Probe<T>>> start(asio::awaitable<T> op) {
  auto probe = std::make_shared<Probe<T>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, std::move(op),
      asio::bind_cancellation_slot(probe->signal.slot(), [probe](std::exception_ptr e, T v) {
        probe->done = true;
        probe->error = e;
        if (!e) probe->value.emplace(std::move(v));
      }));
  co_return probe;
}

// Lets every handler queued on the (single-threaded) current executor run.
inline asio::awaitable<void> settle(int turns = 50) {
  for (int i = 0; i < turns; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace korvane::rt::testing

// ASSERT_* returns, which a coroutine cannot: these stop the coroutine instead.
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
