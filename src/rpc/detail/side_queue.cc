#include "rpc/detail/side_queue.h"

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace korvane::rpc::detail {
namespace {

class SideQueue {
 public:
  SideQueue() : pid_(getpid()), thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "korvane-rpc-side");
    thread_.detach();
  }

  pid_t pid() const { return pid_; }
  grpc::CompletionQueue* queue() { return &cq_; }

 private:
  void run() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      std::unique_ptr<SideEvent> event(static_cast<SideEvent*>(tag));
      event->fire(ok);
    }
  }

  pid_t pid_;
  grpc::CompletionQueue cq_;
  std::thread thread_;
};

struct StateWatch final : SideEvent {
  StateWatch(std::shared_ptr<grpc::Channel> c, std::function<void(bool)> d)
      : channel(std::move(c)), done(std::move(d)) {}
  void fire(bool ok) override { done(ok); }

  std::shared_ptr<grpc::Channel> channel;  // kept alive until the watch fires
  std::function<void(bool)> done;
};

}  // namespace

// Never destroyed: events may still be pending when the process exits. A
// forked child gets its own queue and thread (the parent's thread does not
// exist there).
grpc::CompletionQueue* side_queue() {
  static std::mutex mu;
  static SideQueue* current = nullptr;
  std::lock_guard lock(mu);
  if (current == nullptr || current->pid() != getpid()) {
    current = std::make_unique<SideQueue>().release();
  }
  return current->queue();
}

void watch_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                        std::chrono::system_clock::time_point deadline,
                        std::function<void(bool changed)> done) {
  grpc::CompletionQueue* cq = side_queue();
  auto watch = std::make_unique<StateWatch>(channel, std::move(done));
  channel->NotifyOnStateChange(last, deadline, cq, watch.release());
}

}  // namespace korvane::rpc::detail
