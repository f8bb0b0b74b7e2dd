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
// One authority: the probe, and the worker's own answers. A read silence
// ends when the worker answers the read question (its probe's, or one an
// operation asked: hear_now), or when a connect to it is refused outright (a
// worker that is gone, cheap to meet again). A write silence ends only on
// evidence from real writes: once the worker answers the write question, or,
// asked by its probe, stays mute on it while it answers the read question (a
// worker may wait for a command instead of refusing a stream without one, so
// that no memory lasts forever while the worker answers), its writes are let
// back in as a trial, one new stream at a time while the others still go
// around it (take_trial); the memory ends when a real flush on the worker is
// acknowledged (writes_acknowledged). A trial that fails is a relapse: the
// memory stands again, and the next trial waits four times as long. The first
// trial waits trial_wait after the silence: a worker whose store hangs
// refuses the question at once, and each trial costs a real write.
//
// While the probe runs the memory stands, however long the worker stays
// silent. The memory's own answer, which an operation gets instead of waiting
// on the worker (a "recalled" error), never renews it or starts one: only a
// fresh silence does. A probe that ends in any way (an answer, an abort, an
// error of its own) lets go of the address, so a later silence, or an
// operation that asks now, starts a new probe; without a probe (after close(),
// or once no operation has asked about the worker for kUnneededTtls
// time-to-lives) the memory ends with its time-to-live after the last fresh
// silence, the probe's findings included. What is kept of ended memories (for
// the trust below) is bounded.
//
// The probe. It connects at once (patiently: a knock of its own waits for a
// frozen worker on one TCP connection that a close() cuts, and a thawed
// worker answers it at once: WorkerClient::connect_patiently), then asks its
// questions on that connection after a wait, each within the direction's
// bound. An unanswered question keeps the connection for the next one; a
// lost connection is made again. The wait doubles from probe_backoff_first up
// to probe_backoff_max; a write question waits for the trial's turn too.
// When the last remembered direction ends by an answer, the probe's client
// goes to the slot the address's next acquire takes. A status this side made
// (a deadline, its own cancel) or a lost connection is no answer
// (WorkerClient's questions).
//
// Trust after a relapse. A worker remembered again soon after it was
// forgotten waits longer before its probe first asks it: the first wait is
// probe_backoff_first x 4 per repeat (at most kMaxTrustWait), and each quiet
// silence_ttl since its last end takes one repeat back. A failed trial counts
// as a repeat.
//
// An operation with nowhere else to go. When every worker an operation could
// use is remembered silent, it does not fail from memory at once: hear_now
// asks now, within the direction's bound, on the probe's connection (a
// question already under way counts only if another operation asked it at
// most fresh_attempt before: the probe's, or an older one, may be stuck
// where a new one would be answered). With
// no connection yet, the probe's pending connect is what the worker answers
// first (another connect would only queue behind it): the operation waits
// at most fresh_attempt for it, as long as a live worker takes to answer,
// then fails with the remembered error. So only the operation that found the
// worker silent waits its whole bound. A write memory whose trial is open
// lets the operation in.
//
// Events (DEBUG, target korvane_sdk::client::worker): "worker is silent;
// connects wait no more for it" (addr, error) when an address is first
// remembered; "silent worker answered again" (addr) when its memory ends by
// an answer or an acknowledged write.

#include <array>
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
  Connector probe_connector = {};
  // How long hear_now waits for each direction; zero: the bounds of the
  // pool's configuration (WorkerWaitBounds).
  std::chrono::nanoseconds hear_read_bound{0};
  std::chrono::nanoseconds hear_write_bound{0};
  // How young a connect or question under way must be for an operation that
  // asks now to wait for it rather than ask anew (or, for a connect, fail
  // from memory): about as long as a live worker takes to answer one.
  std::chrono::nanoseconds fresh_attempt = std::chrono::seconds(1);
  // The wait from a write silence to its first trial; zero: the pool's
  // default, silence_ttl or ten write bounds, whichever is longer.
  std::chrono::nanoseconds trial_wait{0};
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

class SilentWorkers;

// One new write stream let in to a worker remembered silent for writes
// (SilentWorkers::take_trial). Its verdict: the worker's writes are heard
// again once a flush on it is acknowledged (writes_acknowledged); failed()
// when the stream failed. Dropped without a verdict, it lets the next stream
// try.
class WriteTrial {
 public:
  WriteTrial(std::weak_ptr<SilentWorkers> memory, std::string addr, std::uint64_t silence,
             std::uint64_t id)
      : memory_(std::move(memory)), addr_(std::move(addr)), silence_(silence), id_(id) {}
  WriteTrial(WriteTrial&& other) noexcept
      : memory_(std::move(other.memory_)),
        addr_(std::move(other.addr_)),
        silence_(other.silence_),
        id_(std::exchange(other.id_, 0)) {}
  // Lets go of the trial held before (as the destructor does), then takes over.
  WriteTrial& operator=(WriteTrial&& other) noexcept;
  WriteTrial(const WriteTrial&) = delete;
  WriteTrial& operator=(const WriteTrial&) = delete;
  ~WriteTrial();

