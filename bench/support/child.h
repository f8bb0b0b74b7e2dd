#pragma once
// Servers in child processes, so that this process's CPU and memory are the
// client's alone and the server's threads do not compete with the client's
// (in production the server is another machine). Either way the child ends
// when this process ends, however it ends.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace korvane::bench {

// Prints `what` to standard error and exits with status 1.
[[noreturn]] void fail(const std::string& what);

// Forks a child that runs `start` and returns the address `start` gave:
// `start` starts a server, keeps it in `keep` and returns its address. The
// child keeps the server until this process ends, then drops it and exits.
// Fork before this process starts gRPC (a forked gRPC is unusable).
std::string fork_server(const std::function<std::string(std::shared_ptr<void>& keep)>& start);

// The fake cluster executable (korvane-fake-cluster) as a child process.
// Its control channel is its standard input: when this process ends the
// child sees the end of input and stops.
class FakeProcess {
 public:
  explicit FakeProcess(const std::string& exe);
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;
  // Stops the child: the end of its input, a SIGTERM, and after 2 s a
  // SIGKILL (its gRPC shutdown may wait ~10 s for a poll to time out, and
  // nothing of it is needed any more).
  ~FakeProcess();

  pid_t pid() const { return pid_; }
  // The first master's and the first worker's "host:port".
  const std::string& master() const { return master_; }
  const std::string& worker() const { return worker_; }

 private:
  std::string first_line();

  pid_t pid_ = -1;
  int control_ = -1;
  int output_ = -1;
  std::string master_;
  std::string worker_;
};

}  // namespace korvane::bench
