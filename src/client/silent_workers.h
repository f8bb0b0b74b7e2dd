#pragma once

// SilentWorkers: what a worker client pool remembers of the workers found
// silent (alive on TCP, answering nothing), and the probes that find out when
// they answer again. Why the rules are these: docs/architecture.md, "Worker
// access".
//
// What is remembered. An address whose connect met silence (its bound ran
// out, the kernel's own time-out when no SYN was answered, or an
// "unreachable" that came only after seconds, such as a host on the
// client's segment that answered no ARP request: rpc/detail/
// connect_verdict.h), or that an operation found silent (a call that
// waited out its bound), per direction. A read silence
// (a connect's too) is the whole worker's: connects to it fail at once with
// the remembered error, reads and writes go around it. A write silence keeps
// only new write streams away.
//
// When a memory ends.
// - Reads: when the worker answers the read question (its probe's, or one an
//   operation asks now: hear_now).
// - Writes: when a flush on the worker is acknowledged (writes_acknowledged).
//   An answered write question only opens a trial (below).
// - The whole memory: when a connect to the worker is refused, by the
//   worker or by the network at once (forget: the worker's process is gone,
//   so its failed trials and the relapses they added go too, and the end is
//   no relapse for the next memory), or by its time-to-live, silence_ttl
//   after the last fresh silence, which counts only while nothing keeps the
//   memory. A connect that failed on this side (no descriptor, no local
//   port: says_nothing_of_worker) neither starts nor ends a memory. What keeps it:
//   a running probe; a write trial that a stream holds; a write trial open for
//   a stream, as long as an operation asked about the worker within
//   kUnneededTtls time-to-lives.
// A probe runs from the first silence until the worker has answered, the
// connect was refused, close(), or nobody has asked about the worker for
// kUnneededTtls time-to-lives; a connect of its own that failed on this side
// is tried again after the probe's wait. The memory's own answer (a "recalled" error)
// never renews a memory or starts one.
//
// Write trials. Once the write question is answered (or, asked by the probe,
// the worker is mute on it while it answers the read question), and no sooner
// than trial_wait after the write silence, the worker's writes are let back
// in one new stream at a time (take_trial), while it is not silent for reads.
// A trial's verdict: an acknowledged flush ends the write silence; the
// worker's refusal of the stream, or a failed write or flush, fails it
// (WriteTrial::failed): the memory stands again and the next trial waits four
// times as long. Failed trials are counted until a flush is acknowledged, past
// the memory's end. A trial dropped without a verdict lets the next stream
// try.
//
// The probe connects at once, patiently (WorkerClient::connect_patiently: a
// knock that a thawed worker answers at once), then asks each remembered
// direction its question after a wait that doubles from probe_backoff_first
// to probe_backoff_max (longer after relapses: trust_wait), the write
// question after the trial's turn too, which no operation hurries. Only what
// the worker said is an answer; a status this side made or a lost connection
// is not. A heard read question hands the probe's client to the pool
// (HeardSink).
//
// What operations get. silent() and silence_of(): whether to route around the
// worker, and the remembered error. An operation with nowhere else to go asks
// now (hear_now): on the probe's connection, within the direction's bound;
// with no connection yet, it waits for the probe's pending connect, at most
// fresh_attempt until the worker answered the knock, then up to its own bound
// for the rest of that connect. A transport answers its knock at once even
// while the worker's login or calls hang, so once a connect after an
// answered knock has met silence (misled), until a connect succeeds, only a
// knock that waited at least fresh_attempt for its answer counts. A write
// trial open lets it in.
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
#include <vector>

#include "client/worker.h"
#include "client/write_trial.h"
#include "error.h"
#include "rt/event.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {

// Which calls of a worker a silence is about.
enum class WorkerDirection { kRead, kWrite };

struct WorkerPoolOptions {
  // Asks a connected worker whether it answers one direction's calls.
  using Ask = std::function<boost::asio::awaitable<Result<void>>(const WorkerClient&)>;
  using Connector = std::function<boost::asio::awaitable<Result<WorkerClient>>(std::string addr)>;
  // A probe's connect: `answered` is called once the worker's transport has
  // answered (its knock), with how long the knock waited for it, before
  // the rest of the connect.
  using ProbeConnector = std::function<boost::asio::awaitable<Result<WorkerClient>>(
      std::string addr, std::function<void(std::chrono::nanoseconds waited)> answered)>;

  // How long a silent worker is remembered after the last fresh silence
  // once nothing keeps the memory, and the quiet time that takes back one
  // repeat.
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
  // The probes' connect; empty: the pool's own connector (which tells no
  // knock). The pool's default is a patient connect
  // (WorkerClient::connect_patiently).
  ProbeConnector probe_connector = {};
  // How long hear_now waits for each direction; zero: the bounds of the
  // pool's configuration (WorkerWaitBounds).
  std::chrono::nanoseconds hear_read_bound{0};
  std::chrono::nanoseconds hear_write_bound{0};
  // How young a connect or question under way must be for an operation that
  // asks now to wait for it rather than ask anew (or, for a connect whose
  // knock the worker has not answered, fail from memory): about as long as a
  // live worker takes to answer one.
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
  // worker is no longer probed, nor its open trial kept.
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
  // `bound` (see "What operations get" above). Starts a probe when none runs
  // and the memory is open.
  boost::asio::awaitable<Result<void>> hear_now(std::string addr, WorkerDirection direction,
                                                std::chrono::nanoseconds bound, Sink sink);