  const std::string& address() const { return addr_; }
  // The stream failed, whatever the error: the worker stays silent for
  // writes, and its next trial waits longer.
  void failed();

 private:
  std::weak_ptr<SilentWorkers> memory_;
  std::string addr_;
  std::uint64_t silence_ = 0;
  std::uint64_t id_ = 0;  // 0: no longer held (moved, or its verdict given)
};

class SilentWorkers : public std::enable_shared_from_this<SilentWorkers> {
 public:
  using Options = WorkerPoolOptions;
  // Held weakly: a probe never keeps the pool alive.
  using Sink = std::weak_ptr<HeardSink>;

  // The longest first wait of a probe after relapses.
  static constexpr std::chrono::seconds kMaxTrustWait{64};
  // The longest wait for a trial after failed ones.
  static constexpr std::chrono::hours kMaxTrialWait{1};
  // How long close() waits for all probes to end.
  static constexpr std::chrono::seconds kStopBound{5};
  // After this many time-to-lives without an operation asking about it, a
  // worker is no longer probed.
  static constexpr int kUnneededTtls = 3;

  SilentWorkers(Options::Connector connector, Options options);

  // A fresh silence of `direction` met `error` (worker_silent): remembered,
  // renewed, and a probe started unless one runs or the memory is closed.
  // A write silence while a trial is open fails the trial. A recalled error
  // (the memory's own answer) changes nothing. `sink` takes the probe's
  // client when the worker answers.
  void remember(std::string_view addr, const SdkError& error, WorkerDirection direction, Sink sink);
  // A connect to `addr` was refused outright: the memory ends.
  void forget(std::string_view addr);

  // The remembered error while `addr` counts as silent for `direction`.
  std::optional<SdkError> silence_of(std::string_view addr, WorkerDirection direction) const;
  // Whether `addr` is silent for `direction`; one atomic load while nothing
  // is remembered.
  bool silent(std::string_view addr, WorkerDirection direction) const;

  // For an operation that has no other worker: success once `addr` is no
  // longer silent for `direction`, or its write trial is open (at once when
  // it is so already), else the remembered error, at the latest after
  // `bound` (see "An operation with nowhere else to go" above). Starts a
  // probe when none runs and the memory is open.
  boost::asio::awaitable<Result<void>> hear_now(std::string addr, WorkerDirection direction,
                                                std::chrono::nanoseconds bound, Sink sink);

  // Whether some worker's write trial waits for a stream (one atomic load).
  bool trial_waiting() const { return open_trials_.load(std::memory_order_relaxed) != 0; }
  // Lets one new write stream in to `addr` when its write trial is open and
  // no other stream holds it.
  std::optional<WriteTrial> take_trial(std::string_view addr);
  // A flush on `addr` was acknowledged: its write silence ends (one atomic
  // load while nothing is remembered).
  void writes_acknowledged(std::string_view addr);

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
  friend class WriteTrial;
  using Clock = std::chrono::steady_clock;

  // What a question's call came to.
  enum class Outcome { kAnswer, kSilence, kLost };

  struct Silence {
    // This memory's number: what was asked for an earlier one is ignored.
    std::uint64_t id = 0;
    // The answer an operation gets instead of waiting on the worker, per
    // direction; absent: that direction is not remembered. A read silence is
    // the whole worker's, so writes get it too when they have none of their
    // own.
    std::optional<SdkError> reads;
    std::optional<SdkError> writes;
    // Writes: when the next trial may open (the silence, or the last failed
    // trial, plus the trial wait), whether it is open, the stream holding it
    // (0: none), and the trials failed so far.
    Clock::time_point trial_from;
    bool trial_open = false;
    std::uint64_t trial = 0;
    int failed_trials = 0;
    // The last fresh silence plus the time-to-live; it ends the memory only
    // while no probe keeps it.
    Clock::time_point until;
    // When an operation last asked about the worker.
    Clock::time_point needed_at;
    // The probe that keeps the memory (its number; 0: none), and where its
    // client goes.
    std::uint64_t prober = 0;
    Sink sink;
    // Relapses of this worker, for the probe's first wait.
    int repeats = 0;
    // Set, then replaced, whenever a direction ends or the probe's
    // connection changes: hear_now looks again.
    std::shared_ptr<rt::Event> changed = std::make_shared<rt::Event>();
    // The probe's current wait, which hear_now cuts short; `hurried`: an
    // operation asked while the probe was busy, so its next wait is skipped.
    std::shared_ptr<rt::Event> nudge;
    bool hurried = false;
    // The probe's connection once made.
    std::optional<WorkerClient> held;
    // Per direction: the question under way (nullopt: none).
    struct Asked {
      rt::Clock::time_point began;
      bool for_operation;  // asked now by an operation, not by the probe
    };
    std::array<std::optional<Asked>, 2> asked_since;

