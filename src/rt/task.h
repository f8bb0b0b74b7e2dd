#pragma once
// Background tasks on the shared runtime.
//
// spawn() starts a coroutine on its own strand of the runtime's executor
// (never on the caller's executor) and returns a Task handle. Dropping the
// handle detaches the task: it keeps running to its end. Stopping it is
// explicit, with abort().

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "rt/event.h"
#include "rt/runtime.h"
#include "rt/timer.h"

namespace korvane::rt {

// join() of a task that was aborted before it finished.
class TaskAborted : public std::runtime_error {
 public:
  TaskAborted() : std::runtime_error("task was aborted") {}
};

namespace detail {

template <class T>
struct TaskResult {
  std::optional<T> value;
  T take() { return std::move(*value); }
  void store(T v) { value.emplace(std::move(v)); }
};
template <>
struct TaskResult<void> {
  void take() {}
};

template <class T>
struct TaskState {
  explicit TaskState(boost::asio::strand<RuntimeExecutor> s) : strand(std::move(s)) {}

  boost::asio::strand<RuntimeExecutor> strand;
  boost::asio::cancellation_signal signal;  // used only on the strand
  bool done = false;                        // used only on the strand
  std::atomic<bool> abort_requested{false};
  Event finished;

  std::mutex mu;
  std::exception_ptr error;
  TaskResult<T> result;
  bool taken = false;

  T take() {
    std::lock_guard lk(mu);
    if (taken) throw std::logic_error("the task's result was already taken");
    taken = true;
    if (error) std::rethrow_exception(error);
    return result.take();
  }
};

template <class T>
boost::asio::awaitable<void> run_task_body(std::shared_ptr<TaskState<T>> state,
                                           boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    T value = co_await std::move(op);
    std::lock_guard lk(state->mu);
    state->result.store(std::move(value));
  }
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() = default;  // detaches

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Requests terminal cancellation: the operation the task awaits is
  // cancelled and its next co_await throws. A task that still finishes with
  // a value keeps it. Safe from any thread; no effect once the task ended.
  void abort() const {
    if (!state_) return;
    state_->abort_requested = true;
    boost::asio::post(state_->strand, [s = state_] {
      if (!s->done) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const { return state_ && state_->finished.is_set(); }

  // Waits for the end and returns the value, rethrows the task's exception,
  // or throws TaskAborted when abort() stopped it. The result can be taken
  // once. Cancelling the join leaves the task running.
  boost::asio::awaitable<T> join() {
    auto state = checked();
    co_await state->finished.wait();
    co_return state->take();
  }

  // join() with a time-out; on time-out the task keeps running and can be
  // joined again.
  template <class Rep, class Period>
  boost::asio::awaitable<Timed<T>> join_for(std::chrono::duration<Rep, Period> timeout) {
    auto state = checked();
    auto waited = co_await with_timeout(state->finished.wait(), timeout);
    if (waited.timed_out()) co_return Timed<T>::timed_out_result();
    if constexpr (std::is_void_v<T>) {
      state->take();
      co_return Timed<void>::completed();
    } else {
      co_return Timed<T>(state->take());
    }
  }

  // Lets the task run on without a handle (the same as dropping the Task).
  void detach() noexcept { state_.reset(); }

 private:
  template <class U>
  friend Task<U> spawn(Runtime& runtime, boost::asio::awaitable<U> op);

  std::shared_ptr<detail::TaskState<T>> checked() const {
    if (!state_) throw std::logic_error("join on an empty task handle");
    return state_;
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `op` on its own strand of `runtime`'s executor. Nothing of `op`
// runs before spawn() returns: its first step is posted. (co_spawn alone
// dispatches it, which on a runtime worker runs it inline, inside whatever
// the spawner holds: a task whose first step takes the lock its spawner
// started it under would wait for itself forever.)
template <class T>
Task<T> spawn(Runtime& runtime, boost::asio::awaitable<T> op) {
  auto state = std::make_shared<detail::TaskState<T>>(boost::asio::make_strand(runtime.executor()));
  auto start = [state, body = detail::run_task_body<T>(state, std::move(op))]() mutable {
    // Runs on the strand: co_spawn's own dispatch goes on here.
    boost::asio::co_spawn(
        state->strand, std::move(body),
        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
          // Runs on the strand.
          state->done = true;
          {
            std::lock_guard lk(state->mu);
            if (e && state->abort_requested) e = std::make_exception_ptr(TaskAborted());
            state->error = e;
          }
          state->finished.set();
        }));
  };
  boost::asio::post(state->strand, std::move(start));
  Task<T> task;
  task.state_ = std::move(state);
  return task;
}

// Starts `op` on the shared runtime (building it on first use).
template <class T>
Task<T> spawn(boost::asio::awaitable<T> op) {
  return spawn(shared_runtime(), std::move(op));
}

}  // namespace korvane::rt
