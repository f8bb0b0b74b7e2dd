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

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "result.h"
#include "rpc/transport_error.h"

namespace korvane::rpc {

// Succeeds once the server at `address` ("host:port", as for channels) has
// sent its first HTTP/2 frame, within `bound` (saturating). Errors, as
// connect_channel's: kInvalidUri for a malformed address; kTransport
// "cannot connect to <address>: <reason>" for a refused or unreachable
// address or a peer that is not an HTTP/2 server, and, timed out, "no
// answer within <bound>" for one that said nothing in time.
boost::asio::awaitable<Result<void, TransportError>> knock(std::string address,
                                                           std::chrono::nanoseconds bound);

}  // namespace korvane::rpc
