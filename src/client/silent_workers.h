#pragma once

// SilentWorkers: what a worker client pool remembers of the workers that went
// silent, and the probes that find out when they answer again.
//
// A worker that is alive on TCP but answers nothing (frozen, swapping, behind
// a black hole, or a service whose calls hang on a live transport) costs every
// connect or call the whole wait bound before it fails, and each operation
// routes afresh on a snapshot of its own, so without memory every later
// operation would pay that bound again. So an address is remembered when a
// connect to it ran out of time, or when an operation found it silent (a call
// that ran out of its wait bound), and operations route around it at once.
//
// Per direction. A worker's reads and writes can fail apart: a worker whose
// block writes hang (a stuck disk, a full store) may still answer reads. A
// read silence (or a connect that timed out) is the whole worker's: connects
// to it fail at once with the remembered error, and reads and writes route
// around it. A write silence keeps only writes away; reads and connects go on.
//
// One authority: the probe. The memory of an address ends only when its probe
// hears the worker answer (each remembered direction its own question: a read
// for reads, a write for writes), or when a connect to it is refused outright
// (a worker that is gone, cheap to meet again). While the probe runs the
// memory stands, however long the worker stays silent. The memory's own
// answer, which an operation gets instead of waiting (a "recalled" error),
// never renews it or starts one: only a fresh silence does. A probe that ends
// in any way (an answer, an abort, an error of its own) lets go of the
// address, so a later silence starts a new probe; without a probe (after
// close(), or after a probe that failed) the memory ends with its time-to-live
// after the last fresh silence, the probe's findings included.
//
// The probe. After a wait it connects (patiently: one connect attempt to a
// frozen worker is kept open rather than made anew, so a worker frozen for
// minutes sees a handful of connects from each client and a thawed worker
// answers the pending attempt at once) and asks its questions on that
// connection, each within the direction's bound. An unanswered question keeps
// the connection for the next one; the wait doubles from probe_backoff_first
// up to probe_backoff_max. The first answer to the last remembered direction
// puts the probe's client in the address's next slot and ends the memory. A
// status that this process's gRPC stack may have made (question_unanswered)
// is no answer: the connection is dropped and the memory stands.
//
// Trust after a relapse. A worker remembered again soon after it was
// forgotten waits longer before its probe first asks it: the first wait is
// probe_backoff_first x 4 per repeat (at most kMaxTrustWait), and each quiet
// silence_ttl since its last end takes one repeat back. A worker whose
// questions are answered while its real calls still hang so costs fewer and
// fewer operations.
//
// An operation with nowhere else to go. When every worker an operation could
// use is remembered silent, it does not fail from memory at once: hear_now
// asks the probe to skip its wait and waits, within the direction's bound,
// for the memory to end (the probe's pending connect or question answering
// counts as much as a new one), and fails with the remembered error if it
// does not.
//
// Events (DEBUG, target korvane_sdk::client::worker): "worker is silent;
// connects wait no more for it" (addr, error) when an address is first
// remembered; "silent worker answered again" (addr) when its memory ends by
// an answer.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/worker.h"
#include "error.h"
#include "rt/event.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {

// Which calls of a worker a silence is about (see "Per direction" above).
enum class WorkerDirection { kRead, kWrite };

struct WorkerPoolOptions {
  // Asks a connected worker whether it answers one direction's calls.
  using Ask = std::function<boost::asio::awaitable<Result<void>>(const WorkerClient&)>;
  using Connector = std::function<boost::asio::awaitable<Result<WorkerClient>>(std::string addr)>;

  // How long a silent worker is remembered after the last fresh silence
  // when no probe asks it, and the quiet time that takes back one repeat.
  std::chrono::nanoseconds silence_ttl = std::chrono::seconds(60);
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  // The wait before a silent worker's first question (longer after a
  // relapse), doubled after each question that meets silence, up to
  // probe_backoff_max.
  std::chrono::nanoseconds probe_backoff_first = std::chrono::milliseconds(500);
  std::chrono::nanoseconds probe_backoff_max = std::chrono::seconds(8);
  // The read question.
  Ask ask = [](const WorkerClient& worker) { return worker.ask_alive(); };
  // The waits between probes (cancellable). A seam for tests, which watch
  // the waits instead of sitting them out.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep =
      [](std::chrono::nanoseconds wait) { return rt::sleep(wait); };
  // The write question.
  Ask ask_writes = [](const WorkerClient& worker) { return worker.ask_takes_writes(); };
  // The probes' connect; empty: the pool's own connector. The pool's
  // default is a patient connect (WorkerClient::connect_patiently).
  Connector probe_connector;
  // How long hear_now waits for each direction; zero: the bounds of the
  // pool's configuration (WorkerWaitBounds).
  std::chrono::nanoseconds hear_read_bound{0};
  std::chrono::nanoseconds hear_write_bound{0};
};

// Where a probe's client goes when its worker answered: the pool's slots.
// Told while no operation can be told otherwise (the memory's lock is
// held), so it must not call back into the memory.
class HeardSink {
 public:
  virtual void heard(const std::string& addr, WorkerClient client) = 0;

 protected:
  ~HeardSink() = default;
};

class SilentWorkers : public std::enable_shared_from_this<SilentWorkers> {
 public:
  using Options = WorkerPoolOptions;
  // Held weakly: a probe never keeps the pool alive.
  using Heard = std::weak_ptr<HeardSink>;

