#pragma once
// Building blocks of the waiting primitives: a suspended caller (Waiter), the
// FIFO of them, and completions deferred until the primitive's lock is
// released. Callers suspend through rt::suspend (rt/asio_bridge.h).
//
// Every waiter is owned by its primitive's queue while it is linked; the
// cancellation hook holds it weakly. Granting and cancelling both happen
// under the primitive's lock, so exactly one of them wins: a cancelled waiter
// is unlinked and completed with operation_aborted, a granted one receives an
// RAII result (Guard, Permit, item) that is released if the handler never
// runs, so ownership is never lost in between.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "rt/asio_bridge.h"
#include "rt/job.h"

namespace korvane::rt::detail {

struct Nothing {};

template <class Result, class Payload = Nothing>
struct Waiter {
  using Resumption = rt::Resumption<Result>;
  Resumption completion;
  Payload payload{};
  bool linked = false;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos{};
};

// FIFO of waiters; not synchronised (the owning primitive's lock guards it).
template <class W>
class WaitQueue {
 public:
  bool empty() const noexcept { return list_.empty(); }
  std::size_t size() const noexcept { return list_.size(); }
  W& front() { return *list_.front(); }

  void push_back(std::shared_ptr<W> w) {
    w->linked = true;
    list_.push_back(std::move(w));
    list_.back()->pos = std::prev(list_.end());
  }

  std::shared_ptr<W> pop_front() {
    auto w = std::move(list_.front());
    list_.pop_front();
    w->linked = false;
    return w;
  }

  // Unlinks `w` if it is still queued; false when it was already taken.
  // The caller holds its own reference to `w`.
  bool erase(W& w) {
    if (!w.linked) return false;
    w.linked = false;
    list_.erase(w.pos);
    return true;
  }

 private:
  std::list<std::shared_ptr<W>> list_;
};

// Resumptions collected under a primitive's lock and posted when this object
// is destroyed. Declare it before the lock guard so that it is destroyed
// after the lock is released: results such as a Guard must never be dropped
// while the lock is held (their destructor takes it).
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& job : jobs_) job();
  }

  template <class R, class... A>
  void add(R&& c, A&&... args) {
    jobs_.emplace_back([c = std::move(c), ... a = std::forward<A>(args)]() mutable {
      c.complete(std::move(a)...);
    });
  }

 private:
  std::vector<Job> jobs_;
};

// Calls `fn(shared_ptr<W>)` when the waiter's wait is cancelled, as long as
// the waiter is alive. Install it before the waiter can be granted.
template <class W, class Fn>
void watch_cancellation(const std::shared_ptr<W>& w, Fn fn) {
  w->completion.on_cancel(
      [weak = std::weak_ptr<W>(w), fn = std::move(fn)](boost::asio::cancellation_type) mutable {
        if (auto strong = weak.lock()) fn(strong);
      });
}

}  // namespace korvane::rt::detail
