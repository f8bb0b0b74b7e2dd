#pragma once
// A bounded multi-producer, multi-consumer queue between coroutines.
//
//   auto [tx, rx] = BoundedQueue<Chunk>::create(8);
//
// Senders and receivers are handles (copyable) to one shared queue. The
// queue closes on explicit close() from either side or when the last sender
// handle goes away; receivers then drain the queued items before pop()
// reports the end. When the last receiver goes away the queued items are
// dropped and every push fails (nobody will read them).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "rt/detail/waiter.h"

namespace korvane::rt {

enum class PushResult { ok, full, closed };

template <class T>
class BoundedQueue {
  struct Core;

  // What senders and receivers share: a reference to the core that counts as
  // one handle of its side, copies included, so that the core can react when
  // the last handle of a side goes away.
  template <bool kSender>
  class Handle {
   public:
    Handle() = default;
    Handle(const Handle& o) : core_(o.core_) { attach(); }
    Handle(Handle&& o) noexcept = default;
    Handle& operator=(const Handle& o) {
      if (this != &o) {
        detach();
        core_ = o.core_;
        attach();
      }
      return *this;
    }
    Handle& operator=(Handle&& o) noexcept {
      if (this != &o) {
        detach();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Handle() { detach(); }

    // A default-made or moved-from handle holds no queue: closing it does
    // nothing and it reads as closed.
    void close() {
      if (core_) core_->close();
    }
    bool is_closed() const { return !core_ || core_->is_closed(); }

   protected:
    explicit Handle(std::shared_ptr<Core> c) : core_(std::move(c)) { attach(); }
    std::shared_ptr<Core> core_;

   private:
    void attach() {
      if (!core_) return;
      if constexpr (kSender) {
        core_->add_sender();
      } else {
        core_->add_receiver();
      }
    }
    void detach() {
      if (!core_) return;
      const std::shared_ptr<Core> core = std::exchange(core_, nullptr);
      if constexpr (kSender) {
        core->drop_sender();
      } else {
        core->drop_receiver();
      }
    }
  };

 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
    auto core = std::make_shared<Core>(capacity);
    return {Sender(core), Receiver(core)};
  }

  class Sender : public Handle<true> {
   public:
    Sender() = default;

    // Queues `item` without waiting. Moves from `item` only on ok, so a full
    // or closed queue leaves it with the caller.
    PushResult try_push(T&& item) { return this->core_->try_push(item); }

    // Waits for space (FIFO among waiting senders). Returns false when the
    // queue is or becomes closed before the item was queued (the item is then
    // dropped). Cancellable: throws boost::system::system_error
    // (operation_aborted) and drops the item; an item accepted at the same
    // moment stays queued.
    boost::asio::awaitable<bool> push(T item) { return Core::push(this->core_, std::move(item)); }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<Core> c) : Handle<true>(std::move(c)) {}
  };

  class Receiver : public Handle<false> {
   public:
    Receiver() = default;

    // The next item, waiting for one; nullopt once the queue is closed and
    // drained. Cancellable: throws boost::system::system_error
    // (operation_aborted); an item handed over at the same moment is still
    // returned.
    boost::asio::awaitable<std::optional<T>> pop() { return Core::pop(this->core_); }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<Core> c) : Handle<false>(std::move(c)) {}
  };

