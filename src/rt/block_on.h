#pragma once
// Running an operation to completion on the calling thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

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
  // The same, calling `between()` whenever `slice` has passed since the
  // last call (or the start), between two handlers.
  template <class Between>
  void run_until(const bool& done, std::chrono::steady_clock::duration slice, Between&& between);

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

// Thrown by the interruptible block_on once `op` has ended after an
// interruption.
class BlockOnInterrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "block_on: interrupted"; }
};

// block_on(op) that can be interrupted: while `op` runs, `interrupted()` is
// called on this thread every `slice` (between handlers, never inside one).
// Once it returns true, `op` gets a terminal cancellation (its pending wait
// ends with operation_aborted), block_on runs on until `op` has ended like
// any other, discards what it returned or threw, and throws
// BlockOnInterrupted. `interrupted` is not called again after it returned
// true. A call whose waits ignore cancellation still runs to its end.
template <class T, class Interrupted>
T block_on(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration slice,
           Interrupted interrupted);

}  // namespace korvane::rt

#include "rt/detail/block_on_impl.h"
