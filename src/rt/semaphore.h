#pragma once
// A counting semaphore with FIFO waiters and RAII permits.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "rt/detail/waiter.h"

namespace korvane::rt {

class Semaphore {
 public:
  // `count` permits taken from the semaphore; returned on destruction.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : sem_(std::exchange(other.sem_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    explicit operator bool() const noexcept { return sem_ != nullptr; }
    std::size_t count() const noexcept { return count_; }
    void release();

   private:
    friend class Semaphore;
    Permit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
    Semaphore* sem_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Succeeds only when `n` permits are free and nobody waits.
  Permit try_acquire(std::size_t n = 1);

  // Waits in FIFO order for `n` permits (a large request at the head holds
  // back smaller ones behind it). Cancellable: a cancelled waiter leaves the
  // queue, the waiters it held back are served, and it throws
  // boost::system::system_error (operation_aborted). Permits handed to a
  // waiter cancelled at the same moment return when its Permit is dropped.
  boost::asio::awaitable<Permit> acquire(std::size_t n = 1);

  std::size_t available() const;

 private:
  struct Request {
    std::size_t n = 0;
  };
  using Waiter = detail::Waiter<Permit, Request>;
  void grant_waiters(detail::Wakeups& wake);  // under mu_
  void release(std::size_t n);
  void cancel(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  std::size_t available_;
  detail::WaitQueue<Waiter> waiters_;
};

}  // namespace korvane::rt
