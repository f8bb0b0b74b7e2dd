#pragma once

// Every wait of a test has a limit. A wait for something that never comes
// (a lost wake-up, a call that never ends) would otherwise hang until ctest
// kills the test at its time-out, with nothing said of where. Past the
// limit, which only a hang reaches, the run aborts instead, naming the wait.
// Aborting rather than failing the test and going on: what was waited for
// may still use the test's stack, and tearing the test down would wait on it
// again.
//
//   get_within(future)         future.get(), bounded
//   wait_within(future)        future.wait(), bounded
//   wait_within(cv, lock, p)   cv.wait(lock, p), bounded
//   join_within(thread)        thread.join(), bounded
//   HangWatch watch;           anything else done in the watch's scope
//
// Each names its call site in the report. Header-only, without GoogleTest:
// run.h and loopback_server.h, which the benchmarks include, use it.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace korvane::testing {

// Generous: a busy machine running three builds, or a sanitizer, stretches
// waits a lot, and only a hang should reach it. Under the sanitizers it
// stays below ctest's 120 s per test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kWaitLimit{100};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::chrono::seconds kWaitLimit{100};
#else
inline constexpr std::chrono::seconds kWaitLimit{60};
#endif
#else
inline constexpr std::chrono::seconds kWaitLimit{60};
#endif

// "<what> at <file>:<line>", the file without its directories.
inline std::string wait_site(std::string_view what, const std::source_location& where) {
  std::string_view file = where.file_name();
  file = file.substr(file.find_last_of('/') + 1);
  return std::string(what) + " at " + std::string(file) + ":" + std::to_string(where.line());
}

// Reports the hang on stderr and aborts the run.
[[noreturn]] inline void hung(std::string_view what, std::chrono::seconds limit) {
  std::fprintf(stderr, "\nHANG: %.*s did not end within %llds; aborting the test run\n",
               static_cast<int>(what.size()), what.data(), static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::abort();
}

namespace detail {

// One thread that aborts the run when an armed deadline passes before it is
// disarmed. Never destroyed (its detached thread uses it until the process
// ends); a child made by fork() gets a fresh one, as the parent's thread
// does not exist there.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static Watchdog& current() {
    static const bool registered = [] {
      slot().store(make());
      pthread_atfork(nullptr, nullptr, [] { slot().store(make()); });
      return true;
    }();
    (void)registered;
    return *slot().load();
  }

  std::uint64_t arm(std::string what, std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { watch(); }).detach();
      started_ = true;
    }
    const bool earliest = armed_.empty() || deadline < earliest_deadline();
    const std::uint64_t id = next_id_++;
    armed_.emplace(id, Armed{deadline, limit, std::move(what)});
    if (earliest) changed_.notify_one();
    return id;
  }

  void disarm(std::uint64_t id) {
    std::lock_guard lock(mu_);
    armed_.erase(id);
  }

 private:
  struct Armed {
    Clock::time_point deadline;
    std::chrono::seconds limit;
    std::string what;
  };

  static std::atomic<Watchdog*>& slot() {
    static std::atomic<Watchdog*> watchdog{nullptr};
    return watchdog;
  }
  // Leaked on purpose, see the class comment; unique_ptr only to keep
  // ownership explicit until the release.
  static Watchdog* make() { return std::make_unique<Watchdog>().release(); }

  Clock::time_point earliest_deadline() const {
    return std::min_element(
               armed_.begin(), armed_.end(),
               [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; })
        ->second.deadline;
  }

  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (armed_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = std::min_element(
          armed_.begin(), armed_.end(),
          [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
      if (Clock::now() >= first->second.deadline) hung(first->second.what, first->second.limit);
      // A copy: the wait lets go of the lock, and a disarm may free the
      // entry meanwhile.
      const Clock::time_point until = first->second.deadline;
      changed_.wait_until(lock, until);
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Armed> armed_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
};

}  // namespace detail

// Aborts the run, naming `what` and `where`, unless its scope is left
// within `limit`.
class HangWatch {
 public:
  explicit HangWatch(std::string_view what = "the watched scope",
                     const std::source_location& where = std::source_location::current(),
                     std::chrono::seconds limit = kWaitLimit)
      : watchdog_(&detail::Watchdog::current()),
        id_(watchdog_->arm(wait_site(what, where), limit)) {}
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;
  // In a child made by fork() while the watch was armed, the parent's
  // watchdog is left alone: its lock may be held by a thread that is gone.
  ~HangWatch() {
    if (watchdog_ == &detail::Watchdog::current()) watchdog_->disarm(id_);
  }

 private:
  detail::Watchdog* watchdog_;
  std::uint64_t id_;
};

// future.wait() (std::future or std::shared_future), at most `limit`.
template <class Future>
void wait_within(const Future& future,
                 const std::source_location& where = std::source_location::current(),
                 std::chrono::seconds limit = kWaitLimit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    hung(wait_site("the future waited for", where), limit);
  }
}

// future.get(), waiting at most `limit`.
template <class Future>
decltype(auto) get_within(Future&& future,
                          const std::source_location& where = std::source_location::current(),
                          std::chrono::seconds limit = kWaitLimit) {
  wait_within(future, where, limit);
  return std::forward<Future>(future).get();
}

// cv.wait(lock, done), at most `limit`.
template <class Predicate>
void wait_within(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate done,
                 const std::source_location& where = std::source_location::current(),
                 std::chrono::seconds limit = kWaitLimit) {
  if (!cv.wait_for(lock, limit, std::move(done))) {
    hung(wait_site("the condition waited for", where), limit);
  }
}

// thread.join(), at most `limit`.
inline void join_within(std::thread& thread,
                        const std::source_location& where = std::source_location::current(),
                        std::chrono::seconds limit = kWaitLimit) {
  HangWatch watch("the thread joined", where, limit);
  thread.join();
}
inline void join_within(std::thread&& thread,
                        const std::source_location& where = std::source_location::current(),
                        std::chrono::seconds limit = kWaitLimit) {
  join_within(thread, where, limit);
}

}  // namespace korvane::testing
