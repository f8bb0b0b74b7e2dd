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
// ends at that attempt's end.
//
// An attempt left under way: a failed channel reports TRANSIENT_FAILURE
// while gRPC reconnects it by itself, and is let go of as it is (held, it
// would only begin more attempts). The attempt it may have under way ends
// by itself within that same life; a peer that answers it meanwhile (a
// frozen peer that thaws) keeps that one connection, which the client no
// longer uses, until the peer closes it. No other channel is let go of
// mid-attempt.
//
// The price of the fixed life: gRPC 1.51 gives an attempt the later of
// that life and its reconnect back-off, so the back-off is capped below it,
// and a failed channel that someone keeps tries again at least once every
// bound and margin (about every 26 s at a 30 s bound, where gRPC's own
// back-off would grow to 2 min) for as long as it is kept. So clients keep
// none: the worker pool drops a worker's client after a failed read or
// write, and the clients of the master's services let go of a failed
// channel that no reconnect has replaced (Channel::let_go_if_failed).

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
