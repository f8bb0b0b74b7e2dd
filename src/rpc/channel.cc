#include "rpc/channel.h"

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <mutex>

#include "log/log.h"
#include "rpc/call.h"
#include "rpc/detail/callback_anchor.h"
#include "rpc/detail/channel_core.h"
#include "rpc/detail/deadline_watch.h"
#include "rpc/detail/endpoint.h"
#include "rpc/detail/side_queue.h"
#include "rpc/detail/suspend.h"
#include "rt/deadline.h"

namespace korvane::rpc {
namespace {

namespace asio = boost::asio;

// A connect waits for state changes in slices of at most this long, so that a
// cancelled connect leaves no watch behind that pins the channel for long.
constexpr std::chrono::seconds kWatchSlice{1};

// gRPC gives one connection attempt (TCP and the HTTP/2 handshake) at least
// this long before it gives up and starts another.
constexpr std::chrono::seconds kGrpcMinConnectTimeout{20};

grpc::ChannelArguments channel_arguments(const ChannelOptions& options) {
  grpc::ChannelArguments args;
  // A connect allowed longer than gRPC's own attempt keeps that one attempt
  // for its whole bound: a peer that takes the TCP connection but does not
  // answer (a frozen process) then sees one connection, answered as soon as
  // it runs again, rather than a new one every 20 s.
  if (options.connect_timeout > kGrpcMinConnectTimeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                static_cast<int>(std::min<std::int64_t>(ms.count(), INT32_MAX)));
  }
  // One TCP connection per channel: a private subchannel pool, so two
  // channels to the same address never share a connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The call layer enforces the response limit itself (with its own status
  // text); requests are limited only by the framing.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxResponseMetadataBytes);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Cluster addresses are reached directly, never through an HTTP proxy taken
  // from the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

struct StateWait {
  std::mutex mu;
  detail::Completion<bool> done;

  void fire(boost::system::error_code ec) {
    std::lock_guard lock(mu);
    done.complete(ec, true);  // the first of watch and cancellation wins
  }
};

// Waits until the channel leaves `last` or `until` passes. Throws
// operation_aborted when the awaiting coroutine is cancelled.
asio::awaitable<void> wait_for_state_change(const std::shared_ptr<grpc::Channel>& channel,
                                            grpc_connectivity_state last,
                                            rt::Clock::time_point until) {
  auto wait = std::make_shared<StateWait>();
  const auto gpr_until =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(until - rt::Clock::now());
  co_await detail::suspend<bool>([&](detail::Completion<bool> done) {
    std::lock_guard lock(wait->mu);
    wait->done = std::move(done);
    wait->done.on_cancel([weak = std::weak_ptr<StateWait>(wait)](asio::cancellation_type) {
      if (auto w = weak.lock()) w->fire(asio::error::operation_aborted);
    });
    detail::watch_state_change(channel, last, gpr_until, [wait](bool) { wait->fire({}); });
  });
}

// gRPC 1.51 can lose the connection of a channel destroyed while it is still
// connecting: the set-up already under way completes, and its socket then
// stays open for the life of the process (connects abandoned in bursts left
// most of theirs open). A connect given up before its channel settled
// (abandoned by its caller, or past its time-out) therefore lets go of the
// channel only once it has left IDLE and CONNECTING (a ready channel closes
// its connection when destroyed), or at `until`. The watch holds the channel
// meanwhile.
void release_when_settled(std::shared_ptr<grpc::Channel> channel,
                          std::chrono::system_clock::time_point until) {
  const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/false);
  if (state != GRPC_CHANNEL_IDLE && state != GRPC_CHANNEL_CONNECTING) return;
  if (std::chrono::system_clock::now() >= until) return;
  std::shared_ptr<grpc::Channel> watched = channel;
  detail::watch_state_change(std::move(watched), state, until,
                             [channel = std::move(channel), until](bool) mutable {
                               release_when_settled(std::move(channel), until);
                             });
}

// How long a given-up connect's channel may take to settle.
constexpr std::chrono::seconds kSettleBound{10};

// Hands the channel of an attempt that did not yield it to
// release_when_settled, whichever way the attempt's frame is left.
struct SettleOnExit {
  std::shared_ptr<grpc::Channel> channel;
  ~SettleOnExit() {
    if (channel)
      release_when_settled(std::move(channel), std::chrono::system_clock::now() + kSettleBound);
  }
};

// gRPC tells why a connection failed only in the status of a call that
// fails fast on the failed channel: UNAVAILABLE with its last error, e.g.
// "failed to connect to all addresses; last error: UNKNOWN:
// ipv4:127.0.0.1:1: Failed to connect to remote host: Connection refused".
// Such a call is refused by the channel itself and reaches no server. Should
// the channel reconnect in between, the call asks the standard health
// service, which any server may answer or refuse harmlessly.
constexpr MethodDescriptor kReasonProbe{"/grpc.health.v1.Health/Check", "grpc.health.v1.Health",
                                        "Check", CallKind::kUnary};
// Bound on the probe: a failed channel answers it at once.
constexpr std::chrono::seconds kReasonProbeTimeout{2};

asio::awaitable<std::string> failure_reason(Channel failed) {
  StatusOr<MessageBuffer> reply = co_await unary_call(failed, kReasonProbe, grpc::ByteBuffer());
  if (reply.ok() || reply.error().error_message().empty()) co_return "connection failed";
  co_return reply.error().error_message();
}

TransportError connect_failure(const ChannelOptions& options, std::string_view reason,
                               bool timed_out = false) {
  return TransportError(TransportError::Kind::kTransport,
                        "cannot connect to " + options.address + ": " + std::string(reason),
                        timed_out);
}

}  // namespace

