#pragma once
// Starting a fresh strand's first step on the calling thread.
//
// A strand of the runtime normally runs its first handler on a worker, which
// costs one thread wake-up before the work has even begun. For an operation
// whose first step only starts I/O (a gRPC call, a timer) that wake-up is a
// large part of its latency. start_here() runs the strand's first turn right
// here instead, holding the strand exactly as a worker would (anything posted
// to it meanwhile waits for the turn to end) and marked as inside the
// runtime; everything after that turn runs on the runtime's workers as usual.
// The executor of work started this way is still the runtime's: the strand
// merely wraps its executor in StartHereExecutor, which behaves exactly like
// the executor it wraps except for that one armed call.
//
// Only for callers that can afford to run the first step themselves: it must
// not block, and the caller must hold no lock the step could need.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <type_traits>
#include <utility>

#include "rt/runtime.h"
#include "rt/thread_mark.h"

namespace korvane::rt {

namespace detail {

// Armed by start_here() for the one execute() that schedules the strand's
// first turn; every other call finds it disarmed.
inline thread_local bool start_here_armed = false;

// An executor that forwards everything to `Inner`, except that the execute()
// armed by start_here() runs the function inline.
template <class Inner>
class StartHereExecutor {
 public:
  explicit StartHereExecutor(const Inner& inner) noexcept : inner_(inner) {}

  template <class Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value
  constexpr decltype(auto) query(const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, const Property&>::value) {
    return boost::asio::query(inner_, p);
  }

  // prefer() falls back to require() for the preferable properties.
  template <class Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& p) const {
    using Result = std::decay_t<typename boost::asio::require_result<const Inner&, const Property&>::type>;
    return StartHereExecutor<Result>(boost::asio::require(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    if (start_here_armed) {
      start_here_armed = false;
      if (boost::asio::query(inner_, boost::asio::execution::blocking) !=
          boost::asio::execution::blocking.never) {
        InsideRuntimeScope mark;
        std::forward<F>(f)();
        return;
      }
    }
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

}  // namespace detail

// A strand of the runtime that start_here() can start on the calling thread.
using TaskStrand = boost::asio::strand<detail::StartHereExecutor<RuntimeExecutor>>;

inline TaskStrand make_task_strand(Runtime& runtime) {
  return TaskStrand(detail::StartHereExecutor<RuntimeExecutor>(runtime.executor()));
}

// Runs `f` on `strand`: on the calling thread, before returning, when the
// strand is idle (always so for a fresh one); otherwise queued on it.
template <class F>
void start_here(const TaskStrand& strand, F&& f) {
  struct Disarm {
    ~Disarm() { detail::start_here_armed = false; }
  } disarm;
  // Already inside it: dispatch runs `f` inline anyway, and nothing may stay armed meanwhile.
  detail::start_here_armed = !strand.running_in_this_thread();
  boost::asio::dispatch(strand, std::forward<F>(f));
}

}  // namespace korvane::rt
