#pragma once
// Implementation of block_on (included by rt/block_on.h).

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <type_traits>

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

}  // namespace korvane::rt::detail

namespace korvane::rt {

template <class T>
T block_on(boost::asio::awaitable<T> op) {
  detail::BlockOnScope scope;
  detail::BlockOnResult<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(scope.context(), detail::block_on_body<T>(&result, std::move(op)),
                        [&error, &done](std::exception_ptr e) {
                          error = e;
                          done = true;
                        });
  scope.run_until(done);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result.value);
}

}  // namespace korvane::rt
