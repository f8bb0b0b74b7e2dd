// korvane-fake-cluster: runs a fake cluster for other processes.
//
//   korvane-fake-cluster [--masters N] [--workers M] [--require-auth]
//                        [--worker-host HOST] [--list-batch K]
//                        [--list-empty-messages] [--data-dir DIR] [--no-control]
//                        [--freezable-workers]
//
// Prints one JSON line with the servers' addresses, then serves the control
// protocol (fake_cluster/control.h) on stdin/stdout until stdin closes, the
// "shutdown" command arrives, or SIGINT/SIGTERM. With --no-control it ignores
// stdin and runs until SIGINT/SIGTERM (for scripts and demos).
#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "fake_cluster/control.h"
#include "fake_cluster/fake_cluster.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage(const char* error) {
  if (error) std::cerr << "korvane-fake-cluster: " << error << "\n";
  std::cerr
      << "usage: korvane-fake-cluster [--masters N] [--workers M] [--require-auth]\n"
         "                            [--worker-host HOST] [--list-batch K]\n"
         "                            [--list-empty-messages] [--data-dir DIR] [--no-control]\n"
         "                            [--freezable-workers]\n";
  std::exit(error ? 2 : 0);
}

int parse_count(const char* text, const char* what) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 1000) usage((std::string("bad value for ") + what).c_str());
  return static_cast<int>(v);
}

struct Args {
  korvane::fake::ClusterOptions cluster;
  bool control = true;
};

Args parse_args(int argc, char** argv) {
  Args args;
  korvane::fake::ClusterOptions& opts = args.cluster;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage((arg + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--masters")
      opts.masters = parse_count(value(), "--masters");
    else if (arg == "--workers")
      opts.workers = parse_count(value(), "--workers");
    else if (arg == "--require-auth")
      opts.require_auth = true;
    else if (arg == "--worker-host")
      opts.worker_host = value();
    else if (arg == "--list-batch")
      opts.list_batch_size = parse_count(value(), "--list-batch");
    else if (arg == "--list-empty-messages")
      opts.list_empty_messages = true;
    else if (arg == "--data-dir")
      opts.data_dir = value();
    else if (arg == "--freezable-workers")
      opts.freezable_workers = true;
    else if (arg == "--no-control")
      args.control = false;
    else if (arg == "--help" || arg == "-h")
      usage(nullptr);
    else
      usage(("unknown argument " + arg).c_str());
  }
  if (opts.masters < 1) usage("--masters must be at least 1");
  return args;
}

bool write_line(const std::string& line) {
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads stdin line by line, waking up regularly to notice signals.
class LineReader {
 public:
  // False at end of input or on a signal.
  bool next(std::string& line) {
    for (;;) {
      if (g_stop) return false;
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (eof_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        return true;
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        eof_ = true;
      else
        buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::string buf_;
  bool eof_ = false;
};

// Serves until the end; the cluster is gone (servers shut down, handler
// threads joined, its own data directory removed) when this returns.
int serve(const Args& args) {
  try {
    korvane::fake::FakeCluster cluster(args.cluster);
    if (!write_line(korvane::fake::cluster_info_line(cluster))) return 1;
    if (!args.control) {
      while (!g_stop) ::poll(nullptr, 0, 200);  // wakes regularly to see the signal flag
      return 0;
    }
    LineReader reader;
    std::string line;
    while (reader.next(line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (korvane::fake::is_shutdown_command(line)) {
        write_line(R"({"ok":true,"result":null})");
        break;
      }
      if (!write_line(korvane::fake::handle_control_line(cluster, line))) break;
    }
  } catch (const std::exception& e) {
    std::cerr << "korvane-fake-cluster: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The system's Abseil checks the lock order of every mutex gRPC takes, a
  // debugging aid that costs a busy server several percent of its CPU.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Args args = parse_args(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Whoever waits for this process (test fixtures, scripts/demo) waits for
  // its exit. Destroying the last gRPC server would run gRPC's global
  // shutdown, which joins gRPC's executor threads and now and then sits
  // ~10 s on one parked in a poll with a long time-out. So the process holds
  // its own reference to the library: the servers still shut down in order,
  // and the library's teardown, which nothing here needs, is skipped by
  // leaving with _exit once all output is written.
  grpc_init();
  const int code = serve(args);
  std::fflush(nullptr);
  std::cerr.flush();
  ::_exit(code);
}
