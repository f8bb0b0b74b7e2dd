#pragma once

// Knocking: waiting until a server speaks HTTP/2, on a TCP connection of
// our own.
//
// A peer that takes TCP connections but answers nothing (a stopped process:
// its kernel still completes connects) is told from one that answers only
// by the bytes it sends. Every HTTP/2 server sends its SETTINGS frame as the
// first thing on a connection, so a knock connects, sends the client
// preface and an empty SETTINGS frame, and waits for the server's first
// frame. Unlike a gRPC connect, the knock's socket is the caller's alone:
// abandoning the knock (cancelling the awaiting coroutine) closes it at once,
// and nothing of it is left to reach the server later. A knock sends no
// request: the server sees a connection opened and closed.
//
// The kernel's own time-out (ETIMEDOUT: its SYNs went unanswered, or what was
// sent on an established connection) is a silence like the knock's bound:
// the knock knocks again on a fresh socket until its bound is spent.
// Everything else that ends a connect is the peer's or the network's word,
// a host or network unreachable included: the knock ends with it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "result.h"
#include "rpc/transport_error.h"

namespace korvane::rpc {

struct KnockOptions {
  // SYN retransmissions before the kernel gives up a knock's connect
  // (TCP_SYNCNT); 0: the kernel's own (net.ipv4.tcp_syn_retries).
  int syn_retries = 0;
  // Told as each knock begins, on a fresh socket.
  std::function<void()> on_knock;
};

// Succeeds once the server at `address` ("host:port", as for channels) has
// sent its first HTTP/2 frame, within `bound` (saturating). Errors, as
// connect_channel's: kInvalidUri for a malformed address; kTransport
// "cannot connect to <address>: <reason>" for a refused or unreachable
// address or a peer that is not an HTTP/2 server, and, timed out, "no
// answer within <bound>" for one that said nothing in time.
boost::asio::awaitable<Result<void, TransportError>> knock(std::string address,
                                                           std::chrono::nanoseconds bound,
                                                           KnockOptions options = {});

}  // namespace korvane::rpc
