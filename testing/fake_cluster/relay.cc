#include "fake_cluster/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_cluster/server.h"

namespace korvane::fake {
namespace {

// Per direction of a connection. A gRPC server's own socket buffers hold
// more; this only has to keep the relay from soaking up what a stalled
// reader leaves unread.
constexpr size_t kBufferBytes = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a TCP reset, as the kernel does for a killed process's
  // socket that still held unread data: the peer learns at once, even while
  // it only waits to read.
  void reset() {
    if (fd_ < 0) return;
    linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
  }

 private:
  int fd_ = -1;
};

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// gRPC turns Nagle off on its own sockets; a relay that left it on would
// hold back small frames until the previous ones were acknowledged.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of a relayed connection: what was read from one socket waits
// here until the other takes it.
struct Pipe {
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBufferBytes);
  size_t begin = 0, end = 0;
  bool eof = false;   // the sender half-closed
  bool shut = false;  // ... and that was passed on, once all before it was

  bool wants_read() const { return !eof && end < kBufferBytes; }
  bool wants_write() const { return begin < end; }

  // Moves what it can without blocking: one read from `from`, then, when `to`
  // is connected, one write to it and the half-close once all is written.
  // False when a socket failed.
  bool pump(int from, int to, bool to_connected) {
    if (wants_read()) {
      ssize_t n = ::recv(from, buf.get() + end, kBufferBytes - end, 0);
      if (n > 0) {
        end += static_cast<size_t>(n);
      } else if (n == 0) {
        eof = true;
      } else if (!transient(errno)) {
        return false;
      }
    }
    if (!to_connected) return true;
    if (wants_write()) {
      ssize_t n = ::send(to, buf.get() + begin, end - begin, MSG_NOSIGNAL);
      if (n < 0) return transient(errno);
      begin += static_cast<size_t>(n);
      if (begin == end) begin = end = 0;
    }
    if (eof && !wants_write() && !shut) {
      if (::shutdown(to, SHUT_WR) != 0) return false;
      shut = true;
    }
    return true;
  }
};

// A client's connection and the relay's own to the gRPC server.
struct Link {
  Fd client, upstream;
  bool connecting = true;  // the connect to the server is in progress
  Pipe up;                 // client -> server
  Pipe down;               // server -> client

  // False when the server cannot be reached.
  bool open(int target_port) {
    no_delay(client.get());
    upstream = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (upstream.get() < 0) return false;
    no_delay(upstream.get());
    sockaddr_in addr = loopback_address(target_port);
    if (::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      connecting = false;
      return true;
    }
    return errno == EINPROGRESS;
  }

  short client_events() const {
    return static_cast<short>((up.wants_read() ? POLLIN : 0) | (down.wants_write() ? POLLOUT : 0));
  }
  short upstream_events() const {
    if (connecting) return POLLOUT;
    return static_cast<short>((down.wants_read() ? POLLIN : 0) | (up.wants_write() ? POLLOUT : 0));
  }

  // After poll reported either socket; false when the link failed.
  bool pump(bool upstream_reported) {
    if (connecting) {
      // The client's first bytes are taken in meanwhile; nothing is read
      // from a socket that is still connecting.
      if (!upstream_reported) return up.pump(client.get(), upstream.get(), false);
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(upstream.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return false;
      }
      connecting = false;
    }
    return up.pump(client.get(), upstream.get(), true) &&
           down.pump(upstream.get(), client.get(), true);
  }

  bool finished() const { return up.shut && down.shut; }
  bool closed() const { return client.get() < 0; }
  void reset() {
    client.reset();
    upstream.reset();
  }
};

// A poll entry; a socket nothing is wanted of now is left out (a negative
// fd), so that a peer's hang-up, which poll always reports, cannot wake the
// loop again and again before the relay can act on it.
void watch(std::vector<pollfd>& fds, int fd, short events) {
  fds.push_back(pollfd{events ? fd : -1, events, 0});
}

Fd listen_on(int port) {
  auto fail = [port](const char* step) {
    throw std::runtime_error("relay cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             step + ": " + std::strerror(errno));
  };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail("socket");
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    fail("SO_REUSEADDR");
  }
  sockaddr_in addr = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) fail("listen");
  return fd;
}

// On a listening socket the kernel reports its accept queue's length as
// tcpi_unacked.
size_t accept_queue_length(int listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

// A connect of our own to `listener`, waited for at most `bound`; it may
// still be pending when returned.
Fd connect_to(int listener, std::chrono::milliseconds bound) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Fd();
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 &&
      errno == EINPROGRESS) {
    pollfd connected{fd.get(), POLLOUT, 0};
    ::poll(&connected, 1, static_cast<int>(bound.count()));
  }
  return fd;
}

}  // namespace

