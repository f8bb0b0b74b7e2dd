#include "rt/runtime.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "rt/thread_mark.h"

namespace korvane::rt {
namespace {

// An idle blocking thread ends after this long without work.
constexpr auto BLOCKING_KEEP_ALIVE = std::chrono::seconds(10);

void name_this_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::string build_failure_message(const char* what) {
  return std::string("the asynchronous runtime could not be built: ") + what;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeSettings& s, ThreadStarter st)
      : settings(s),
        context(static_cast<int>(std::max<std::size_t>(s.worker_threads, 1))),
        work(context.get_executor()),
        starter(st ? std::move(st) : ThreadStarter(start_std_thread)) {}

  RuntimeSettings settings;
  boost::asio::io_context context;
  boost::asio::executor_work_guard<RuntimeExecutor> work;
  ThreadStarter starter;
  std::vector<std::thread> workers;

  // Blocking pool.
  mutable std::mutex mu;
  std::condition_variable job_ready;
  std::condition_variable all_exited;
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t next_blocking_id = 0;
  bool shutdown = false;

  void run_worker(std::size_t id) {
    name_this_thread("korvane-rt-" + std::to_string(id));
    InsideRuntimeScope mark;
    // An exception that escapes a handler is reported and the thread runs on;
    // run() returns normally once the context is stopped.
    while (!run_reporting([this] { context.run(); },
                          "korvane runtime: unhandled exception on a worker thread")) {
    }
  }

  void stop_workers() {
    work.reset();
    context.stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    workers.clear();
  }

  // Starts one blocking thread; the caller holds `mu` and has counted it.
  void start_blocking_thread() {
    const std::size_t id = next_blocking_id++;
    std::thread t = starter([this, id] { run_blocking_thread(id); });
    t.detach();
  }

  void run_blocking_thread(std::size_t id) {
    name_this_thread("korvane-blk-" + std::to_string(id));
    InsideRuntimeScope mark;
    std::unique_lock lk(mu);
    // Counts the thread out however it ends, a forced unwinding from inside a
    // job included, so that a runtime being destroyed does not wait for it.
    struct CountOut {
      Impl& impl;
      std::unique_lock<std::mutex>& lk;
      ~CountOut() {
        if (!lk.owns_lock()) lk.lock();
        if (--impl.threads == 0) impl.all_exited.notify_all();
      }
    } count_out{*this, lk};
    for (;;) {
      if (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        lk.unlock();
        run_reporting(job, "korvane runtime: unhandled exception in a blocking job");
        lk.lock();
        continue;
      }
      if (shutdown) break;
      ++idle;
      const bool woke =
          job_ready.wait_for(lk, BLOCKING_KEEP_ALIVE, [this] { return !jobs.empty() || shutdown; });
      --idle;
      if (!woke) break;  // idle for too long
    }
  }
};

Runtime::Runtime(const RuntimeSettings& settings, ThreadStarter starter)
    : impl_(std::make_unique<Impl>(settings, std::move(starter))) {
  const std::size_t n = std::max<std::size_t>(settings.worker_threads, 1);
  try {
    // The context makes its reactor (an epoll set, an eventfd, a timerfd) on
    // the first timer or socket, and throws when the process is out of
    // descriptors. Made here, that refusal fails the build; made later, it
    // would surface wherever a timer is made, also where nothing may throw
    // (a wake-up completing a waiter), and end the process.
    boost::asio::steady_timer{impl_->context};
    impl_->workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Impl* impl = impl_.get();
      impl_->workers.push_back(impl_->starter([impl, i] { impl->run_worker(i); }));
    }
  } catch (const std::exception& e) {
    impl_->stop_workers();
    throw RuntimeBuildError(build_failure_message(e.what()));
  }
}

Runtime::~Runtime() {
  impl_->stop_workers();
  std::unique_lock lk(impl_->mu);
  impl_->shutdown = true;
  impl_->job_ready.notify_all();
  impl_->all_exited.wait(lk, [this] { return impl_->threads == 0; });
}

const RuntimeSettings& Runtime::settings() const noexcept { return impl_->settings; }

RuntimeExecutor Runtime::executor() const noexcept { return impl_->context.get_executor(); }

