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

  // A place in the line taken without waiting, for callers whose order must
  // be the order in which they were called although their wait may start
  // later (an operation started from one thread and run on another). The
  // mutex may pass to the ticket before anyone waits on it; it then stays
  // with the ticket until wait() hands it out as a Guard. Dropping a ticket
  // leaves the line, or passes the mutex on when it already had it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)),
          waiter_(std::move(other.waiter_)),
          granted_(std::move(other.granted_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // The mutex, once every earlier place in the line has had it.
    // Cancellable like lock(); a cancelled wait leaves the line. Call once.
    boost::asio::awaitable<Guard> wait();

   private:
    friend class AsyncMutex;
    AsyncMutex* mutex_ = nullptr;
    std::shared_ptr<void> waiter_;  // the queued place; null once granted
    Guard granted_;                 // the mutex, when it was free at take time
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

  // Takes the next place in the line at once (try_lock's rule: a free
  // mutex nobody waits for is granted on the spot).
  Ticket take_ticket();

  bool is_locked() const;

 private:
  // A ticket's place: `granted` when the mutex passed to it before its
  // wait() attached a completion.
  struct Place {
    bool ticket = false;
    bool granted = false;
  };
  using Waiter = detail::Waiter<Guard, Place>;
  void unlock();
  void cancel(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  bool locked_ = false;
  detail::WaitQueue<Waiter> waiters_;
};

}  // namespace korvane::rt
