#include "rpc/detail/side_queue.h"

#include <grpcpp/channel.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "rpc/detail/queue_thread.h"
#include "rpc/detail/start_error.h"
#include "rt/handover.h"

namespace korvane::rpc::detail {
namespace {

// One pending event of the side queue. Passed to gRPC as the tag
// (`event.release()`); the side-queue thread calls fire() once and deletes it.
// Handed to gRPC's queue on one thread and fired on the side-queue thread.
class SideEvent : public rt::Handover {
 public:
  virtual ~SideEvent() = default;
  virtual void fire(bool ok) = 0;
};

// Its thread waits on the queue only while a watch is pending (QueueThread).
class SideQueue {
 public:
  SideQueue() : pid_(getpid()), thread_("korvane-rpc-sq", fire) {}

  pid_t pid() const { return pid_; }

  // Counts one more event; hand it to gRPC on the queue returned.
  grpc::CompletionQueue* expect() { return thread_.expect(); }
  std::error_code prepare() noexcept { return thread_.prepare(); }

 private:
  static void fire(void* tag, bool ok) {
    std::unique_ptr<SideEvent> event(static_cast<SideEvent*>(tag));
    event->take_over();
    event->fire(ok);
  }

  pid_t pid_;
  QueueThread thread_;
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

std::error_code prepare_side_queue() noexcept {
  std::error_code refused;
  // Making the queue itself may fail for memory; its thread reports its own.
  if (std::error_code made = start_error([&] { refused = side_queue().prepare(); })) return made;
  return refused;
}

void watch_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                        std::chrono::system_clock::time_point deadline,
                        std::function<void(bool changed)> done) {
  auto watch = std::make_unique<StateWatch>(channel, std::move(done));
  watch->hand_over();
  channel->NotifyOnStateChange(last, deadline, side_queue().expect(), watch.release());
}

}  // namespace korvane::rpc::detail
