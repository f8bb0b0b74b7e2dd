/*
 * Hands out counted permits in arrival order. acquire takes permits at once through try_acquire or
 * queues a waiter; release and cancel lead to grant_waiters, which serves the queue from its
 * front. The count and the queue change under mu_.
 */
#include "rt/semaphore.h"

namespace korvane::rt {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::exchange(other.sem_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (auto* s = std::exchange(sem_, nullptr)) s->release(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

std::size_t Semaphore::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

Semaphore::Permit Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(mu_);
  if (!waiters_.empty() || available_ < n) return Permit();
  available_ -= n;
  return Permit(this, n);
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
  if (auto p = try_acquire(n)) co_return p;
  auto start = [this, n](Waiter::Resumption c) {
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    // Tested again under the lock, because permits may have come back since try_acquire failed and
    // a waiter queued now would miss them.
    if (waiters_.empty() && available_ >= n) {
      available_ -= n;
      return wake.add(std::move(c), boost::system::error_code{}, Permit(this, n));
    }
    auto w = std::make_shared<Waiter>();
    w->completion = std::move(c);
    w->payload.n = n;
    detail::watch_cancellation(w, [this](const std::shared_ptr<Waiter>& s) { cancel(s); });
    waiters_.push_back(std::move(w));
  };
  co_return co_await suspend<Permit>(std::move(start));
}

void Semaphore::grant_waiters(detail::Wakeups& wake) {
  // With 3 free and requests for 2, 4 and 1 queued, the 2 is granted and the loop stops at the 4.
  while (!waiters_.empty() && waiters_.front().payload.n <= available_) {
    auto w = waiters_.pop_front();
    available_ -= w->payload.n;
    wake.add(std::move(w->completion), boost::system::error_code{}, Permit(this, w->payload.n));
  }
}

void Semaphore::release(std::size_t n) {
  detail::Wakeups wake;
  // Declared after wake, so mu_ is unlocked before wake is destroyed.
  std::lock_guard lk(mu_);
  available_ += n;
  grant_waiters(wake);
}

void Semaphore::cancel(const std::shared_ptr<Waiter>& w) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  // A waiter already granted has left the queue, and its completion has been moved out.
  if (!waiters_.erase(*w)) return;
  wake.add(std::move(w->completion), boost::asio::error::operation_aborted, Permit());
  // The cancelled waiter may have been holding back smaller requests.
  grant_waiters(wake);
}

}  // namespace korvane::rt
