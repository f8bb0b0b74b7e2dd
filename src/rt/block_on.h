#pragma once
// Running an operation to completion on the calling thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>

#include "rt/inline_steps.h"
#include "rt/thread_mark.h"

namespace korvane::rt {

namespace detail {
struct ContextPool;
}

// An io_context lent to one caller for a run on its own thread, from a
// process-wide pool; contexts are never destroyed, only given back.
//
// Why never destroyed: a foreign thread completing an operation (a gRPC
// callback, through ForeignCompletion) is still inside post() on the context
// after the handler it posted has become runnable: Asio signals the waiting
// thread after releasing its lock. By then the handler may have run, the run
// ended and its caller returned; a context owned by the call, or by a thread
// that then exits, would be destroyed under the poster. A context that only
// goes back to the pool is safe to touch late: its next borrower sees at most
// a spurious wake-up, which Asio tolerates. The pool holds as many contexts as
// were ever lent at once (callers running at the same time, times nesting).
//
// Give it back only after running it until it had no work left (stopped()):
// the posted work of pending operations keeps a context running, so none of
// their handlers can reach the next borrower. A context given back with work
// (its run ended by an exception) stays lent forever instead. In a child
// made by fork() the pool starts empty: the parent's contexts share its
// kernel objects (epoll).
class BorrowedContext {
 public:
  BorrowedContext();
  ~BorrowedContext();
  BorrowedContext(const BorrowedContext&) = delete;
  BorrowedContext& operator=(const BorrowedContext&) = delete;

  // Restarted when lent: ready to run.
  boost::asio::io_context& get() noexcept { return *context_; }

  // How many contexts the pool has made so far (for tests and diagnostics).
  static std::size_t made() noexcept;

 private:
  detail::ContextPool* pool_;
  boost::asio::io_context* context_;
};

namespace detail {
// The context of one block_on call: borrowed (each nesting depth has its own,
// as an io_context must not be run recursively on one thread), never a
// per-call stack object (a gRPC callback may still post into it until its
// pending work is done, and touch it a moment after).
class BlockOnScope {
 public:
  // The operation's steps may run on the threads that complete its waits
  // (rt/inline_steps.h); this thread then mostly sleeps until the end.
  BlockOnScope() = default;
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;

  boost::asio::io_context& context() noexcept { return context_.get(); }
  // From now on the operation's steps run on this thread only: before a
  // cancellation is emitted here, into whatever the operation awaits.
  void stop_sharing() noexcept { shared_.stop(); }
  // Runs handlers until `done` is true, then until no work is left.
  void run_until(const std::atomic<bool>& done);
  // The same, calling `between()` whenever `slice` has passed since the
  // last call (or the start), between two handlers.
  template <class Between>
  void run_until(const std::atomic<bool>& done, std::chrono::steady_clock::duration slice,
                 Between&& between);

 private:
  InsideRuntimeScope mark_;
  ReactionPause pause_;
  BorrowedContext context_;
  SharedContextRegistration shared_{context_.get()};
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
