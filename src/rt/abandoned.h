#pragma once
// The stop of an operation that its owner abandoned (a cancelled coroutine,
// an aborted task).
//
// The call layer completes a cancelled RPC normally, with CANCELLED, and a
// wait can end on a cancellation without throwing. Code that would go on to
// count, log, retry or reconnect checks here first: an abandoned operation
// must do none of that.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace korvane::rt {

// Throws system_error(operation_aborted) when the calling coroutine's
// cancellation state records any cancellation; returns otherwise.
inline boost::asio::awaitable<void> stop_if_abandoned() {
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace korvane::rt
