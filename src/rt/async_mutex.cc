/*
 * Hands one mutex from owner to owner by passing a Guard through a FIFO queue. lock() tries the
 * free case first and otherwise queues a waiter; a Ticket queues its place at once and attaches
 * its completion later, in wait(). unlock() gives the mutex to the oldest place without clearing
 * locked_, so locked_ stays true while anyone queues. The flag and the queue change only under
 * mu_.
 */
#include "rt/async_mutex.h"

#include <stdexcept>

namespace korvane::rt {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  // Needs no look at waiters_: a non-empty queue implies locked_.
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return g;
  auto start = [this](Waiter::Resumption c) {
    // Declared before the lock, so it is destroyed after mu_ is released; a Guard dropped under
    // mu_ would lock it again through unlock().
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    // Checked again because the mutex may have been freed since try_lock() failed.
    if (!locked_) {
      locked_ = true;
      return wake.add(std::move(c), boost::system::error_code{}, Guard(this));
    }
    auto w = std::make_shared<Waiter>();
    w->completion = std::move(c);
    detail::watch_cancellation(w, [this](const std::shared_ptr<Waiter>& s) { cancel(s); });
    waiters_.push_back(std::move(w));
  };
  co_return co_await suspend<Guard>(std::move(start));
}

AsyncMutex::Ticket AsyncMutex::take_ticket() {
  Ticket t;
  t.mutex_ = this;
  std::lock_guard lk(mu_);
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    t.granted_ = Guard(this);
    return t;
  }
  auto w = std::make_shared<Waiter>();
  w->payload.ticket = true;
  waiters_.push_back(w);
  t.waiter_ = std::move(w);
  return t;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::Ticket::wait() {
  if (granted_) co_return std::move(granted_);
  auto w = std::static_pointer_cast<Waiter>(waiter_);
  if (!w) throw std::logic_error("AsyncMutex::Ticket waited on twice");
  AsyncMutex* m = mutex_;
  auto start = [m, w](Waiter::Resumption c) {
    detail::Wakeups wake;
    std::lock_guard lk(m->mu_);
    if (w->payload.granted) {
      // Cleared because the Guard now owns the mutex; otherwise ~Ticket would pass it on a second
      // time.
      w->payload.granted = false;
      return wake.add(std::move(c), boost::system::error_code{}, Guard(m));
    }
    w->completion = std::move(c);
    detail::watch_cancellation(w, [m](const std::shared_ptr<Waiter>& s) { m->cancel(s); });
  };
  Guard g = co_await suspend<Guard>(std::move(start));
  // Skipped when the wait throws; ~Ticket then finds the place neither queued nor granted and does
  // nothing.
  waiter_.reset();
  co_return g;
}

AsyncMutex::Ticket::~Ticket() {
  auto w = std::static_pointer_cast<Waiter>(waiter_);
  if (!w) return;
  bool pass_on = false;
  {
    std::lock_guard lk(mutex_->mu_);
    if (!mutex_->waiters_.erase(*w) && w->payload.granted) {
      // The mutex reached this place, but nobody came for it.
      w->payload.granted = false;
      pass_on = true;
    }
  }
  // Called after the block because unlock() takes mu_ itself.
  if (pass_on) mutex_->unlock();
}

void AsyncMutex::unlock() {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand-off: the mutex stays locked and now belongs to the oldest waiter;
  // a ticket nobody waits on yet keeps it until its wait() comes.
  auto w = waiters_.pop_front();
  if (w->payload.ticket && !w->completion) {
    w->payload.granted = true;
    return;
  }
  wake.add(std::move(w->completion), boost::system::error_code{}, Guard(this));
}

void AsyncMutex::cancel(const std::shared_ptr<Waiter>& w) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  // No longer queued means unlock() got here first, and the grant stands.
  if (!waiters_.erase(*w)) return;
  wake.add(std::move(w->completion), boost::asio::error::operation_aborted, Guard());
}

}  // namespace korvane::rt
