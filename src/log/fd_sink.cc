// The sink that writes formatted lines to a file descriptor (standard error).

#include <unistd.h>

#include <cerrno>

#include "log/log.h"

namespace korvane::log {
namespace {

class FdSink final : public Sink {
 public:
  FdSink(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

  void write(const EventView& event, const Filter& filter) override {
    const std::string line = format_line(event, filter, clock_());
    // One write(2) per line keeps lines of different threads whole. A short
    // write (a full pipe) is finished rather than truncated; any error drops
    // the line silently, as logging must never fail its caller.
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
