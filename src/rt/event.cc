/*
 * Keeps a flag and a queue of suspended waiters under one mutex. Either set() or cancel() takes a
 * waiter out of the queue, and whichever does so completes it, so it is completed once.
 */
#include "rt/event.h"

namespace korvane::rt {

void Event::set() {
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (set_) return;
  set_ = true;
  while (!waiters_.empty())
    wake.add(std::move(waiters_.pop_front()->completion), boost::system::error_code{},
             detail::Nothing{});
}

bool Event::is_set() const {
  std::lock_guard lk(mu_);
  return set_;
}

boost::asio::awaitable<void> Event::wait() {
  if (is_set()) co_return;
  auto start = [this](Waiter::Resumption c) {
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    // set() may have run since the check above; a waiter queued now would be missed, as set()
    // empties the queue only once.
    if (set_) return wake.add(std::move(c), boost::system::error_code{}, detail::Nothing{});
    auto w = std::make_shared<Waiter>();
    w->completion = std::move(c);
    detail::watch_cancellation(w, [this](const std::shared_ptr<Waiter>& s) { cancel(s); });
    waiters_.push_back(std::move(w));
  };
  co_await suspend<detail::Nothing>(std::move(start));
}

void Event::cancel(const std::shared_ptr<Waiter>& w) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (!waiters_.erase(*w)) return;
  wake.add(std::move(w->completion), boost::asio::error::operation_aborted, detail::Nothing{});
}

}  // namespace korvane::rt
