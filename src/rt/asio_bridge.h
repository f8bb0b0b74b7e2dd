#pragma once
// Completing Asio operations from anywhere, and the Asio 1.81 traps that cost
// days elsewhere. Everything that stores a handler and completes it later
// (primitives in rt/, the gRPC call layer) goes through this header.
//
// Traps, each handled here:
//  1. Never move-assign a boost::asio::any_completion_handler: its move
//     assignment is written as `any_completion_handler(other).swap(*this)`
//     with `other` an lvalue, which picks the wrapping template constructor and
//     recurses until the stack overflows. Construct a new one and swap
//     (ForeignCompletion's assignment does exactly that).
//  2. Wrapping a handler in any_completion_handler installs the wrapper's own
//     cancellation state on the handler's slot, replacing whatever was there.
//     A cancellation hook must therefore be installed on the slot taken from
//     the type-erased handler, after wrapping (ForeignCompletion::on_cancel).
//  3. A foreign thread (a gRPC callback) posting into an execution context
//     must not be the last holder of that context's work, and must never post
//     into a context that may already be gone. Post through an untracked
//     executor and move the tracked work guard into the posted handler
//     (ForeignCompletion::complete). The pending operation keeps the tracked
//     work from the start, so a context keeps running until every pending
//     operation has completed. The poster still touches the context just
//     after its handler became runnable (Asio signals after unlocking), so
//     a context run for a single caller is borrowed (rt::BorrowedContext),
//     never destroyed when its run returns.
//  4. After terminal cancellation the next co_await throws, clean-up
//     co_awaits included. Clean-up after cancellation is RAII (destructors
//     that cancel and release), never code placed after an await.
//  5. (g++ 12, not Asio) A lambda expression written anywhere inside a
//     co_await expression has its captures destroyed twice:
//       co_await async_initiate<...>([self](auto h) {...}, use_awaitable);  // BAD
//     releases `self` one time too many. Name the lambda first and move it:
//       auto init = [self](auto h) {...};
//       co_await async_initiate<...>(std::move(init), use_awaitable);      // fine
//     Lambdas with only trivially destructible captures (this, ints,
//     references) are unharmed, but keep to the rule anyway.
//  6. (g++ 12 at -O2) `while (co_await queue.pop()) {}` in a coroutine that
//     took the queue by reference crashed on resumption, reading a garbage
//     frame slot. Take the awaited value into a named variable first and
//     give such a coroutine what it reads by value.

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rt/inline_steps.h"

namespace korvane::rt {

template <class Signature>
class ForeignCompletion;

// A pending completion of an Asio operation with signature void(Args...):
// the type-erased handler plus tracked work on the executor it completes on.
// complete() may be called from any thread, once; it never runs the handler
// inline (inside a gRPC reaction, a shared executor's handler runs when the
// reaction ends: rt/inline_steps.h). Destroying an uncompleted
// ForeignCompletion destroys the handler without calling it (the awaiting
// coroutine, if any, is then never resumed, so only do that when abandoning
// the whole operation).
template <class... Args>
class ForeignCompletion<void(Args...)> {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  ForeignCompletion() = default;

  // From a concrete handler whose associated executor converts to
  // any_io_executor (coroutine handlers of use_awaitable, strands, io_context
  // executors). Call it inside the async_initiate initiation.
  template <class H>
  requires(!std::is_same_v<std::decay_t<H>, ForeignCompletion>) explicit ForeignCompletion(
      H&& handler)
      : ForeignCompletion(std::forward<H>(handler), {}) {}

  // From any handler (an any_completion_handler included). The completion is
  // posted to the handler's associated executor when that converts to
  // any_io_executor; otherwise it is posted to `fallback` and from there
  // dispatched to the handler's own executor.
  template <class H>
  requires(!std::is_same_v<std::decay_t<H>, ForeignCompletion>)
      ForeignCompletion(H&& handler, const boost::asio::any_io_executor& fallback) {
    namespace execution = boost::asio::execution;
    auto assoc = boost::asio::get_associated_executor(handler, fallback);
    if constexpr (std::is_convertible_v<decltype(assoc), boost::asio::any_io_executor>) {
      boost::asio::any_io_executor ex = assoc;
      work_ = boost::asio::prefer(ex, execution::outstanding_work.tracked);
      post_ex_ = boost::asio::prefer(ex, execution::outstanding_work.untracked);
    } else {
      hop_ = true;
      hop_work_ = boost::asio::prefer(boost::asio::any_completion_executor(assoc),
                                      execution::outstanding_work.tracked);
      work_ = boost::asio::prefer(fallback, execution::outstanding_work.tracked);
      post_ex_ = boost::asio::prefer(fallback, execution::outstanding_work.untracked);
    }
    Handler erased(std::forward<H>(handler));
    handler_.swap(erased);  // trap 1: swap, never move-assign
  }

