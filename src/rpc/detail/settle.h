#pragma once

// Letting go of a gRPC channel without losing its socket.
//
// gRPC 1.51 can lose the connection of a channel destroyed while it is still
// connecting: the set-up already under way completes later (a frozen peer
// that thaws), and its socket then stays open for the life of the process.
// So a channel that may be connecting is never simply dropped: it is held
// until it has left IDLE and CONNECTING (a ready channel closes its
// connection when destroyed, a failed one has closed the attempt that
// failed) or until its one connection attempt must have ended, whichever
// comes first.
//
// Every connection attempt lives exactly the channel's connect bound plus
// kAttemptMargin (limit_attempts), however long gRPC has been reconnecting,
// so that it never ends before the client's own deadline and what is held
// ends at that attempt's end. A failed channel reconnects by itself while it
// still reports TRANSIENT_FAILURE, and is let go of as it is: the attempt it
// may have under way ends within that life too.

#include <chrono>
#include <memory>

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace korvane::rpc::detail {

// How much longer gRPC's own connection attempt lives than the connect
// bound that started it: the client's deadline always passes first.
inline constexpr std::chrono::milliseconds kAttemptMargin{1000};

// Sets `args` so that each of the channel's connection attempts lives
// `connect_bound` plus kAttemptMargin (saturating at gRPC's limit).
void limit_attempts(grpc::ChannelArguments& args, std::chrono::nanoseconds connect_bound);

// When a connection attempt begun now with `connect_bound` has surely ended
// (its life, a margin for gRPC's timers to fire); saturating.
std::chrono::system_clock::time_point attempt_end(std::chrono::nanoseconds connect_bound);

// Holds `channel` until it is neither IDLE nor CONNECTING, or until `until`,
// then lets go of it. An idle channel is let go of once it stays idle for a
// moment. Never waits.
void release_when_settled(std::shared_ptr<grpc::Channel> channel,
                          std::chrono::system_clock::time_point until);

// A handle on `channel` whose last copy (the client's, and those of the calls
// made through it) hands the channel to release_when_settled, with the end
// of an attempt begun then: a connection lost and being made again (gRPC
// reconnects when a call is started on it) is never dropped mid-way.
std::shared_ptr<grpc::Channel> settling(std::shared_ptr<grpc::Channel> channel,
                                        std::chrono::nanoseconds connect_bound);

}  // namespace korvane::rpc::detail