  // Whether some worker's write trial waits for a stream (one atomic load).
  bool trial_waiting() const { return open_trials_.load(std::memory_order_relaxed) != 0; }
  // The addresses whose write trial waits for a stream, under one lock
  // (none, at one atomic load, while no trial waits).
  std::vector<std::string> waiting_trials() const;
  // Lets one new write stream in to `addr` when its write trial waits.
  std::optional<WriteTrial> take_trial(std::string_view addr);
  // When `addr`'s next write trial may open, no sooner (past once it is
  // open); nullopt while `addr` is not silent for writes. For tests and
  // introspection: it does not count as asking about the worker.
  std::optional<std::chrono::steady_clock::time_point> trial_turn(std::string_view addr) const;
  // A flush on `addr` was acknowledged: its write silence ends, and its
  // failed trials are forgotten (one atomic load while nothing is
  // remembered).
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
  class Probe;
  using Clock = std::chrono::steady_clock;

  // What a question's call came to.
  enum class Outcome { kAnswer, kSilence, kLost };

  struct Silence {
    // This memory's number: what was asked for an earlier one is ignored.
    std::uint64_t id = 0;
    // The answer an operation gets instead of waiting on the worker, per
    // direction; absent: that direction is not remembered. A read silence
    // answers for writes too when they have none of their own.
    std::optional<SdkError> reads;
    std::optional<SdkError> writes;
    // Writes: when the next trial may open, whether it is open, the stream
    // holding it (0: none), the trials failed since the last acknowledged
    // flush, and whether it counts in open_trials_.
    Clock::time_point trial_from;
    bool trial_open = false;
    std::uint64_t trial = 0;
    int failed_trials = 0;
    bool trial_counted = false;
    // The last fresh silence plus the time-to-live, and when an operation
    // last asked about the worker.
    Clock::time_point until;
    Clock::time_point needed_at;
    // The probe that keeps the memory (its number; 0: none), where its client
    // goes, and the relapses of this worker (for the probe's first wait).
    std::uint64_t prober = 0;
    Sink sink;
    int repeats = 0;
    // Set, then replaced, whenever a direction ends or the probe's connect
    // moves on: hear_now looks again.
    std::shared_ptr<rt::Event> changed = std::make_shared<rt::Event>();
    // The probe's current wait, which hear_now cuts short; `hurried`: an
    // operation asked while the probe was busy, so its next wait is skipped.
    std::shared_ptr<rt::Event> nudge;
    bool hurried = false;
    // The probe's pending connect: its knock answered at all, and answered
    // as evidence that the worker runs (`knocked`: no connect since the last
    // that succeeded has met silence after an answered knock, `misled`, or
    // the knock had to wait for its answer); and its connection once made.
    bool knock_answered = false;
    bool knocked = false;
    bool misled = false;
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

  // What is kept of an address after its memory ended: how often it
  // relapsed, its failed trials, when it was last heard from, and whether
  // a refused connect ended it (the process was gone: a memory of the next
  // one is no relapse).
  struct History {
    int repeats = 0;
    int failed_trials = 0;
    Clock::time_point last_end;
    bool refused = false;
  };

  // --- the memory (mu_ held) ---

  // The live silence of `addr`, letting go of one whose time is up.
  Silence* live(const std::string& addr, Clock::time_point now) const;
  // Whether nothing keeps the silence any more and its time is up.
  bool expired(const Silence& silence, Clock::time_point now) const;
  // Whether an operation asked about the worker within kUnneededTtls
  // time-to-lives.
  bool needed(const Silence& silence, Clock::time_point now) const;
  // The silence that probe `prober` keeps, unless the probe should end:
  // closed, remembered anew, or no longer needed.
  Silence* live_for(const std::string& addr, std::uint64_t prober);
  void erase(std::unordered_map<std::string, Silence>::iterator it, Clock::time_point now,
             bool refused = false) const;
  // A connect was refused outright: the memory ends, and its failed trials
  // and the relapses they added with it.
  void refused(std::unordered_map<std::string, Silence>::iterator it, Clock::time_point now);
  // Changes to history_ go through these, which keep failures_kept_.
  void keep_history(const std::string& addr, History history) const;
  void drop_history(std::unordered_map<std::string, History>::iterator it) const;
  void prune_history(Clock::time_point now) const;
  // What was kept of an address remembered anew: its relapses (one more when
  // it ended less than a time-to-live ago, unless by a refusal) and its
  // failed trials.
  void resume(const std::string& addr, Clock::time_point now, Silence& silence);
  // Tells whoever waits on the memory to look again.
  static void changed(Silence& silence);
  // Whether the silence's trial waits for a stream, and open_trials_
  // brought up to date with it.
  static bool trial_waits(const Silence& silence);
  void count_trial(Silence& silence) const;
  // The wait before a probe's first question after `repeats` relapses.
  std::chrono::nanoseconds trust_wait(int repeats) const;
  // The wait before a write trial after `failed_trials` failed ones.
  std::chrono::nanoseconds trial_wait(int failed_trials) const;
  void start_probe(const std::string& addr, Silence& silence);
  // The write trial failed, or a write silence came while it was open.
  void trial_failed(Silence& silence, Clock::time_point now);

  // --- questions, the probe's and hear_now's ---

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
  // Memories whose trial waits for a stream (trial_counted).
  mutable std::atomic<std::size_t> open_trials_{0};
  // Ended memories kept with failed trials, which an acknowledged flush
  // forgets.
  mutable std::atomic<std::size_t> failures_kept_{0};
};

}  // namespace korvane