  // The longest first wait of a probe after relapses.
  static constexpr std::chrono::seconds kMaxTrustWait{64};
  // How long close() waits for all probes to end.
  static constexpr std::chrono::seconds kStopBound{5};

  SilentWorkers(Options::Connector connector, Options options);

  // A fresh silence of `direction` met `error` (worker_silent): remembered,
  // renewed, and a probe started unless one runs or the memory is closed.
  // A recalled error (the memory's own answer) changes nothing. `heard` is
  // given to a probe this call starts.
  void remember(std::string_view addr, const SdkError& error, WorkerDirection direction,
                Heard heard);
  // A connect to `addr` was refused outright: the memory ends.
  void forget(std::string_view addr);

  // The remembered error while `addr` counts as silent for `direction`.
  std::optional<SdkError> silence_of(std::string_view addr, WorkerDirection direction) const;
  // The addresses silent for `direction`; one atomic load while there are
  // none.
  std::vector<std::string> silent_addresses(WorkerDirection direction) const;
  // Whether `addr` is silent for `direction`; one atomic load while nothing
  // is remembered.
  bool silent(std::string_view addr, WorkerDirection direction) const;

  // For an operation that has no other worker: success once `addr` is no
  // longer silent for `direction` (at once when it is not), else, after
  // `bound`, the remembered error; without a probe, that error at once. The
  // probe asks without finishing its wait.
  boost::asio::awaitable<Result<void>> hear_now(std::string addr, WorkerDirection direction,
                                                std::chrono::nanoseconds bound);

  // Ends every probe and waits for their end (at most kStopBound for all);
  // every caller returns only when they have ended or the bound passed.
  boost::asio::awaitable<void> close();
  // As close() without waiting: no probe starts a connect or a question
  // after it returns.
  void stop_probes();
  std::size_t probe_count() const;
  // Whether any address is remembered (one atomic load).
  bool any() const { return remembered_.load(std::memory_order_relaxed) != 0; }

  const Options& options() const { return options_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Silence {
    // The answer an operation gets instead of waiting on the worker, per
    // direction; absent: that direction is not remembered. A read silence is
    // the whole worker's, so writes get it too when they have none of their
    // own.
    std::optional<SdkError> reads;
    std::optional<SdkError> writes;
    // The last fresh silence plus the time-to-live; it ends the memory only
    // while no probe keeps it.
    Clock::time_point until;
    // The probe that keeps the memory (its number; 0: none).
    std::uint64_t prober = 0;
    // Relapses of this worker, for the probe's first wait.
    int repeats = 0;
    // Set, then replaced, whenever a direction ends: hear_now looks again.
    std::shared_ptr<rt::Event> changed = std::make_shared<rt::Event>();
    // The probe's current wait, which hear_now cuts short; `hurried`: an
    // operation asked while the probe was busy, so its next wait is skipped.
    std::shared_ptr<rt::Event> nudge;
    bool hurried = false;

    const std::optional<SdkError>& answer_for(WorkerDirection direction) const {
      return direction == WorkerDirection::kWrite && writes ? writes : reads;
    }
  };

  // What is kept of an address after its memory ended: how often it relapsed,
  // and when it was last heard from.
  struct History {
    int repeats = 0;
    Clock::time_point last_end;
  };

  class Probe;

  // The live silence of `addr`, letting go of one whose time is up and
  // that no probe keeps (mu_ held).
  Silence* live(const std::string& addr, Clock::time_point now) const;
  void erase(std::unordered_map<std::string, Silence>::iterator it, Clock::time_point now) const;
  // The first wait of a probe for a silence that starts now.
  std::chrono::nanoseconds first_wait(const std::string& addr, Clock::time_point now);
  void start_probe(const std::string& addr, Silence& silence, Heard heard);

  // For the probe: the direction to ask next, nullopt when it should end.
  std::optional<WorkerDirection> next_question(const std::string& addr, std::uint64_t prober);
  // The probe heard `direction` answered: whether a direction is left to ask.
  bool answered(const std::string& addr, std::uint64_t prober, WorkerDirection direction,
                WorkerClient& client, HeardSink* sink);
  void ended_by_refusal(const std::string& addr, std::uint64_t prober);
  // The probe found the worker silent: a fresh silence too, for the
  // time-to-live that counts once no probe asks.
  void renew(const std::string& addr, std::uint64_t prober);
  // The probe's wait: `wait`, cut short by an operation that needs the
  // worker now.
  boost::asio::awaitable<void> nap(const std::string& addr, std::uint64_t prober,
                                   std::chrono::nanoseconds wait);
  void leave(const std::string& addr, std::uint64_t prober);

  const Options::Connector connector_;
  const Options options_;

  mutable std::mutex mu_;
  // Mutable: a memory whose time is up is let go by whoever looks at it.
  mutable std::unordered_map<std::string, Silence> by_addr_;
  mutable std::unordered_map<std::string, History> history_;
  std::unordered_map<std::uint64_t, rt::Task<void>> probes_;
  std::uint64_t last_prober_ = 0;
  bool closed_ = false;
  // Set once closed with no probe left.
  std::shared_ptr<rt::Event> all_ended_ = std::make_shared<rt::Event>();
  // by_addr_.size(), readable without the lock.
  mutable std::atomic<std::size_t> remembered_{0};
};

}  // namespace korvane
