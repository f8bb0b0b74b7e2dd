#include "rpc/detail/queue_thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "rpc/detail/start_error.h"

namespace korvane::rpc::detail {
namespace {

thread_local const QueueThread* current = nullptr;

}  // namespace

grpc::CompletionQueue* QueueThread::expect() {
  if (!started_.load(std::memory_order_acquire)) start();
  // Only the first pending event wakes the thread: while others are pending
  // it is inside the queue's wait already, or about to be.
  if (pending_.fetch_add(1, std::memory_order_acq_rel) == 0) pending_.notify_one();
  return &queue_;
}

std::error_code QueueThread::prepare() noexcept {
  if (started_.load(std::memory_order_acquire)) return {};
  return start_error([this] { start(); });
}

bool QueueThread::is_current() const noexcept { return current == this; }

void QueueThread::start() {
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    std::thread thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), name_);
    thread.detach();
  } catch (...) {
    started_.store(false, std::memory_order_release);  // the next expect() tries again
    throw;
  }
}

void QueueThread::run() {
  current = this;
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    pending_.wait(0, std::memory_order_acquire);
    if (!queue_.Next(&tag, &ok)) return;
    handler_(tag, ok);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace korvane::rpc::detail
