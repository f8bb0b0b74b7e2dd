#include "rt/block_on.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace korvane::rt {

namespace detail {
// Leaked on purpose, with every context it ever made (see the header).
struct ContextPool {
  std::mutex mu;
  std::vector<boost::asio::io_context*> idle;
};
}  // namespace detail

namespace {

std::atomic<std::size_t> contexts_made{0};
std::atomic<detail::ContextPool*> current_pool{nullptr};

detail::ContextPool* make_pool() { return std::make_unique<detail::ContextPool>().release(); }

}  // namespace

BorrowedContext::BorrowedContext() {
  static const bool init = [] {
    current_pool.store(make_pool());
    // In the child only the forking thread is left: the old pool's lock may
    // be held forever, and its contexts' epoll instances are the parent's.
    // Contexts lent across the fork are not given back to the new pool.
    pthread_atfork(nullptr, nullptr, [] { current_pool.store(make_pool()); });
    return true;
  }();
  (void)init;
  pool_ = current_pool.load();
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      context_ = pool_->idle.back();
      pool_->idle.pop_back();
    } else {
      context_ = nullptr;
    }
  }
  if (context_ == nullptr) {
    context_ = std::make_unique<boost::asio::io_context>(1).release();
    contexts_made.fetch_add(1, std::memory_order_relaxed);
  }
  context_->restart();
}

BorrowedContext::~BorrowedContext() {
  if (!context_->stopped() || pool_ != current_pool.load()) return;  // stays lent
  std::lock_guard lock(pool_->mu);
  pool_->idle.push_back(context_);
}

std::size_t BorrowedContext::made() noexcept {
  return contexts_made.load(std::memory_order_relaxed);
}

namespace detail {

void BlockOnScope::run_until(const std::atomic<bool>& done) {
  auto& context = context_.get();
  while (!done) {
    if (context.run_one() == 0 && !done) {
      // Nothing can complete the operation any more: it waits on something
      // that does not keep this thread's context busy. Fail rather than hang.
      throw_waits_on_nothing();
    }
  }
  // Let operations left pending on this context (a cancelled call whose
  // completion is still on its way) finish before the context is given back.
  context.run();
}

void throw_waits_on_nothing() {
  throw std::logic_error("block_on: the operation waits on nothing that can complete it");
}

}  // namespace detail
}  // namespace korvane::rt