// The relay's thread and every socket it owns; destroying it is the stop.
class Relay::Loop {
 public:
  Loop(Fd listener, Fd wake, int target_port)
      : listener_(std::move(listener)),
        wake_(std::move(wake)),
        target_port_(target_port),
        thread_([this] { run(); }) {}

  ~Loop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    // The kernel resets the connects still waiting in the backlog.
    listener_.close();
    for (auto& link : links_) link.reset();
  }

  // Returns once the thread runs in the wanted state.
  void set_frozen(bool frozen) {
    std::unique_lock lk(mu_);
    if (want_frozen_ == frozen) return;
    want_frozen_ = frozen;
    const uint64_t ticket = ++requested_;
    wake();
    cv_.wait(lk, [&] { return applied_ >= ticket; });
  }

  bool frozen() const {
    std::lock_guard lk(mu_);
    return want_frozen_;
  }

  int listener() const { return listener_.get(); }

  // Only while frozen: the thread does not touch the listener then.
  // Linux drops a SYN to a listener whose accept queue is full, and with a
  // backlog of 0 one queued connection fills it.
  void set_black_hole(bool on) {
    if (on == black_hole_) return;
    black_hole_ = on;
    ::listen(listener_.get(), on ? 0 : SOMAXCONN);
    if (!on) {
      filler_.reset();
    } else if (accept_queue_length(listener_.get()) == 0) {
      // On loopback the connect completes at once. Should it not (SYN
      // cookies off: a backlog of 0 then drops every SYN already), the queue
      // needs no filling.
      filler_ = connect_to(listener_.get(), std::chrono::seconds(1));
    }
  }

 private:
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      bool frozen;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        frozen = want_frozen_;
        applied_ = requested_;
      }
      cv_.notify_all();
      fds.clear();
      watch(fds, wake_.get(), POLLIN);
      if (!frozen) {
        watch(fds, listener_.get(), POLLIN);
        for (auto& link : links_) {
          watch(fds, link.client.get(), link.client_events());
          watch(fds, link.upstream.get(), link.upstream_events());
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("fake cluster relay: poll");
        std::abort();
      }
      if (fds[0].revents) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
      // A freeze asked for meanwhile takes hold at the top of the loop;
      // whoever asked waits until then.
      if (frozen) continue;
      for (size_t i = 0; i < links_.size(); ++i) {
        const short client = fds[2 + 2 * i].revents, upstream = fds[3 + 2 * i].revents;
        if (!client && !upstream) continue;
        Link& link = links_[i];
        if (!link.pump(upstream != 0)) {
          link.reset();
        } else if (link.finished()) {
          link.client.close();
          link.upstream.close();
        }
      }
      std::erase_if(links_, [](const Link& link) { return link.closed(); });
      if (fds[1].revents) accept_all();
    }
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // none left (or out of descriptors: tried again on the next wake)
      }
      Link link;
      link.client = Fd(fd);
      if (link.open(target_port_)) {
        links_.push_back(std::move(link));
      } else {
        link.reset();
      }
    }
  }

  Fd listener_, wake_;
  // Black-holed: the connection of our own that fills the accept queue.
  Fd filler_;
  bool black_hole_ = false;
  const int target_port_;
  std::vector<Link> links_;  // the thread's own

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool want_frozen_ = false;
  uint64_t requested_ = 0;  // changes of want_frozen_
  uint64_t applied_ = 0;    // of those, the ones the thread runs with

  std::thread thread_;  // last: it starts once the rest is set up
};

Relay::Relay() = default;

Relay::~Relay() { stop(); }

void Relay::start(int listen_port, int target_port) {
  std::lock_guard lk(mu_);
  if (loop_) return;
  Fd listener = listen_on(listen_port);
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) {
    throw std::runtime_error(std::string("relay: eventfd: ") + std::strerror(errno));
  }
  loop_ = std::make_unique<Loop>(std::move(listener), std::move(wake), target_port);
}

void Relay::stop() {
  std::lock_guard lk(mu_);
  loop_.reset();
}

bool Relay::running() const {
  std::lock_guard lk(mu_);
  return loop_ != nullptr;
}

bool Relay::freeze() {
  std::lock_guard lk(mu_);
  if (!loop_) return false;
  loop_->set_frozen(true);
  return true;
}

bool Relay::black_hole() {
  std::lock_guard lk(mu_);
  if (!loop_) return false;
  loop_->set_frozen(true);
  loop_->set_black_hole(true);
  return true;
}

void Relay::thaw() {
  std::lock_guard lk(mu_);
  if (!loop_) return;
  loop_->set_black_hole(false);
  loop_->set_frozen(false);
}

bool Relay::frozen() const {
  std::lock_guard lk(mu_);
  return loop_ && loop_->frozen();
}

size_t Relay::queued_connections() const {
  std::lock_guard lk(mu_);
  if (!loop_) return 0;
  return accept_queue_length(loop_->listener());
}

}  // namespace korvane::fake
