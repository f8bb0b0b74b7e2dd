// The sink that writes formatted lines to a file descriptor (standard error).

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "log/log.h"

namespace korvane::log {
namespace {

// One lock for the lines of every sink, held while a line is written. A line
// longer than a pipe's buffer takes several write(2) calls, and the kernel lets
// other writers in between them; under the lock another thread's line cannot
// land inside it. A forked child keeps only the forking thread: a lock that
// another thread held at the fork would stay held there for good, so the child
// starts with a fresh one (the old one is left behind, never unlocked).
std::atomic<std::mutex*> current_line_lock{nullptr};

std::mutex& line_lock() {
  static const bool init = [] {
    current_line_lock.store(new std::mutex);
    pthread_atfork(nullptr, nullptr, [] { current_line_lock.store(new std::mutex); });
    return true;
  }();
  (void)init;
  return *current_line_lock.load();
}

class FdSink final : public Sink {
 public:
  FdSink(int fd, Clock clock, std::chrono::milliseconds stall_limit)
      : fd_(fd), clock_(std::move(clock)), stall_limit_(stall_limit) {
    line_lock();  // made now, not in a first write that a fork could interrupt
  }

  void write(const EventView& event, const Filter& filter) override {
    const std::string line = format_line(event, filter, clock_());
    // A short write (a full pipe) is finished rather than truncated, on a
    // non-blocking descriptor too (standard error shared with a process that
    // set O_NONBLOCK): EAGAIN waits for room, as a blocking write would, but
    // at most stall_limit_ without progress. Any other error, or a stall past
    // the limit, drops the rest of the line silently, as logging must never
    // fail its caller.
    std::lock_guard lock(line_lock());
    std::size_t done = 0;
    // Set at the first EAGAIN after progress: a descriptor that keeps saying
    // "ready" yet takes nothing cannot hold the line past it either.
    std::optional<std::chrono::steady_clock::time_point> stall_deadline;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (!stall_deadline) stall_deadline = std::chrono::steady_clock::now() + stall_limit_;
        if (!wait_for_room(*stall_deadline)) return;
        continue;
      }
      stall_deadline.reset();
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  // Whether the descriptor can take more bytes before `deadline`.
  bool wait_for_room(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;  // room, or an error the next write reports
      if (rc == 0 || errno != EINTR) return false;
    }
  }

  int fd_;
  Clock clock_;
  std::chrono::milliseconds stall_limit_;
};

}  // namespace

Clock system_clock() {
  return []() -> std::optional<std::chrono::system_clock::time_point> {
    return std::chrono::system_clock::now();
  };
}

std::unique_ptr<Sink> fd_sink(int fd, Clock clock, std::chrono::milliseconds stall_limit) {
  return std::make_unique<FdSink>(fd, std::move(clock), stall_limit);
}

std::unique_ptr<Sink> stderr_sink() { return fd_sink(STDERR_FILENO); }

}  // namespace korvane::log
