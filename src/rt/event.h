#pragma once
// A one-shot event: set() once, and every current and later wait() returns.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "rt/detail/waiter.h"

namespace korvane::rt {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;

  // Returns once the event is set. Cancellable: throws
  // boost::system::system_error (operation_aborted).
  boost::asio::awaitable<void> wait();

 private:
  using Waiter = detail::Waiter<detail::Nothing>;
  void cancel(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  bool set_ = false;
  detail::WaitQueue<Waiter> waiters_;
};

}  // namespace korvane::rt
