#pragma once
// Implementation of run_blocking (included by rt/run_blocking.h).

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "rt/asio_bridge.h"
#include "rt/job.h"

namespace korvane::rt::detail {

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// Shared by the queued job and the cancellation hook; whichever moves the
// phase away from `queued` first completes the caller.
template <class R>
struct BlockingCall {
  enum Phase : int { queued, running, cancelled };
  std::atomic<int> phase{queued};
  ForeignCompletion<typename BlockingSignature<R>::type> completion;

  bool claim(Phase next) {
    int expected = queued;
    return phase.compare_exchange_strong(expected, next);
  }
  void fail(std::exception_ptr e) {
    if constexpr (std::is_void_v<R>) {
      completion.complete(e);
    } else {
      completion.complete(e, std::nullopt);
    }
  }
};

template <class R, class F>
boost::asio::awaitable<R> run_blocking_on(Runtime& runtime, F fn) {
  auto init = [&runtime, fn = std::move(fn)](auto handler) mutable {
    auto call = std::make_shared<BlockingCall<R>>();
    call->completion = ForeignCompletion<typename BlockingSignature<R>::type>(std::move(handler));
    call->completion.on_cancel(
        [weak = std::weak_ptr<BlockingCall<R>>(call)](boost::asio::cancellation_type) {
          auto c = weak.lock();
          if (c && c->claim(BlockingCall<R>::cancelled))
            c->fail(std::make_exception_ptr(
                boost::system::system_error(boost::asio::error::operation_aborted)));
        });
    try {
      runtime.post_blocking([call, fn = std::move(fn)]() mutable {
        if (!call->claim(BlockingCall<R>::running)) return;
        // What fn holds goes before the caller resumes: a caller that lets
        // go of an object next (a cache closed after its last write, whose
        // directory lock a captured reference would keep) must find it gone.
        std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
        std::exception_ptr e = run_catching([&] {
          F running = std::move(fn);
          if constexpr (std::is_void_v<R>) {
            running();
          } else {
            value.emplace(running());
          }
        });
        if (e) {
          call->fail(std::move(e));
        } else if constexpr (std::is_void_v<R>) {
          call->completion.complete(nullptr);
        } else {
          call->completion.complete(nullptr, std::move(value));
        }
      });
    } catch (...) {
      if (call->claim(BlockingCall<R>::cancelled)) call->fail(std::current_exception());
    }
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(std::move(init),
                                                                   boost::asio::use_awaitable);
  } else {
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<R>)>(
        std::move(init), boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace korvane::rt::detail
