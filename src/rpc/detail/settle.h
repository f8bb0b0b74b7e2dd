#pragma once

// Letting go of a gRPC channel without losing its socket.
//
// gRPC 1.51 can lose the connection of a channel destroyed while it is still
// connecting: the set-up already under way completes later (a frozen peer
// that thaws), and its socket then stays open for the life of the process.
// So a channel that may be connecting is never simply dropped: it is held
// until it has left IDLE and CONNECTING (a ready channel closes its
// connection when destroyed, a failed one has closed it) or until its one
// connection attempt must have ended, whichever comes first.
//
// Every channel gets one connection attempt as long as its connect bound
// plus kAttemptMargin (channel_arguments sets it), so that gRPC's attempt
// never ends before the client's own deadline, and what is held after a
// connect given up ends at that attempt's end.

#include <chrono>
#include <memory>

namespace grpc {
class Channel;
}

namespace korvane::rpc::detail {

// How much longer gRPC's own connection attempt lives than the connect
// bound that started it: the client's deadline always passes first.
inline constexpr std::chrono::milliseconds kAttemptMargin{1000};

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
