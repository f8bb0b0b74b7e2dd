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
// A failure says what detail/connect_verdict.h makes of it. A silence (the
// kernel's own time-out, ETIMEDOUT: its SYNs went unanswered; or a network
// error that came only after seconds, such as a neighbour that answered no
// ARP request) is a silence like the knock's bound: the knock knocks again
// on a fresh socket until its bound is spent. Its SYNs go out on a short
// schedule of its own (KnockOptions::syn_retries), so that a host that
// answers again is heard within seconds however long it was gone. The
// peer's or the network's word given at once (refused, no route) ends the
// knock, and so does a failure made on this side (no descriptor, no local
// port), which says nothing of the peer (TransportError::Verdict::kNone):
// the caller tries again later.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "result.h"
#include "rpc/transport_error.h"

namespace korvane::rpc {

struct KnockOptions {
  // SYN retransmissions before the kernel gives up a knock's connect
  // (TCP_SYNCNT); 0: the kernel's own (net.ipv4.tcp_syn_retries, whose
  // retransmissions grow to a minute apart). One: a SYN and another a second
  // later, the kernel giving up at 3 s, when the next knock sends its own:
  // never more than 2 s apart.
  int syn_retries = 1;
  // Told as each knock begins, on a fresh socket.
  std::function<void()> on_knock;
};

// Succeeds once the server at `address` ("host:port", as for channels) has
// sent its first HTTP/2 frame, within `bound` (saturating). Errors, as
// connect_channel's: kInvalidUri for a malformed address; kTransport
// "cannot connect to <address>: <reason>" for a refused or unreachable
// address, a peer that is not an HTTP/2 server or a failure on this side,
// with its verdict, and, silent, "no answer within <bound>" for one that
// said nothing in time.
boost::asio::awaitable<Result<void, TransportError>> knock(std::string address,
                                                           std::chrono::nanoseconds bound,
                                                           KnockOptions options = {});

}  // namespace korvane::rpc