boost::asio::io_context& Runtime::context() noexcept { return impl_->context; }

void Runtime::post_blocking(Job job) {
  bool wake = false;
  {
    std::unique_lock lk(impl_->mu);
    impl_->jobs.push_back(std::move(job));
    // More queued jobs than idle threads to take them: grow while allowed.
    if (impl_->jobs.size() > impl_->idle &&
        impl_->threads < std::max<std::size_t>(impl_->settings.max_blocking_threads, 1)) {
      ++impl_->threads;
      try {
        impl_->start_blocking_thread();
      } catch (...) {
        --impl_->threads;
        if (impl_->threads == 0) {
          // Nobody could ever run it: hand the failure back with the job.
          impl_->jobs.pop_back();
          throw;
        }
      }
    }
    wake = impl_->idle > 0;
  }
  // Outside the lock: the woken thread must not block on it straight away.
  if (wake) impl_->job_ready.notify_one();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads;
}

// ---------------------------------------------------------------------------

struct RuntimeSlot::State {
  std::mutex mu;
  RuntimeSettings settings;
  Builder builder;
  std::unique_ptr<Runtime> runtime;
  std::atomic<Runtime*> ready{nullptr};
  std::exception_ptr failure;
};

RuntimeSlot::RuntimeSlot(RuntimeSettings initial, Builder builder)
    : state_(std::make_unique<State>()) {
  state_->settings = initial;
  state_->builder = std::move(builder);
}

RuntimeSlot::~RuntimeSlot() = default;

bool RuntimeSlot::configure(const RuntimeSettings& settings) {
  std::lock_guard lk(state_->mu);
  if (state_->runtime || state_->failure) return false;
  state_->settings = settings;
  return true;
}

RuntimeSettings RuntimeSlot::settings() const {
  std::lock_guard lk(state_->mu);
  return state_->settings;
}

RuntimeSettings RuntimeSlot::settings_unlocked_for_fork() const { return state_->settings; }

Runtime& RuntimeSlot::get() {
  if (Runtime* rt = state_->ready.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lk(state_->mu);  // later first callers wait here for the one build
  if (state_->runtime) return *state_->runtime;
  if (state_->failure) std::rethrow_exception(state_->failure);
  try {
    state_->runtime = state_->builder(state_->settings);
  } catch (const RuntimeBuildError&) {
    state_->failure = std::current_exception();
    throw;
  } catch (const std::exception& e) {
    state_->failure = std::make_exception_ptr(RuntimeBuildError(build_failure_message(e.what())));
    std::rethrow_exception(state_->failure);
  }
  state_->ready.store(state_->runtime.get(), std::memory_order_release);
  return *state_->runtime;
}

namespace {

RuntimeSlot* make_leaked_slot(const RuntimeSettings& settings) {
  // Leaked on purpose: no destructor may run at exit while runtime threads
  // still use it. unique_ptr only to keep ownership explicit until release.
  return std::make_unique<RuntimeSlot>(
             settings, [](const RuntimeSettings& s) { return std::make_unique<Runtime>(s); })
      .release();
}

std::atomic<RuntimeSlot*> shared_slot_ptr{nullptr};

// In a forked child only the forking thread exists: the parent's runtime has
// no threads left and its locks may be held forever. The child gets a fresh,
// unbuilt slot with the same settings; the old runtime is abandoned as is.
void reset_slot_in_child() {
  if (RuntimeSlot* old = shared_slot_ptr.load()) {
    shared_slot_ptr.store(make_leaked_slot(old->settings_unlocked_for_fork()));
  }
}

RuntimeSlot& shared_slot() {
  static const bool init = [] {
    shared_slot_ptr.store(make_leaked_slot(settings_from_environment()));
    pthread_atfork(nullptr, nullptr, reset_slot_in_child);
    return true;
  }();
  (void)init;
  return *shared_slot_ptr.load();
}

std::atomic<std::uint64_t> generation{0};

}  // namespace

std::uint64_t process_generation() noexcept {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

Runtime& shared_runtime() { return shared_slot().get(); }

bool configure_runtime(const RuntimeSettings& settings) {
  return shared_slot().configure(settings);
}

}  // namespace korvane::rt
