#pragma once
// An asynchronous mutex with strict FIFO hand-off between waiters.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "rt/detail/waiter.h"

namespace korvane::rt {

class AsyncMutex {
 public:
  // Ownership of the mutex; unlocks on destruction. Empty when default-made,
  // moved from, or returned by a failed try_lock().
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    explicit operator bool() const noexcept { return mutex_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Succeeds only when the mutex is free and nobody waits (no barging past
  // queued waiters).
  Guard try_lock();

  // Waits in FIFO order. On unlock the mutex passes straight to the oldest
  // waiter. Cancellable: a cancelled waiter leaves the queue and throws
  // boost::system::system_error (operation_aborted); if ownership reached it
  // at the same moment, the Guard it receives hands the mutex on as soon as
  // it is dropped, so no wake-up is lost.
  boost::asio::awaitable<Guard> lock();

  bool is_locked() const;

 private:
  using Waiter = detail::Waiter<Guard>;
  void unlock();
  void cancel(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  bool locked_ = false;
  detail::WaitQueue<Waiter> waiters_;
};

}  // namespace korvane::rt
