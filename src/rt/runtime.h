#pragma once
// The process-wide runtime: an io_context run by named worker threads, and a
// blocking pool that grows on demand for file I/O and the Python fallback delivery job.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "rt/job.h"
#include "rt/settings.h"

namespace korvane::rt {

using RuntimeExecutor = boost::asio::io_context::executor_type;

// The runtime could not be built (typically: its threads could not be
// started). The message says so and carries the system error; the Python
// layer turns it into its internal-fault exception.
class RuntimeBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts one thread running `body`; the runtime's only way to make threads,
// replaceable so that tests can make thread creation fail.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

class Runtime {
 public:
  // Starts `settings.worker_threads` worker threads (at least one) named
  // "korvane-rt-N". Throws RuntimeBuildError when a thread cannot be started
  // or the I/O context cannot make its reactor (no descriptor left); threads
  // already started are stopped and joined first.
  explicit Runtime(const RuntimeSettings& settings, ThreadStarter starter = {});

  // Stops the I/O context and joins every thread. Only runtimes made for a
  // limited purpose (tests) are ever destroyed: the shared one is leaked on
  // purpose so that nothing is torn down while threads still touch it.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const RuntimeSettings& settings() const noexcept;

  // The executor of the I/O context (untracked: posting through it from a
  // foreign thread is fine, but it does not keep anything alive).
  RuntimeExecutor executor() const noexcept;
  boost::asio::io_context& context() noexcept;

  // Queues `job` on the blocking pool, starting a new blocking thread when no
  // idle one can take it and the cap allows. Never runs the job inline.
  // Throws std::system_error only if no blocking thread exists and none can
  // be started (the job is then dropped).
  void post_blocking(Job job);

  // Number of live blocking threads (for diagnostics and tests).
  std::size_t blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one runtime of the process, built from the stored settings on first use
// (exactly one builder; concurrent first callers wait for it). Never destroyed.
// Throws RuntimeBuildError when the build failed, on that call and every later one.
Runtime& shared_runtime();

// Replaces the stored settings; returns false (and changes nothing) once the
// shared runtime has been built or has failed to build. The initial settings
// are settings_from_environment(), read on first access.
//
// In a child made by fork() the shared runtime starts over: the first use
// builds a fresh one from the same settings (the parent's threads do not
// exist in the child).
bool configure_runtime(const RuntimeSettings& settings);

// A number that is different in every child made by fork() from the value in
// its parent. Objects that own threads, connections or locks of the process
// that made them record it at creation and refuse to work when it changed:
// those belong to the parent. The first call installs the fork handler, so
// an object that recorded a value is always told about a later fork.
std::uint64_t process_generation() noexcept;

// The executor of shared_runtime().
inline RuntimeExecutor runtime_executor() { return shared_runtime().executor(); }

// The settings slot and once-built cell behind shared_runtime(), separate so
// that the build-once and remembered-failure rules can be tested with a fake
// builder.
class RuntimeSlot {
 public:
  using Builder = std::function<std::unique_ptr<Runtime>(const RuntimeSettings&)>;
  RuntimeSlot(RuntimeSettings initial, Builder builder);
  ~RuntimeSlot();
  RuntimeSlot(const RuntimeSlot&) = delete;
  RuntimeSlot& operator=(const RuntimeSlot&) = delete;

  bool configure(const RuntimeSettings& settings);
  RuntimeSettings settings() const;
  Runtime& get();  // builds on first use; rethrows a remembered failure

  // Reads the settings without the lock: only for a forked child, where the
  // lock may be held by a thread that no longer exists.
  RuntimeSettings settings_unlocked_for_fork() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::rt
