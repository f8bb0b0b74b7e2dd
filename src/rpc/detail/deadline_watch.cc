#include "rpc/detail/deadline_watch.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "rpc/detail/start_error.h"
#include "rt/runtime.h"

namespace korvane::rpc::detail {

class DeadlineWatch {
 public:
  using Key = std::pair<rt::Clock::time_point, std::uint64_t>;

  explicit DeadlineWatch(std::uint64_t generation) : generation_(generation) {}

  std::uint64_t generation() const { return generation_; }

  // Starts the thread unless it runs; throws std::system_error when it
  // cannot start, and the next call tries again.
  void ensure_started() {
    if (started_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(start_mu_);
    if (started_.load(std::memory_order_relaxed)) return;
    std::thread([this] { run(); }).detach();
    started_.store(true, std::memory_order_release);
  }

  std::uint64_t arm(rt::Clock::time_point at, std::function<void()> fire) {
    std::unique_lock lock(mu_);
    const std::uint64_t id = ++next_id_;
    pending_.emplace(Key{at, id}, std::move(fire));
    // The thread already wakes by then: nothing to tell it.
    if (at >= wake_at_) return id;
    wake_at_ = at;
    lock.unlock();
    changed_.notify_one();
    return id;
  }

  void disarm(const Key& key) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    dropped = std::move(it->second);
    pending_.erase(it);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "korvane-rpc-tmo");
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = rt::Clock::now();
      while (!pending_.empty() && pending_.begin()->first.first <= now) {
        std::function<void()> fire = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        lock.unlock();
        fire();
        fire = nullptr;
        lock.lock();
      }
      // Every wake-up goes round the loop, which sets wake_at_ again: a
      // predicate wait would go back to sleep after a deadline came and went,
      // leaving wake_at_ at that deadline, and a later one would not wake it.
      if (pending_.empty()) {
        wake_at_ = rt::Clock::time_point::max();
        changed_.wait(lock);
        continue;
      }
      wake_at_ = pending_.begin()->first.first;
      const rt::Clock::time_point until = wake_at_;
      changed_.wait_until(lock, until);
    }
  }

  const std::uint64_t generation_;
  std::atomic<bool> started_{false};
  std::mutex start_mu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, std::function<void()>> pending_;
  std::uint64_t next_id_ = 0;
  // When the thread wakes next (max: only when told).
  rt::Clock::time_point wake_at_ = rt::Clock::time_point::max();
};

namespace {

// No lock: a lock held by another thread at fork() would stay held in the
// child for good. A watch left behind by a fork is leaked with its entries.
std::atomic<DeadlineWatch*> current{nullptr};

// Throws std::system_error when the watch's thread cannot start: armed, a
// deadline would never fire.
DeadlineWatch& watch() {
  const std::uint64_t generation = rt::process_generation();
  DeadlineWatch* seen = current.load(std::memory_order_acquire);
  while (seen == nullptr || seen->generation() != generation) {
    auto fresh = std::make_unique<DeadlineWatch>(generation);
    if (current.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel)) {
      // Started only once it is the current one; a losing watch is dropped
      // unused. Once current it is never freed, even when its thread cannot
      // start (a later call starts it).
      seen = fresh.release();
      break;
    }
  }
  seen->ensure_started();
  return *seen;
}

}  // namespace

std::error_code prepare_deadline_watch() noexcept {
  return start_error([] { watch(); });
}

ArmedDeadline::ArmedDeadline(rt::Clock::time_point at, std::function<void()> fire) {
  if (rt::is_never(at)) return;
  watch_ = &watch();
  at_ = at;
  id_ = watch_->arm(at, std::move(fire));
}

ArmedDeadline::ArmedDeadline(ArmedDeadline&& other) noexcept
    : watch_(std::exchange(other.watch_, nullptr)), at_(other.at_), id_(other.id_) {}

ArmedDeadline& ArmedDeadline::operator=(ArmedDeadline&& other) noexcept {
  if (this != &other) {
    disarm();
    watch_ = std::exchange(other.watch_, nullptr);
    at_ = other.at_;
    id_ = other.id_;
  }
  return *this;
}

void ArmedDeadline::disarm() {
  if (watch_ == nullptr) return;
  // A watch of the process before a fork() keeps its entries: the child
  // does not touch its lock.
  if (watch_->generation() == rt::process_generation()) watch_->disarm({at_, id_});
  watch_ = nullptr;
}

}  // namespace korvane::rpc::detail
