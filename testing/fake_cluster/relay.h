#pragma once
// A TCP relay in front of a fake worker's gRPC server, so that the worker can
// be frozen the way a stopped (SIGSTOP), GC-paused, swapping or black-holed
// process is: alive on TCP, silent on every connection.
//
// The relay listens on the worker's public port and forwards each connection
// it accepts to the gRPC server on a private loopback port, byte for byte in
// both directions, on one thread that polls non-blocking sockets. Each
// direction of a connection buffers at most 64 KiB: a side that stops
// reading stalls the other side's sends, as it would against the server
// itself.
//
// Frozen, the thread does nothing at all: no accept, no read, no write. Every
// socket stays open, so the kernel still completes new connects into the
// listen backlog (up to its length) and keeps the bytes sent to the relay in
// its buffers; nothing ever comes back. Thawed, it goes on with all of them:
// the connections queued meanwhile are accepted and forwarded, the bytes sent
// meanwhile delivered.
//
// Black-holed, it is frozen and new connects get no answer either, as at a
// host powered off or behind a router that drops packets: the listener's
// backlog shrinks to 0 and, unless a connect already waits there, a
// connection of the relay's own fills its accept queue, so the kernel drops
// every further SYN and a client's connect ends only by its own time-out or
// the kernel's. A thaw ends it (the relay's own connection is reset).
//
// Stopped, it is a killed process: the listener closes (connects are refused
// and those waiting in the backlog are reset) and every relayed connection is
// reset on both sides, with no HTTP/2 GOAWAY. A stop ends a freeze.
//
// Thread safety: every method may be called from any thread. None waits for
// the gRPC server, so a call handler may freeze its own server's relay.
#include <cstddef>
#include <memory>
#include <mutex>

namespace korvane::fake {

class Relay {
 public:
  Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();  // stops

  // Listens on 127.0.0.1:listen_port and forwards every connection to
  // 127.0.0.1:target_port; does nothing when running. The listener sets
  // SO_REUSEADDR, so it binds beside the port's PortReservation (server.h).
  // Throws std::runtime_error when it cannot listen.
  void start(int listen_port, int target_port);
  // Closes the listener and resets every connection (see above); idempotent.
  void stop();
  bool running() const;

  // Returns once the relay's thread has stopped touching its sockets: bytes
  // it read before the freeze and had not yet written stay in its buffers.
  // A stopped relay has nothing to freeze: false, and it stays unfrozen.
  bool freeze();
  // Freezes, and makes the kernel drop every new connect (see above). A
  // stopped relay: false.
  bool black_hole();
  // Idempotent; does nothing to a relay that is not frozen. Ends a black hole.
  void thaw();
  bool frozen() const;

  // Connections the kernel completed on the listener that the relay has not
  // accepted yet: while frozen, every connect made since the freeze (up to
  // the backlog's length; black-holed, the one that fills it). 0 when stopped.
  size_t queued_connections() const;

 private:
  class Loop;
  mutable std::mutex mu_;  // orders start, stop, freeze and thaw
  std::unique_ptr<Loop> loop_;
};

}  // namespace korvane::fake
