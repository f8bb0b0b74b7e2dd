#include "rpc/detail/settle.h"

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cstdint>

#include "rpc/detail/side_queue.h"
#include "rt/deadline.h"

namespace korvane::rpc::detail {
namespace {

// How long an idle channel given up is watched for a connect that was asked
// for just before (a call started on it, then given up).
constexpr std::chrono::seconds kIdleGrace{1};

// gRPC 1.51 jitters each reconnect back-off by up to this fraction.
constexpr double kBackoffJitter = 0.2;

int grpc_millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

}  // namespace

void limit_attempts(grpc::ChannelArguments& args, std::chrono::nanoseconds connect_bound) {
  const auto life = rt::saturating_add(connect_bound, std::chrono::nanoseconds(kAttemptMargin));
  // gRPC 1.51 gives an attempt the later of this minimum and the current
  // back-off, which grows (x1.6, jittered) toward 120 s while a channel
  // keeps failing to reconnect; capped so that even jittered it stays
  // within the minimum, every attempt lives exactly `life`.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, grpc_millis(life));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS,
              static_cast<int>(grpc_millis(life) / (1 + kBackoffJitter)));
}

std::chrono::system_clock::time_point attempt_end(std::chrono::nanoseconds connect_bound) {
  // The attempt's own life, then as much again of the margin for the
  // state change to reach us.
  const std::chrono::nanoseconds margin = kAttemptMargin;
  const auto life = rt::saturating_add(rt::saturating_add(connect_bound, margin), margin);
  const auto now = std::chrono::system_clock::now();
  using SysDuration = std::chrono::system_clock::duration;
  if (life >= std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::time_point::max() - now)) {
    return std::chrono::system_clock::time_point::max();
  }
  return now + std::chrono::duration_cast<SysDuration>(life);
}

void release_when_settled(std::shared_ptr<grpc::Channel> channel,
                          std::chrono::system_clock::time_point until) {
  if (!channel) return;
  const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/false);
  if (state != GRPC_CHANNEL_IDLE && state != GRPC_CHANNEL_CONNECTING) return;
  const auto now = std::chrono::system_clock::now();
  if (now >= until) return;
  // IDLE is settled unless a connect asked for a moment ago is about to
  // begin: it is given a moment to show, not the whole attempt.
  const auto watch_until =
      state == GRPC_CHANNEL_IDLE && until - now > kIdleGrace
          ? now + std::chrono::duration_cast<std::chrono::system_clock::duration>(kIdleGrace)
          : until;
  std::shared_ptr<grpc::Channel> watched = channel;
  watch_state_change(std::move(watched), state, watch_until,
                     [channel = std::move(channel), until, state](bool changed) mutable {
                       if (!changed && state == GRPC_CHANNEL_IDLE) return;  // stayed idle
                       release_when_settled(std::move(channel), until);
                     });
}

std::shared_ptr<grpc::Channel> settling(std::shared_ptr<grpc::Channel> channel,
                                        std::chrono::nanoseconds connect_bound) {
  grpc::Channel* raw = channel.get();
  return std::shared_ptr<grpc::Channel>(
      raw, [channel = std::move(channel), connect_bound](grpc::Channel*) mutable {
        release_when_settled(std::move(channel), attempt_end(connect_bound));
      });
}

}  // namespace korvane::rpc::detail