    const std::optional<SdkError>& answer_for(WorkerDirection direction) const {
      return direction == WorkerDirection::kWrite && writes ? writes : reads;
    }
    // The question that decides for `direction`: a read silence is the whole
    // worker's, so it is asked first.
    WorkerDirection question_for(WorkerDirection direction) const {
      return reads ? WorkerDirection::kRead : direction;
    }
  };

  // What is kept of an address after its memory ended: how often it relapsed,
  // and when it was last heard from.
  struct History {
    int repeats = 0;
    Clock::time_point last_end;
  };

  // The probe's next step.
  struct Question {
    WorkerDirection direction;
    std::chrono::nanoseconds wait;  // before asking, at least
  };

  class Probe;

  // The live silence of `addr`, letting go of one whose time is up and
  // that no probe keeps (mu_ held).
  Silence* live(const std::string& addr, Clock::time_point now) const;
  // The silence that probe `prober` keeps, unless the probe should end:
  // closed, remembered anew, or no longer needed (mu_ held).
  Silence* live_for(const std::string& addr, std::uint64_t prober);
  void erase(std::unordered_map<std::string, Silence>::iterator it, Clock::time_point now) const;
  void prune_history(Clock::time_point now) const;
  // Tells whoever waits on the memory to look again (mu_ held).
  static void changed(Silence& silence);
  // Whether the silence's trial waits for a stream, and the count of such
  // after a change from `before` (mu_ held).
  static bool trial_counts(const Silence& silence);
  void recount_trial(bool before, const Silence& silence) const;
  // The relapses of a worker remembered anew now, from what was kept of it.
  int repeats_of(const std::string& addr, Clock::time_point now);
  // The wait before a probe's first question after `repeats` relapses.
  std::chrono::nanoseconds trust_wait(int repeats) const;
  // The wait before a write trial after `failed_trials` failed ones.
  std::chrono::nanoseconds trial_wait(int failed_trials) const;
  void start_probe(const std::string& addr, Silence& silence);
  // The write trial failed, or a write silence came while it was open.
  void trial_failed(Silence& silence, Clock::time_point now);

  // For the probe: whether it must connect now, nullopt when it should end.
  std::optional<bool> needs_connect(const std::string& addr, std::uint64_t prober);
  void connected(const std::string& addr, std::uint64_t prober, WorkerClient client);
  // The question to ask next and the least wait before it, nullopt when the
  // probe should end.
  std::optional<Question> next_question(const std::string& addr, std::uint64_t prober);
  // Marks `direction`'s question under way since `began`: the connection to
  // ask on and the memory's number.
  std::optional<std::pair<WorkerClient, std::uint64_t>> begin_question(const std::string& addr,
                                                                       std::uint64_t prober,
                                                                       WorkerDirection direction,
                                                                       rt::Clock::time_point began);
  void ended_by_refusal(const std::string& addr, std::uint64_t prober);
  // The probe's connect met silence: a fresh silence too, for the
  // time-to-live that counts once no probe asks.
  void renew(const std::string& addr, std::uint64_t prober);
  // Asks `direction`'s question on `client` (marked under way since
  // `began`) and acts on what came of it for memory `silence`. With
  // `read_stands_in` (the probe's, whose trials are spaced), a write
  // question that meets silence is followed by the read question.
  boost::asio::awaitable<Outcome> question(std::string addr, std::uint64_t silence,
                                           WorkerDirection direction, WorkerClient client,
                                           rt::Clock::time_point began, bool read_stands_in);
  void unmark(const std::string& addr, std::uint64_t silence, WorkerDirection direction,
              rt::Clock::time_point began);
  // Answered: the direction ends (reads), or its trial opens (writes);
  // silent: the memory is renewed; lost: the connection is let go of.
  void settle(const std::string& addr, std::uint64_t silence, WorkerDirection direction,
              Outcome outcome, const WorkerClient& client);
  // The probe's wait: `wait`, cut short by an operation that needs the
  // worker now.
  boost::asio::awaitable<void> nap(const std::string& addr, std::uint64_t prober,
                                   std::chrono::nanoseconds wait);
  void leave(const std::string& addr, std::uint64_t prober);
  // WriteTrial's end.
  void release_trial(const std::string& addr, std::uint64_t silence, std::uint64_t id, bool failed);

  const Options::Connector connector_;
  const Options options_;

  mutable std::mutex mu_;
  // Mutable: a memory whose time is up is let go by whoever looks at it.
  mutable std::unordered_map<std::string, Silence> by_addr_;
  mutable std::unordered_map<std::string, History> history_;
  std::unordered_map<std::uint64_t, rt::Task<void>> probes_;
  std::uint64_t last_prober_ = 0;
  std::uint64_t last_silence_ = 0;
  std::uint64_t last_trial_ = 0;
  bool closed_ = false;
  // Set once closed with no probe left.
  std::shared_ptr<rt::Event> all_ended_ = std::make_shared<rt::Event>();
  // by_addr_.size(), readable without the lock.
  mutable std::atomic<std::size_t> remembered_{0};
  // Memories whose trial is open and not held.
  mutable std::atomic<std::size_t> open_trials_{0};
};

}  // namespace korvane
