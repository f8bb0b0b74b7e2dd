#pragma once
// Running an operation to completion on the calling thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/thread_mark.h"

namespace korvane::rt {

namespace detail {
// The calling thread's io_context for the current block_on nesting depth:
// thread-local, restarted per call, never a per-call stack object (a gRPC
// callback may still post into it until its pending work is done).
class BlockOnScope {
 public:
  BlockOnScope();
  ~BlockOnScope();
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;

  boost::asio::io_context& context() noexcept { return *context_; }
  // Runs handlers until `done` is true, then until no work is left.
  void run_until(const bool& done);

 private:
  InsideRuntimeScope mark_;
  boost::asio::io_context* context_;
};
}  // namespace detail

// Runs `op` on the calling thread until it completes and returns its value
// or rethrows its exception. Tasks that it spawns (rt::spawn) run on the
// shared runtime; the thread counts as inside the runtime meanwhile. Nested
// calls are allowed (each depth has its own io_context). After `op` has
// completed, block_on keeps running until the operations `op` left pending
// on this thread (for example a cancelled call whose completion is still on
// its way) have completed too.
template <class T>
T block_on(boost::asio::awaitable<T> op);

}  // namespace korvane::rt

#include "rt/detail/block_on_impl.h"
