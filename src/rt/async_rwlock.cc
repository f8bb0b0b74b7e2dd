/*
 * Admits readers together and writers alone, in order of arrival. read() and write() try at once,
 * then fall back to acquire(), which queues a waiter; release() and cancel() both end in
 * grant_waiters(), which admits from the head of the queue. The counts are raised on behalf of the
 * waiter before its Hold is handed over, and all of this state changes under mu_.
 */
#include "rt/async_rwlock.h"

namespace korvane::rt {

AsyncRwLock::Hold& AsyncRwLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    // Copied only after release(), which still needs the old mode to undo the right count.
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncRwLock::Hold::release() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release(exclusive_);
}

bool AsyncRwLock::grantable(bool exclusive) const {
  return exclusive ? (!writer_ && readers_ == 0) : !writer_;
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
  std::lock_guard lk(mu_);
  if (!waiters_.empty() || !grantable(false)) return ReadGuard();
  ++readers_;
  return ReadGuard(Hold(this, false));
}

AsyncRwLock::WriteGuard AsyncRwLock::try_write() {
  std::lock_guard lk(mu_);
  if (!waiters_.empty() || !grantable(true)) return WriteGuard();
  writer_ = true;
  return WriteGuard(Hold(this, true));
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return g;
  co_return ReadGuard(co_await acquire(false));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return g;
  co_return WriteGuard(co_await acquire(true));
}

boost::asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::acquire(bool exclusive) {
  auto start = [this, exclusive](Waiter::Resumption c) {
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    // Repeats the test of try_read() and try_write(), since the lock may have been released in
    // between.
    if (waiters_.empty() && grantable(exclusive)) {
      if (exclusive) {
        writer_ = true;
      } else {
        ++readers_;
      }
      return wake.add(std::move(c), boost::system::error_code{}, Hold(this, exclusive));
    }
    auto w = std::make_shared<Waiter>();
    w->completion = std::move(c);
    w->payload.exclusive = exclusive;
    detail::watch_cancellation(w, [this](const std::shared_ptr<Waiter>& s) { cancel(s); });
    waiters_.push_back(std::move(w));
  };
  co_return co_await suspend<Hold>(std::move(start));
}

void AsyncRwLock::grant_waiters(detail::Wakeups& wake) {
  // Stops at the first request that cannot run, so nothing overtakes it. With two readers inside
  // and W, R, R queued, the first release leaves readers_ at 1 and admits nobody; the second
  // admits W alone; the release of W admits both readers, and readers_ is 2.
  while (!waiters_.empty() && grantable(waiters_.front().payload.exclusive)) {
    auto w = waiters_.pop_front();
    if (w->payload.exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    wake.add(std::move(w->completion), boost::system::error_code{},
             Hold(this, w->payload.exclusive));
  }
}

void AsyncRwLock::release(bool exclusive) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_waiters(wake);
}

void AsyncRwLock::cancel(const std::shared_ptr<Waiter>& w) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  // A waiter already granted has left the queue and keeps its Hold.
  if (!waiters_.erase(*w)) return;
  wake.add(std::move(w->completion), boost::asio::error::operation_aborted, Hold());
  // A cancelled writer at the head may have been holding back readers.
  grant_waiters(wake);
}

}  // namespace korvane::rt