 private:
  using PushWaiter = detail::Waiter<bool, std::optional<T>>;
  using PopWaiter = detail::Waiter<std::optional<T>>;

  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}

    std::mutex mu;
    std::deque<T> items;
    const std::size_t capacity;
    bool closed = false;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    detail::WaitQueue<PushWaiter> pushers;
    detail::WaitQueue<PopWaiter> poppers;

    // Places `item` under the lock: straight to the oldest waiting receiver
    // (the queue is then empty), else at the back.
    void place(T&& item, detail::Wakeups& wake) {
      if (!poppers.empty()) {
        auto w = poppers.pop_front();
        wake.add(std::move(w->completion), boost::system::error_code{},
                 std::optional<T>(std::move(item)));
      } else {
        items.push_back(std::move(item));
      }
    }

    bool has_room() const { return pushers.empty() && items.size() < capacity; }

    PushResult try_push(T& item) {
      detail::Wakeups wake;
      std::lock_guard lk(mu);
      if (closed) return PushResult::closed;
      if (!has_room()) return PushResult::full;
      place(std::move(item), wake);
      return PushResult::ok;
    }

    static boost::asio::awaitable<bool> push(std::shared_ptr<Core> self, T item) {
      std::optional<T> slot(std::move(item));
      const PushResult first = self->try_push(*slot);
      if (first != PushResult::full) co_return first == PushResult::ok;
      auto start = [self, &slot](typename PushWaiter::Resumption c) {
        detail::Wakeups wake;
        std::lock_guard lk(self->mu);
        if (self->closed) return wake.add(std::move(c), boost::system::error_code{}, false);
        if (self->has_room()) {
          self->place(std::move(*slot), wake);
          return wake.add(std::move(c), boost::system::error_code{}, true);
        }
        auto w = std::make_shared<PushWaiter>();
        w->completion = std::move(c);
        w->payload = std::move(slot);
        detail::watch_cancellation(
            w, [weak = std::weak_ptr<Core>(self)](const std::shared_ptr<PushWaiter>& waiter) {
              if (auto core = weak.lock()) core->cancel_push(waiter);
            });
        self->pushers.push_back(std::move(w));
      };
      co_return co_await suspend<bool>(std::move(start));
    }

    void cancel_push(const std::shared_ptr<PushWaiter>& w) {
      detail::Wakeups wake;
      std::optional<T> dropped;  // destroyed after the lock is released
      std::lock_guard lk(mu);
      if (!pushers.erase(*w)) return;
      dropped = std::move(w->payload);
      wake.add(std::move(w->completion), boost::asio::error::operation_aborted, false);
    }

    // Takes the front item under the lock and refills from the oldest
    // waiting sender.
    std::optional<T> take_locked(detail::Wakeups& wake) {
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      if (!pushers.empty()) {
        auto w = pushers.pop_front();
        items.push_back(std::move(*w->payload));
        wake.add(std::move(w->completion), boost::system::error_code{}, true);
      }
      return item;
    }

    static boost::asio::awaitable<std::optional<T>> pop(std::shared_ptr<Core> self) {
      {
        detail::Wakeups wake;
        std::lock_guard lk(self->mu);
        if (auto item = self->take_locked(wake)) co_return item;
        if (self->closed) co_return std::nullopt;
      }
      auto start = [self](typename PopWaiter::Resumption c) {
        detail::Wakeups wake;
        std::lock_guard lk(self->mu);
        if (auto item = self->take_locked(wake))
          return wake.add(std::move(c), boost::system::error_code{}, std::move(item));
        if (self->closed)
          return wake.add(std::move(c), boost::system::error_code{}, std::optional<T>());
        auto w = std::make_shared<PopWaiter>();
        w->completion = std::move(c);
        detail::watch_cancellation(
            w, [weak = std::weak_ptr<Core>(self)](const std::shared_ptr<PopWaiter>& waiter) {
              if (auto core = weak.lock()) core->cancel_pop(waiter);
            });
        self->poppers.push_back(std::move(w));
      };
      co_return co_await suspend<std::optional<T>>(std::move(start));
    }

    void cancel_pop(const std::shared_ptr<PopWaiter>& w) {
      detail::Wakeups wake;
      std::lock_guard lk(mu);
      if (!poppers.erase(*w)) return;
      wake.add(std::move(w->completion), boost::asio::error::operation_aborted, std::optional<T>());
    }

    // Marks the queue closed and fails every waiter (under the lock).
    void close_locked(detail::Wakeups& wake, std::deque<std::optional<T>>& dropped) {
      closed = true;
      while (!pushers.empty()) {
        auto w = pushers.pop_front();
        dropped.push_back(std::move(w->payload));
        wake.add(std::move(w->completion), boost::system::error_code{}, false);
      }
      while (!poppers.empty()) {
        auto w = poppers.pop_front();
        wake.add(std::move(w->completion), boost::system::error_code{}, std::optional<T>());
      }
    }

    void close() {
      detail::Wakeups wake;
      std::deque<std::optional<T>> dropped;
      std::lock_guard lk(mu);
      close_locked(wake, dropped);
    }

    bool is_closed() {
      std::lock_guard lk(mu);
      return closed;
    }

    void add_sender() {
      std::lock_guard lk(mu);
      ++senders;
    }
    void drop_sender() {
      detail::Wakeups wake;
      std::deque<std::optional<T>> dropped;
      std::lock_guard lk(mu);
      if (--senders == 0) close_locked(wake, dropped);
    }
    void add_receiver() {
      std::lock_guard lk(mu);
      ++receivers;
    }
    void drop_receiver() {
      detail::Wakeups wake;
      std::deque<std::optional<T>> dropped;
      std::deque<T> unread;
      std::lock_guard lk(mu);
      if (--receivers > 0) return;
      close_locked(wake, dropped);
      unread.swap(items);
    }
  };
};

}  // namespace korvane::rt
