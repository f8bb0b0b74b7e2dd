#pragma once
// SingleFlight: callers of one key share one run of the work, and every one
// of them gets its result.
//
// The first caller of a key leads: it runs the work itself, in its own
// coroutine (nothing is spawned), and publishes the result. Callers that
// arrive while the run is in flight follow: they wait for the published
// result and get a copy of it. Once published, the key is free again and the
// next caller leads a new run. Different keys never wait for each other.
//
//   rt::SingleFlight<Result<Address>, std::string> lookups;
//   auto work = [&] { return poll(name); };
//   auto abandoned = [] { return Result<Address>(SdkError::internal("poll cancelled")); };
//   Result<Address> a = co_await lookups.run(name, work, abandoned);
//
// (Name the lambdas before the co_await: g++ 12 destroys the captures of a
// lambda written inside a co_await expression twice; rt/asio_bridge.h,
// trap 5.)
//
// Or, where the two roles log or act differently, join() and act on the role:
//
//   auto flight = lookups.join(name, abandoned);
//   if (!flight.leads()) co_return co_await flight.result();
//   Result<Address> a = co_await poll();
//   flight.publish(a);
//
// Leader dropped: a leader's Flight that goes without having published (its
// caller was cancelled, or the work threw) publishes `abandoned()` to the
// followers in its destructor and frees the key, so no follower waits forever
// and the next caller leads a new run. `abandoned` runs in the leader's frame
// (it may log in the leader's span) and must not throw.
//
// Cancellation: a follower's wait is cancellable (it throws
// boost::system::system_error, operation_aborted) and leaves the run and the
// other followers alone. The wait is bounded by the leader's work.
//
// Lifetime: flights share the key table with the SingleFlight, so dropping
// the SingleFlight while a run is in flight is safe; that run still
// completes for its followers. Nothing here blocks: the table's mutex is held
// only to look up, insert or erase a key, never across a wait.
//
// T is copied once per follower; Key needs operator<.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "rt/event.h"

namespace korvane::rt {

template <class T, class Key = std::monostate>
class SingleFlight {
  // One run: its result, once published, and the event that announces it.
  struct Run {
    std::mutex mu;
    std::optional<T> result;
    Event published;
  };
  struct Table {
    std::mutex mu;
    std::map<Key, std::shared_ptr<Run>> runs;
  };

 public:
  // One caller's part in a run.
  class Flight {
   public:
    Flight(Flight&&) noexcept = default;
    Flight& operator=(Flight&&) = delete;
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight() {
      if (!leads_ || !run_ || published()) return;
      publish(abandoned_());
    }

    // True for the caller that runs the work.
    bool leads() const { return leads_; }

    // Leader: hands `result` to every follower and frees the key. Only the
    // first publication of a run counts.
    void publish(T result) {
      {
        std::lock_guard lk(run_->mu);
        if (run_->result) return;
        run_->result.emplace(std::move(result));
      }
      run_->published.set();
      std::lock_guard lk(table_->mu);
      auto it = table_->runs.find(key_);
      if (it != table_->runs.end() && it->second == run_) table_->runs.erase(it);
    }

    // Waits for the run's result and returns a copy. Cancellable; a leader
    // calling it before publishing would wait for itself.
    boost::asio::awaitable<T> result() const { return wait_for(run_); }

   private:
    friend class SingleFlight;
    Flight(std::shared_ptr<Table> table, std::shared_ptr<Run> run, Key key, bool leads,
           std::function<T()> abandoned)
        : table_(std::move(table)),
          run_(std::move(run)),
          key_(std::move(key)),
          leads_(leads),
          abandoned_(std::move(abandoned)) {}

    bool published() const {
      std::lock_guard lk(run_->mu);
      return run_->result.has_value();
    }

    static boost::asio::awaitable<T> wait_for(std::shared_ptr<Run> run) {
      co_await run->published.wait();
      std::optional<T> copy;
      {
        std::lock_guard lk(run->mu);
        copy = run->result;
      }
      co_return std::move(*copy);
    }

    std::shared_ptr<Table> table_;
    std::shared_ptr<Run> run_;
    Key key_;
    bool leads_;
    std::function<T()> abandoned_;
  };

  SingleFlight() : table_(std::make_shared<Table>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Leads a new run of `key`, or follows the one in flight. Never waits.
  // `abandoned` (required) is what followers get should this caller lead and
  // go without publishing.
  Flight join(Key key, std::function<T()> abandoned) {
    if (!abandoned) throw std::invalid_argument("SingleFlight::join needs an abandoned result");
    std::shared_ptr<Run> run;
    bool leads = false;
    {
      std::lock_guard lk(table_->mu);
      std::shared_ptr<Run>& slot = table_->runs[key];
      if (!slot) {
        slot = std::make_shared<Run>();
        leads = true;
      }
      run = slot;
    }
    return Flight(table_, std::move(run), std::move(key), leads, std::move(abandoned));
  }

  // join(), then: a leader awaits `work()` (a callable returning
  // awaitable<T>) and publishes its result; a follower awaits the result.
  template <class Work>
  boost::asio::awaitable<T> run(Key key, Work work, std::function<T()> abandoned) {
    Flight flight = join(std::move(key), std::move(abandoned));
    if (!flight.leads()) co_return co_await flight.result();
    T result = co_await work();
    flight.publish(result);
    co_return result;
  }

  // Whether a run of `key` is in flight now (a snapshot, for tests and logs).
  bool in_flight(const Key& key = Key{}) const {
    std::lock_guard lk(table_->mu);
    return table_->runs.count(key) != 0;
  }

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace korvane::rt
