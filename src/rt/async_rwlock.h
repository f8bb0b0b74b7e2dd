#pragma once
// An asynchronous reader-writer lock, fair in FIFO order: a request is granted
// only when no older request waits, so a waiting writer holds back readers
// that arrive after it (no writer starvation), and the readers queued behind
// a writer are admitted together once it leaves.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "rt/detail/waiter.h"

namespace korvane::rt {

class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  // Internal ownership token (shared or exclusive); released on destruction.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    explicit operator bool() const noexcept { return lock_ != nullptr; }
    void release();

   private:
    friend class AsyncRwLock;
    Hold(AsyncRwLock* l, bool exclusive) : lock_(l), exclusive_(exclusive) {}
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit operator bool() const noexcept { return static_cast<bool>(hold_); }
    void unlock() { hold_.release(); }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(Hold h) : hold_(std::move(h)) {}
    Hold hold_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit operator bool() const noexcept { return static_cast<bool>(hold_); }
    void unlock() { hold_.release(); }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(Hold h) : hold_(std::move(h)) {}
    Hold hold_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  ReadGuard try_read();
  WriteGuard try_write();

  // Cancellable waits: a cancelled waiter leaves the queue (letting the
  // requests behind it through if it was blocking them) and throws
  // boost::system::system_error (operation_aborted).
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  struct Request {
    bool exclusive = false;
  };
  using Waiter = detail::Waiter<Hold, Request>;
  boost::asio::awaitable<Hold> acquire(bool exclusive);
  bool grantable(bool exclusive) const;       // under mu_
  void grant_waiters(detail::Wakeups& wake);  // under mu_
  void release(bool exclusive);
  void cancel(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitQueue<Waiter> waiters_;
};

}  // namespace korvane::rt
