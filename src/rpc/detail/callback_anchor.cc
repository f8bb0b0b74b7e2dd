#include "rpc/detail/callback_anchor.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace korvane::rpc::detail {
namespace {

struct Anchor {
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

}  // namespace

void anchor_callback_queue() {
  static std::once_flag once;
  // Never destroyed: its channel's reference is the point.
  static Anchor* anchor = nullptr;
  std::call_once(once, [] {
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
  });
}

void quiet_lock_order_checks() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace korvane::rpc::detail
