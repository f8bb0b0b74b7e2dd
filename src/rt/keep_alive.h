#pragma once
// keep_alive: "this object lives until its coroutine ends".
//
// A member coroutine of a shared object captures `this`, not an owner. When
// its caller may let go of the object while the operation still runs (a
// client dropped mid-call, a task that outlives its starter), the public
// operation wraps the private one:
//
//   asio::awaitable<Result<Info>> Client::get(std::string path) {
//     return rt::keep_alive(shared_from_this(), get_impl(std::move(path)));
//   }
//
// The owner is held by the wrapper's frame from the call on (the inner
// coroutine is lazy: it has not run yet) and let go as soon as the inner
// operation has ended, with a value, an exception or cancellation.
// Cancellation passes through unchanged.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvane::rt {

template <class T>
boost::asio::awaitable<T> keep_alive(std::shared_ptr<const void> owner,
                                     boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    owner.reset();
  } else {
    T result = co_await std::move(op);
    // Released before the result travels on, so that the last holder's
    // release does not wait for the caller's frame.
    owner.reset();
    co_return result;
  }
}

}  // namespace korvane::rt
