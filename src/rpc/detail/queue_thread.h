#pragma once
// A completion queue drained by a thread of its own that waits on the queue
// only while something handed to gRPC on it is pending.
//
// A thread inside a completion queue's wait takes turns at polling gRPC's
// sockets, and every turn it takes hands what it read to gRPC's own
// threads: one wake-up more for calls that have nothing to do with the
// queue. So between its own events the thread sleeps outside gRPC.

#include <grpcpp/completion_queue.h>

#include <atomic>
#include <system_error>

namespace korvane::rpc::detail {

class QueueThread {
 public:
  // Runs once for every event the queue delivers, on the queue's thread;
  // `tag` is what was handed to gRPC. It must only hand work off.
  using Handler = void (*)(void* tag, bool ok);

  // `name`: the thread's, at most 15 characters (or Linux keeps the old
  // one). The thread starts with the first expect() or prepare(); a queue
  // whose thread never started may be destroyed, a started one never (its
  // thread runs on it).
  QueueThread(const char* name, Handler handler) noexcept : name_(name), handler_(handler) {}
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;

  // Counts one more pending event; hand it to gRPC on the queue returned.
  // Throws std::system_error, counting nothing, if the thread cannot start.
  grpc::CompletionQueue* expect();

  // Starts the thread unless it runs already; the error when it cannot
  // start (the next call tries again). Once it ran, expect() never throws.
  std::error_code prepare() noexcept;

  // Whether the calling thread is this queue's own.
  bool is_current() const noexcept;

 private:
  void start();
  void run();

  const char* const name_;
  const Handler handler_;
  std::atomic<bool> started_{false};
  std::atomic<int> pending_{0};  // events handed to gRPC and not yet handled
  grpc::CompletionQueue queue_;
};

}  // namespace korvane::rpc::detail