  ForeignCompletion(ForeignCompletion&& other) noexcept
      : handler_(std::move(other.handler_)),  // move construction is safe
        work_(std::move(other.work_)),
        post_ex_(std::move(other.post_ex_)),
        hop_work_(std::move(other.hop_work_)),
        hop_(other.hop_) {}

  ForeignCompletion& operator=(ForeignCompletion&& other) noexcept {
    if (this != &other) {
      Handler taken(std::move(other.handler_));
      handler_.swap(taken);  // trap 1
      work_ = std::move(other.work_);
      post_ex_ = std::move(other.post_ex_);
      hop_work_ = std::move(other.hop_work_);
      hop_ = other.hop_;
    }
    return *this;
  }

  ForeignCompletion(const ForeignCompletion&) = delete;
  ForeignCompletion& operator=(const ForeignCompletion&) = delete;

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

  // The slot of the type-erased handler (trap 2). Unconnected when the
  // awaiting side cannot be cancelled.
  boost::asio::cancellation_slot slot() const noexcept {
    return handler_ ? handler_.get_cancellation_slot() : boost::asio::cancellation_slot();
  }

  // Installs `hook` (callable with boost::asio::cancellation_type) as the
  // cancellation handler, if the handler's slot is connected. The hook runs on
  // whichever thread emits the cancellation; it must be thread-safe against
  // complete(). Returns whether it was installed.
  template <class Hook>
  bool on_cancel(Hook&& hook) {
    auto s = slot();
    if (!s.is_connected()) return false;
    s.template emplace<std::decay_t<Hook>>(std::forward<Hook>(hook));
    return true;
  }

  // Posts the handler with `args` to its executor, or hands it to the
  // reaction running on this thread; safe from any thread (trap 3). The
  // tracked work travels inside the posted function and is released only
  // after the handler ran (or was destroyed unrun).
  void complete(Args... args) {
    if (!handler_) return;
    if (!hop_) {
      auto run = [h = std::move(handler_), w = std::move(work_),
                  a = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&h](auto&&... v) { std::move(h)(std::move(v)...); }, std::move(a));
      };
      if (const int claim = detail::claim_inline(post_ex_); claim >= 0) {
        detail::defer_inline(claim,
                             std::make_unique<detail::InlineStepOf<decltype(run)>>(std::move(run)));
      } else {
        boost::asio::post(post_ex_, std::move(run));
      }
    } else {
      boost::asio::post(
          post_ex_, [h = std::move(handler_), w = std::move(work_), hw = std::move(hop_work_),
                     a = std::make_tuple(std::move(args)...)]() mutable {
            auto target = boost::asio::get_associated_executor(h);
            boost::asio::dispatch(
                target, [h = std::move(h), hw = std::move(hw), a = std::move(a)]() mutable {
                  std::apply([&h](auto&&... v) { std::move(h)(std::move(v)...); }, std::move(a));
                });
          });
    }
    post_ex_ = {};
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor work_;              // tracked
  boost::asio::any_io_executor post_ex_;           // untracked
  boost::asio::any_completion_executor hop_work_;  // tracked, handler's own executor when hopping
  bool hop_ = false;
};

// Installs `hook` on `slot` if it is connected (for handlers that are not
// wrapped in a ForeignCompletion). Use the slot of the type-erased handler
// when there is one (trap 2).
template <class Hook>
bool install_cancellation_hook(boost::asio::cancellation_slot slot, Hook&& hook) {
  if (!slot.is_connected()) return false;
  slot.template emplace<std::decay_t<Hook>>(std::forward<Hook>(hook));
  return true;
}

// How a suspended coroutine is resumed: an error code (operation_aborted
// when its wait was cancelled; co_await then throws it as
// boost::system::system_error) and the value co_await yields.
template <class T>
using Resumption = ForeignCompletion<void(boost::system::error_code, T)>;

// Suspends the calling coroutine; `start` receives its Resumption<T> once it
// has suspended and may complete it at once or later, from any thread. Not a
// coroutine itself; pass `start` as a named variable unless its captures are
// trivially destructible (trap 5).
template <class T, class Start>
boost::asio::awaitable<T> suspend(Start start) {
  auto init = [start = std::move(start)](auto handler) mutable {
    start(Resumption<T>(std::move(handler)));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, T)>(
      std::move(init), boost::asio::use_awaitable);
}

}  // namespace korvane::rt
