#include "rpc/detail/side_queue.h"

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane::rpc::detail {
namespace {

// One pending event of the side queue. Passed to gRPC as the tag
// (`event.release()`); the side-queue thread calls fire() once and deletes it.
class SideEvent {
 public:
  virtual ~SideEvent() = default;
  virtual void fire(bool ok) = 0;
};

// Its thread waits on the queue only while a watch is pending. A thread
// inside a completion queue's wait takes turns at polling gRPC's sockets,
// and every turn it takes hands the events it read to gRPC's own threads:
// one wake-up more for calls that have nothing to do with the watch.
class SideQueue {
 public:
  SideQueue() : pid_(getpid()), thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "korvane-rpc-sq");  // at most 15 characters
    thread_.detach();
  }

  pid_t pid() const { return pid_; }

  // Counts one more event; hand it to gRPC on the queue returned.
  grpc::CompletionQueue* expect() {
    std::lock_guard lock(mu_);
    if (pending_++ == 0) wake_.notify_one();
    return &cq_;
  }

 private:
  void run() {
    void* tag = nullptr;
    bool ok = false;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return pending_ > 0; });
      }
      if (!cq_.Next(&tag, &ok)) return;
      std::unique_ptr<SideEvent> event(static_cast<SideEvent*>(tag));
      event->fire(ok);
      std::lock_guard lock(mu_);
      --pending_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  int pending_ = 0;  // events handed to gRPC and not yet fired
  pid_t pid_;
  grpc::CompletionQueue cq_;
  std::thread thread_;  // last: it runs on every member above
};

struct StateWatch final : SideEvent {
  StateWatch(std::shared_ptr<grpc::Channel> c, std::function<void(bool)> d)
      : channel(std::move(c)), done(std::move(d)) {}
  void fire(bool ok) override { done(ok); }

  std::shared_ptr<grpc::Channel> channel;  // kept alive until the watch fires
  std::function<void(bool)> done;
};

// Never destroyed: events may still be pending when the process exits. A
// forked child gets its own queue and thread (the parent's thread does not
// exist there).
SideQueue& side_queue() {
  static std::mutex mu;
  static SideQueue* current = nullptr;
  std::lock_guard lock(mu);
  if (current == nullptr || current->pid() != getpid()) {
    current = std::make_unique<SideQueue>().release();
  }
  return *current;
}

}  // namespace

void watch_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                        std::chrono::system_clock::time_point deadline,
                        std::function<void(bool changed)> done) {
  auto watch = std::make_unique<StateWatch>(channel, std::move(done));
  channel->NotifyOnStateChange(last, deadline, side_queue().expect(), watch.release());
}

}  // namespace korvane::rpc::detail
