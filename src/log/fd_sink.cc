// The sink that writes formatted lines to a file descriptor (standard error).

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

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
  FdSink(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {
    line_lock();  // made now, not in a first write that a fork could interrupt
  }

  void write(const EventView& event, const Filter& filter) override {
    const std::string line = format_line(event, filter, clock_());
    // A short write (a full pipe) is finished rather than truncated; any
    // error drops the rest of the line silently, as logging must never fail
    // its caller.
    std::lock_guard lock(line_lock());
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  Clock clock_;
};

}  // namespace

Clock system_clock() {
  return []() -> std::optional<std::chrono::system_clock::time_point> {
    return std::chrono::system_clock::now();
  };
}

std::unique_ptr<Sink> fd_sink(int fd, Clock clock) {
  return std::make_unique<FdSink>(fd, std::move(clock));
}

std::unique_ptr<Sink> stderr_sink() { return fd_sink(STDERR_FILENO); }

}  // namespace korvane::log
