#pragma once

// Loopback ports for tests, without races: a port the test holds bound for
// as long as it needs it (a closed-then-reused port could be taken by another
// process in between).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvane::testing {

// A TCP socket bound to 127.0.0.1 on a port of the system's choice; aborts
// the test program when that fails.
inline int bind_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port on 127.0.0.1 that is bound but not listening: connections to it are
// refused for as long as the object lives.
class ReservedPort {
 public:
  ReservedPort() : fd_(bind_loopback(&port_)) {}
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "http://" + address(); }

 private:
  int port_ = 0;  // before fd_: the constructor sets it through bind_loopback
  int fd_ = -1;
};

}  // namespace korvane::testing
