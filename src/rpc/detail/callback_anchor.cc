#include "rpc/detail/callback_anchor.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

namespace korvane::rpc::detail {
namespace {

struct Anchor {
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

// Descriptors gRPC's first channel may take: the pollers of its I/O manager
// and of its event engine, each an epoll set and a wake-up eventfd, a probe
// epoll set, and room for the channel's own socket.
constexpr std::size_t kStartDescriptors = 8;

// Whether kStartDescriptors descriptors can be opened now; the errno of the
// refusal otherwise. gRPC 1.51 aborts the process when its event engine
// gets an epoll set but no eventfd, so the first channel is made only with
// room to spare.
int start_descriptors_refused() {
  std::array<int, kStartDescriptors> fds{};
  fds.fill(-1);
  int refused = 0;
  for (int& fd : fds) {
    fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
      refused = errno;
      break;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return refused;
}

}  // namespace

std::error_code anchor_callback_queue() {
  static std::atomic<bool> done{false};
  static std::mutex mu;
  // Never destroyed: its channel's reference is the point.
  static Anchor* anchor = nullptr;
  if (done.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu);
  if (done.load(std::memory_order_relaxed)) return {};
  if (const int refused = start_descriptors_refused(); refused != 0)
    return {refused, std::generic_category()};
  anchor = std::make_unique<Anchor>().release();
  // Nothing listens there and nothing is ever sent: the call below has a
  // deadline in the past, so it ends at once without a connection attempt.
  anchor->channel = grpc::CreateChannel("unix:///nonexistent/korvane-callback-anchor",
                                        grpc::InsecureChannelCredentials());
  grpc::Slice empty;
  anchor->request = grpc::ByteBuffer(&empty, 1);  // an empty message, not an invalid one
  anchor->ctx.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  grpc::GenericStub stub(anchor->channel);
  stub.UnaryCall(&anchor->ctx, "/korvane.Anchor/Anchor", grpc::StubOptions(), &anchor->request,
                 &anchor->response, [](grpc::Status) {});
  done.store(true, std::memory_order_release);
  return {};
}

void quiet_lock_order_checks() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace korvane::rpc::detail
