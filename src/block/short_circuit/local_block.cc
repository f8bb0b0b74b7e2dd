/*
 * Asks a worker over a two-way stream for the local path of one block and turns the open stream
 * into a guard for the worker's lock. open_local_block sends a single request and waits for the
 * first response; from then on the guard owns the call and the connection. Releasing, overwriting
 * or destroying the guard ends the request side and leaves the rest of the call to a detached
 * task.
 */
#include "block/short_circuit/local_block.h"

#include "log/log.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::worker";

// How long a released lock stream may take to end cleanly in the background
// before it is cancelled.
constexpr auto kFinishBound = std::chrono::seconds(30);

// An absent size logs as "none", so that it can't be mistaken for a granted size of 0.
std::string optional_number(bool present, std::int64_t value) {
  return present ? std::to_string(value) : std::string("none");
}

}  // namespace

struct OpenLocalBlockGuard::State {
  std::int64_t block_id;
  rpc::OpenLocalBlockCall call;
  ConnectionRef connection;
};

OpenLocalBlockGuard::OpenLocalBlockGuard(std::int64_t block_id, rpc::OpenLocalBlockCall call,
                                         ConnectionRef connection)
    : state_(std::make_unique<State>(State{block_id, std::move(call), std::move(connection)})) {}

OpenLocalBlockGuard::OpenLocalBlockGuard() = default;
OpenLocalBlockGuard::OpenLocalBlockGuard(OpenLocalBlockGuard&&) noexcept = default;

// The lock held so far is released first; moving the pointer alone would drop the old call without
// ending its request stream. The self check keeps a guard from giving up its own lock.
OpenLocalBlockGuard& OpenLocalBlockGuard::operator=(OpenLocalBlockGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

OpenLocalBlockGuard::~OpenLocalBlockGuard() { release(); }

std::int64_t OpenLocalBlockGuard::block_id() const { return state_ ? state_->block_id : 0; }

void OpenLocalBlockGuard::release() {
  // An empty guard (default, moved from or already released) has nothing to do, so the destructor
  // may follow an explicit release.
  if (!state_) return;
  std::unique_ptr<State> state = std::move(state_);
  KLOG_DEBUG(kTarget, "OpenLocalBlockGuard dropped — closing bidi stream, Worker will unlock block",
             log::display("block_id", state->block_id));
  // The end of the request stream is what unlocks the block; the call then
  // ends with the worker's status, awaited off this thread so that the
  // worker sees a clean end rather than a cancellation.
  state->call.writes_done();
  // The state goes in as a parameter, not a capture: parameters are moved into the coroutine
  // frame, while the lambda object dies at the end of this statement.
  rt::spawn([](std::unique_ptr<State> s) -> asio::awaitable<void> {
    try {
      co_await rt::with_timeout(s->call.finish(), kFinishBound);
    } catch (...) {
      // Cancelled with the runtime: dropping the call cancels it.
    }
  }(std::move(state)))
      .detach();
}

asio::awaitable<Result<LocalBlockGrant>> open_local_block(
    ConnectionRef connection, std::int64_t block_id, std::int64_t block_size,
    std::optional<pb::file::Capability> capability) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "open_local_block", log::display("block_id", block_id),
                                  log::display("block_size", block_size));
  pb::block::OpenLocalBlockRequest request;
  request.set_block_id(block_id);
  if (capability) *request.mutable_capability() = std::move(*capability);
  request.set_block_size(block_size);

  rpc::OpenLocalBlockCall call = rpc::open_local_block(connection->channel);
  const bool sent = co_await call.write(request);
  // Checked before `sent`, so a call that failed to start reports its gRPC status rather than the
  // vaguer send error.
  if (grpc::Status started = co_await call.start(); !started.ok()) {
    co_return SdkError::from_status(started);
  }
  if (!sent) {
    co_return SdkError::block_io("failed to send OpenLocalBlockRequest for block_id=" +
                                 std::to_string(block_id));
  }
  rpc::StatusOr<std::optional<pb::block::OpenLocalBlockResponse>> first = co_await call.read();
  if (!first) co_return SdkError::from_status(first.error());
  if (!first->has_value()) {
    co_return SdkError::block_io("OpenLocalBlock stream for block_id=" + std::to_string(block_id) +
                                 " closed before any response");
  }
  pb::block::OpenLocalBlockResponse response = std::move(**first);
  KLOG_DEBUG_IN(span, kTarget, "OpenLocalBlock granted local path",
                log::display("block_id", block_id),
                log::text("path", response.has_path() ? response.path() : std::string()),
                log::display("block_size",
                             optional_number(response.has_block_size(), response.block_size())));
  // A response without a path is still a grant and holds the lock; the caller has to judge it.
  co_return LocalBlockGrant{std::move(response),
                            OpenLocalBlockGuard(block_id, std::move(call), std::move(connection))};
}

}  // namespace korvane
