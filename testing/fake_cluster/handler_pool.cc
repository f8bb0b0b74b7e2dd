#include "fake_cluster/handler_pool.h"

#include <exception>
#include <iostream>

namespace korvane::fake {

HandlerPool::~HandlerPool() {
  // A running task may still submit another one; keep joining until no
  // thread is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }
}

void HandlerPool::submit(std::function<void()> task) {
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_) {
    threads_.emplace_back([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

void HandlerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) return;  // stopping, nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // A failed task (a scripted restart whose port was taken) must not
      // take the whole process down.
      std::cerr << "fake cluster: background task failed: " << e.what() << "\n";
    }
    lk.lock();
  }
}

}  // namespace korvane::fake
