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
#include "rpc/detail/connect_verdict.h"
#include "rpc/detail/deadline_watch.h"
#include "rpc/detail/endpoint.h"
#include "rpc/detail/settle.h"
#include "rpc/detail/side_queue.h"
#include "rpc/detail/suspend.h"
#include "rt/deadline.h"

namespace korvane::rpc {
namespace {

namespace asio = boost::asio;

// A connect waits for state changes in slices of at most this long, so that a
// cancelled connect leaves no watch behind that pins the channel for long.
constexpr std::chrono::seconds kWatchSlice{1};

grpc::ChannelArguments channel_arguments(const ChannelOptions& options) {
  grpc::ChannelArguments args;
  // gRPC's one connection attempt (TCP, the HTTP/2 handshake) lives the
  // connect bound and a margin, never less and never its own 20 s: the
  // client's deadline always passes first, so a peer that takes the TCP
  // connection but does not answer (a frozen process) is told by that
  // deadline, and sees one connection for the whole bound, answered as soon
  // as it runs again; and a connect given up leaves its socket no longer
  // than its bound and the margin (detail/settle.h).
  detail::limit_attempts(args, options.connect_timeout);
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

// Hands the channel of an attempt that did not yield it to
// release_when_settled, whichever way the attempt's frame is left: the
// attempt ends by itself within its life (detail/settle.h).
struct SettleOnExit {
  std::shared_ptr<grpc::Channel> channel;
  std::chrono::system_clock::time_point attempt_ends;
  ~SettleOnExit() {
    if (channel) detail::release_when_settled(std::move(channel), attempt_ends);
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

// The options of a probe on a channel made with `options`.
ChannelOptions probing(ChannelOptions options) {
  options.request_timeout = kReasonProbeTimeout;
  return options;
}

// The status gRPC gives the probe, a call that fails fast (OK when it
// reached a server).
asio::awaitable<grpc::Status> fail_fast_status(Channel probe) {
  StatusOr<MessageBuffer> reply = co_await unary_call(probe, kReasonProbe, grpc::ByteBuffer());
  co_return reply.ok() ? grpc::Status::OK : reply.error();
}

TransportError connect_failure(const ChannelOptions& options, std::string_view reason,
                               TransportError::Verdict verdict) {
  return TransportError(TransportError::Kind::kTransport,
                        "cannot connect to " + options.address + ": " + std::string(reason),
                        verdict);
}

// A connect that reached its bound without a ready channel: a peer that did
// not answer in time, however gRPC worded the attempt's end.
TransportError no_connection_in_time(const ChannelOptions& options) {
  return connect_failure(options,
                         "no connection within the connect time-out of " +
                             log::display_duration(options.connect_timeout),
                         TransportError::Verdict::kSilent);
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

asio::awaitable<bool> Channel::let_go_if_failed() const {
  auto acquired = core_->acquire();
  if (!acquired) co_return false;
  const std::shared_ptr<grpc::Channel> channel = std::move(acquired).value();
  auto failed = [&channel] {
    return channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
  };
  if (!failed()) co_return false;
  grpc::Status answer = co_await fail_fast_status(
      Channel(std::make_shared<detail::ChannelCore>(probing(options()), channel)));
  // Refused by the channel itself only while it stays failed: a channel
  // that reconnected meanwhile may have carried the probe to a server.
  if (answer.error_code() != grpc::StatusCode::UNAVAILABLE || !failed()) co_return false;
  co_return core_->give_up(std::move(answer));
}

asio::awaitable<Result<Channel, TransportError>> connect_channel(ChannelOptions options) {
  auto target = detail::grpc_target_for(options.address);
  if (!target) co_return TransportError(TransportError::Kind::kInvalidUri);

  detail::quiet_lock_order_checks();
  if (const std::error_code refused = detail::anchor_callback_queue()) {
    co_return connect_failure(options, "gRPC cannot start: " + refused.message(),
                              TransportError::Verdict::kNone);
  }
  // The threads that deliver state changes and fire deadlines start here, where
  // a refusal can fail the connect; started later, inside a call or a state
  // watch, it would leave the waiting caller without an answer.
  std::error_code refused = detail::prepare_side_queue();
  if (!refused) refused = detail::prepare_deadline_watch();
  if (refused) {
    co_return connect_failure(options, "cannot start a thread: " + refused.message(),
                              TransportError::Verdict::kNone);
  }
  const auto deadline = rt::deadline_after(options.connect_timeout);
  // gRPC 1.51 reads connect(2)'s errno only after other calls that may
  // overwrite it, so now and then an attempt that was merely in progress is
  // reported as failed (seen as "connect failed ... No such file or
  // directory" on a live loopback server, about once in a few hundred fresh
  // processes under load). A refused address fails every attempt at once,
  // so a few fresh attempts cost a refused connect almost nothing and spare
  // a live one. Each attempt is a new channel: a failed channel would only
  // retry after its back-off. Each failed attempt's reason is read, with how
  // long the attempt took (detail/connect_verdict.h): a silence (the
  // kernel's time-out after unanswered SYNs, or a host that answered no ARP
  // request, which the kernel tells only after seconds) ends the connect
  // whichever attempt meets it, since another attempt would wait as long
  // again.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const rt::Clock::time_point attempt_began = rt::Clock::now();
    SettleOnExit settle{grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(),
                                                  channel_arguments(options)),
                        detail::attempt_end(options.connect_timeout)};
    std::shared_ptr<grpc::Channel>& channel = settle.channel;
    // Ask for the connection now rather than on the first call.
    auto state = channel->GetState(/*try_to_connect=*/true);
    bool failed = false;
    while (!failed) {
      switch (state) {
        case GRPC_CHANNEL_READY: {
          const auto bound = options.connect_timeout;
          co_return Channel(std::make_shared<detail::ChannelCore>(
              std::move(options), detail::settling(std::move(channel), bound)));
        }
        case GRPC_CHANNEL_TRANSIENT_FAILURE:  // the attempt failed
        case GRPC_CHANNEL_SHUTDOWN:
          failed = true;
          continue;
        case GRPC_CHANNEL_IDLE:
        case GRPC_CHANNEL_CONNECTING:
          break;
      }
      const auto now = rt::Clock::now();
      if (now >= deadline) co_return no_connection_in_time(options);
      co_await wait_for_state_change(channel, state, std::min(deadline, now + kWatchSlice));
      state = channel->GetState(/*try_to_connect=*/true);
    }
    // The attempt failed at or past the bound: a peer that answered nothing
    // in time (gRPC's own words may say the handshake timed out, or name
    // the last error of a connection it took for failed).
    if (rt::Clock::now() >= deadline) co_return no_connection_in_time(options);
    const auto took = rt::Clock::now() - attempt_began;
    const grpc::Status refused =
        co_await fail_fast_status(Channel(std::make_shared<detail::ChannelCore>(
            probing(options), detail::settling(std::move(channel), options.connect_timeout))));
    const std::string reason =
        refused.error_message().empty() ? "connection failed" : refused.error_message();
    const TransportError::Verdict verdict = detail::connect_verdict(reason, took);
    if (verdict == TransportError::Verdict::kSilent) {
      co_return connect_failure(options, reason, verdict);
    }
    if (attempt == kAttempts) co_return connect_failure(options, reason, verdict);
  }
}

}  // namespace korvane::rpc