bool is_valid_channel_id(std::string_view id) {
  return std::none_of(id.begin(), id.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c <= 8) || (c >= 10 && c <= 31) || c == 127;
  });
}

const ChannelOptions& Channel::options() const { return core_->options(); }

Channel Channel::with_channel_id(std::string id) const {
  Channel copy(core_);
  copy.channel_id_ = std::make_shared<const std::string>(std::move(id));
  return copy;
}

Channel Channel::without_channel_id() const { return Channel(core_); }

grpc::Status Channel::ready() const { return core_->ready(); }

void Channel::shutdown(std::string reason) const { core_->shutdown(std::move(reason)); }

bool Channel::is_shut_down() const { return core_->is_shut_down(); }

asio::awaitable<Result<Channel, TransportError>> connect_channel(ChannelOptions options) {
  auto target = detail::grpc_target_for(options.address);
  if (!target) co_return TransportError(TransportError::Kind::kInvalidUri);

  detail::quiet_lock_order_checks();
  if (const std::error_code refused = detail::anchor_callback_queue()) {
    co_return connect_failure(options, "gRPC cannot start: " + refused.message());
  }
  // The threads that deliver state changes and fire deadlines start here, where
  // a refusal can fail the connect; started later, inside a call or a state
  // watch, it would leave the waiting caller without an answer.
  std::error_code refused = detail::prepare_side_queue();
  if (!refused) refused = detail::prepare_deadline_watch();
  if (refused) co_return connect_failure(options, "cannot start a thread: " + refused.message());
  const auto deadline = rt::deadline_after(options.connect_timeout);
  // gRPC 1.51 reads connect(2)'s errno only after other calls that may
  // overwrite it, so now and then an attempt that was merely in progress is
  // reported as failed (seen as "connect failed ... No such file or
  // directory" on a live loopback server, about once in a few hundred fresh
  // processes under load). A refused or unreachable address fails every
  // attempt at once, so a few fresh attempts cost a refused connect almost
  // nothing and spare a live one. Each attempt is a new channel: a failed
  // channel would only retry after its one-second back-off.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    SettleOnExit settle{grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(),
                                                  channel_arguments(options))};
    std::shared_ptr<grpc::Channel>& channel = settle.channel;
    // Ask for the connection now rather than on the first call.
    auto state = channel->GetState(/*try_to_connect=*/true);
    bool failed = false;
    while (!failed) {
      switch (state) {
        case GRPC_CHANNEL_READY:
          co_return Channel(
              std::make_shared<detail::ChannelCore>(std::move(options), std::move(channel)));
        case GRPC_CHANNEL_TRANSIENT_FAILURE:  // the attempt failed: refused, unreachable,
                                              // unresolvable
        case GRPC_CHANNEL_SHUTDOWN:
          failed = true;
          continue;
        case GRPC_CHANNEL_IDLE:
        case GRPC_CHANNEL_CONNECTING:
          break;
      }
      const auto now = rt::Clock::now();
      if (now >= deadline) {
        co_return connect_failure(options,
                                  "no connection within the connect time-out of " +
                                      log::display_duration(options.connect_timeout),
                                  /*timed_out=*/true);
      }
      co_await wait_for_state_change(channel, state, std::min(deadline, now + kWatchSlice));
      state = channel->GetState(/*try_to_connect=*/true);
    }
    if (attempt == kAttempts || rt::Clock::now() >= deadline) {
      ChannelOptions probe = options;
      probe.request_timeout = kReasonProbeTimeout;
      Channel failed(std::make_shared<detail::ChannelCore>(std::move(probe), std::move(channel)));
      const std::string reason = co_await failure_reason(std::move(failed));
      co_return connect_failure(options, reason);
    }
  }
}

}  // namespace korvane::rpc
