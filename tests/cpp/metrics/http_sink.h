#pragma once

// A loopback HTTP/1.1 server for the pushgateway tests: listens on
// 127.0.0.1 port 0 in a thread of its own, records every request (method,
// path, content type, body) and answers with a scripted status and body,
// keeping the connection open for the next request. `hang` makes it read
// requests and never answer; `drop` makes it close the connection after
// reading a request, without an answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/ports.h"
#include "testing/support/wait_limit.h"

namespace korvane::testing {

struct HttpRequest {
  std::string method, path, content_type, body;
};

class HttpSink {
 public:
  HttpSink() : listen_fd_(bind_loopback(&port_)) {
    if (::listen(listen_fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpSink() {
    stop_ = true;
    join_within(thread_);
    ::close(listen_fd_);
  }
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void respond(int status, std::string body = {}) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void hang(bool on) { hang_ = on; }
  // Reads each request, then closes the connection without a response.
  void drop(bool on) { drop_ = on; }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  // Waits until at least n requests arrived; false after `timeout`.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  // Waits up to 20 ms for `fd` to be readable; false when it is not (yet).
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!readable(listen_fd_)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_connection(fd);
      ::close(fd);
    }
  }

  void serve_connection(int fd) {
    std::string buf;
    while (!stop_) {
      const auto head_end = buf.find("\r\n\r\n");
      std::size_t need = 0;
      if (head_end != std::string::npos) {
        const std::string head = buf.substr(0, head_end);
        const std::size_t length = header_number(head, "content-length");
        need = head_end + 4 + length;
        if (buf.size() >= need) {
          take(head, buf.substr(head_end + 4, length));
          buf.erase(0, need);
          if (drop_) return;
          if (!hang_ && !answer(fd)) return;
          continue;
        }
      }
      if (!readable(fd)) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string header(const std::string& head, const std::string& name) {
    const std::string l = lower(head);
    const auto at = l.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    auto start = at + 3 + name.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  static std::size_t header_number(const std::string& head, const std::string& name) {
    const std::string v = header(head, name);
    return v.empty() ? 0 : std::stoul(v);
  }

  void take(const std::string& head, std::string body) {
    HttpRequest r;
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    r.content_type = header(head, "content-type");
    r.body = std::move(body);
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  }

  bool answer(int fd) {
    std::string out;
    {
      std::lock_guard lk(mu_);
      out = "HTTP/1.1 " + std::to_string(status_) +
            " X\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
    }
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  int port_ = 0;  // before listen_fd_: the constructor sets it while binding
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_{false};
  std::atomic<bool> drop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  int status_ = 200;
  std::string body_;
  std::thread thread_;
};

}  // namespace korvane::testing
