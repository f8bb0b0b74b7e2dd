#include "rt/async_mutex.h"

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
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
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

void AsyncMutex::unlock() {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand-off: the mutex stays locked and now belongs to the oldest waiter.
  wake.add(std::move(waiters_.pop_front()->completion), boost::system::error_code{}, Guard(this));
}

void AsyncMutex::cancel(const std::shared_ptr<Waiter>& w) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (!waiters_.erase(*w)) return;
  wake.add(std::move(w->completion), boost::asio::error::operation_aborted, Guard());
}

}  // namespace korvane::rt
