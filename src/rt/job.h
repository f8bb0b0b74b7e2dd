#pragma once
// A move-only `void()` callable: what the blocking pool runs; and the one way
// to run code whose exceptions must not end the thread that runs it.

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace korvane::rt {

class Job {
 public:
  Job() = default;

  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
      Job(F&& f)  // NOLINT(google-explicit-constructor): a callable converts implicitly
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Runs the callable once; the job is empty afterwards.
  void operator()() {
    auto impl = std::move(impl_);
    impl->run();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    explicit Model(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

// Runs `fn()` and returns what escaped it (null when it returned normally).
// The forced unwinding of a thread being torn down (pthread_exit, thread
// cancellation, the interpreter ending a daemon thread at exit) is not
// caught: swallowing it makes glibc abort the process.
template <class F>
std::exception_ptr run_catching(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The message of a caught exception: what() of a std::exception, `otherwise`
// for anything else.
std::string exception_message(const std::exception_ptr& e, const char* otherwise);

// Writes "<context>: <what()>" for a std::exception, "<context>" alone for
// anything else, to standard error.
void report_exception(const char* context, const std::exception_ptr& e) noexcept;

// Runs `fn()` as run_catching does and reports what escaped it
// (report_exception); the calling thread carries on. Returns whether `fn`
// returned normally. For the loops of threads that run other code's jobs and
// steps: an escaped exception is a bug there, but it must not take the
// thread down.
template <class F>
bool run_reporting(F&& fn, const char* context) {
  std::exception_ptr e = run_catching(std::forward<F>(fn));
  if (e) report_exception(context, e);
  return !e;
}

}  // namespace korvane::rt
