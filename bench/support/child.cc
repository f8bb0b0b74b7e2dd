/*
 * Starts servers in child processes and reads back the addresses they listen on, either by forking
 * and running a callback or by spawning an executable. In both cases this process holds the write
 * end of a pipe that the child reads, and the kernel closes it when this process ends, even after
 * a crash. The child's address arrives over a second pipe. Setup failures end the program through
 * fail(), so callers get no error to handle.
 */
#include "bench/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace korvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The text between the end of key and the next quote: with the key "masters":[" the line
// {"masters":["h:1","h:2"]} gives h:1.
std::string first_address(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) fail("no " + key + " in " + line);
  const auto begin = at + key.size();
  return line.substr(begin, line.find('"', begin) - begin);
}

}  // namespace

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string fork_server(const std::function<std::string(std::shared_ptr<void>& keep)>& start) {
  int address_pipe[2];
  int life_pipe[2];
  if (::pipe(address_pipe) != 0 || ::pipe(life_pipe) != 0) fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::close(address_pipe[0]);
    ::close(life_pipe[1]);
    {
      // The inner scope drops the server before _exit, which runs no destructors.
      std::shared_ptr<void> keep;
      const std::string address = start(keep);
      if (::write(address_pipe[1], address.data(), address.size()) !=
          static_cast<ssize_t>(address.size()))
        fail("address write failed");
      ::close(address_pipe[1]);
      // Nothing is written to this pipe, so read blocks until the write end is closed. The child
      // closed its own copy above; with that copy open the end would never come.
      char byte;
      while (::read(life_pipe[0], &byte, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(address_pipe[1]);
  ::close(life_pipe[0]);  // life_pipe[1] stays open until this process ends
  std::string address;
  char buf[256];
  // Reads to the end of the pipe, since an address may come in pieces. The end is seen only
  // because this process has closed its own write end.
  for (ssize_t n; (n = ::read(address_pipe[0], buf, sizeof buf)) > 0;) {
    address.append(buf, static_cast<std::size_t>(n));
  }
  ::close(address_pipe[0]);
  if (address.empty()) fail("the server process gave no address");
  return address;
}

FakeProcess::FakeProcess(const std::string& exe) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the new program, while the dup2 copies on
  // standard input and output survive. A leaked in[1] would hold the child's own input open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) {
    fail("cannot start the fake cluster " + exe);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  control_ = in[1];
  output_ = out[0];
  const std::string line = first_line();
  master_ = first_address(line, "\"masters\":[\"");
  worker_ = first_address(line, "\"workers\":[\"");
}

FakeProcess::~FakeProcess() {
  ::close(control_);
  ::close(output_);
  ::kill(pid_, SIGTERM);
  const auto start = Clock::now();
  // WNOHANG returns 0 while the child still runs; otherwise the child is reaped here. After a
  // SIGKILL the wait may block, because the child cannot ignore that signal.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() - start > std::chrono::seconds(2)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    ::usleep(10'000);
  }
}

// The line with the addresses, waited for at most 30 s.
std::string FakeProcess::first_line() {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    // Recomputed each round, so output that trickles in without a newline cannot extend the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{output_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      fail("the fake cluster did not print its addresses");
    }
    char buf[4096];
    const ssize_t n = ::read(output_, buf, sizeof buf);
    if (n <= 0) fail("the fake cluster ended before printing its addresses");
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

}  // namespace korvane::bench
