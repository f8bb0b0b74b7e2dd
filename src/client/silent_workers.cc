#include "client/silent_workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "log/log.h"
#include "rt/deadline.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::worker";

// Relapses and failed trials counted at most: the waits stop growing long
// before.
constexpr int kMaxRepeats = 8;
// Ended memories kept for their trust; past this many, the quietest go.
constexpr std::size_t kMaxHistory = 1024;

std::size_t slot_of(WorkerDirection direction) {
  return direction == WorkerDirection::kRead ? 0 : 1;
}

bool same_connection(const WorkerClient& a, const WorkerClient& b) {
  return a.connection().get() == b.connection().get();
}

}  // namespace

// ---------------------------------------------------------------------------
// The probe

// One probe of a silent worker (see "The probe" in the header). Each step
// looks at the memory under its lock; the probe ends at the first step that
// finds the memory no longer needs it.
class SilentWorkers::Probe {
 public:
  static asio::awaitable<void> run(std::shared_ptr<SilentWorkers> self, std::string addr,
                                   std::uint64_t prober, std::chrono::nanoseconds first_wait) {
    Probe probe(std::move(self), std::move(addr), prober);
    // However the probe ends (an answer, an abort, an error of its own), it
    // lets go of the address and leaves the table.
    struct Leave {
      Probe& probe;
      ~Leave() { probe.leave(); }
    } leave{probe};
    std::chrono::nanoseconds wait = first_wait;
    for (;;) {
      const std::optional<bool> must_connect = probe.needs_connect();
      if (!must_connect) co_return;
      if (*must_connect) {
        Result<WorkerClient> connected = co_await probe.connect();
        if (!connected) {
          const bool silent = worker_silent(connected.error());
          if (!silent && !says_nothing_of_worker(connected.error())) {
            probe.ended_by_refusal();
            co_return;
          }
          // A failure on this side says nothing: the memory stands as it
          // was, and the probe tries again later.
          probe.connect_failed(silent);
          co_await probe.nap(wait, /*hurry=*/true);
          wait = probe.longer(wait);
          continue;
        }
        probe.connected(std::move(connected).value());
      }
      std::optional<Question> next = probe.next_question();
      if (!next) co_return;
      // An operation in a hurry cuts the probe's own wait short, never a
      // write trial's turn: each trial costs a real write, and the turn is
      // what spaces them.
      const bool turn = next->wait > std::chrono::nanoseconds::zero();
      const bool slept = co_await probe.nap(std::max(wait, next->wait), /*hurry=*/!turn);
      if (turn && !slept) continue;  // woken before the turn: look again
      // What to ask may have changed meanwhile (an operation heard the
      // worker).
      next = probe.next_question();
      if (!next) co_return;
      const rt::Clock::time_point began = rt::Clock::now();
      std::optional<std::pair<WorkerClient, std::uint64_t>> asking =
          probe.begin_question(next->direction, began);
      if (!asking) continue;  // the connection went meanwhile
      const Outcome outcome =
          co_await probe.self_->question(probe.addr_, asking->second, next->direction,
                                         std::move(asking->first), began, /*read_stands_in=*/true);
      // Answered: the other direction, if remembered too, is asked at once.
      // Silent, or the connection lost (made again after the wait): longer.
      wait = outcome == Outcome::kAnswer ? std::chrono::nanoseconds::zero() : probe.longer(wait);
    }
  }

 private:
  // The probe's next step.
  struct Question {
    WorkerDirection direction;
    std::chrono::nanoseconds wait;  // before asking, at least
  };

  Probe(std::shared_ptr<SilentWorkers> self, std::string addr, std::uint64_t prober)
      : self_(std::move(self)), addr_(std::move(addr)), prober_(prober) {}

  std::chrono::nanoseconds longer(std::chrono::nanoseconds wait) const {
    const Options& options = self_->options_;
    return std::min(rt::saturating_add(wait, std::max(wait, options.probe_backoff_first)),
                    std::max(options.probe_backoff_max, options.probe_backoff_first));
  }

  // The probe's connector tells when the worker's transport answered its
  // knock, which an operation asking now may take as proof that the worker
  // runs again (knock_answered).
  asio::awaitable<Result<WorkerClient>> connect() const {
    const Options& options = self_->options_;
    if (!options.probe_connector) return self_->connector_(addr_);
    std::weak_ptr<SilentWorkers> memory = self_;
    return options.probe_connector(
        addr_, [memory, addr = addr_, prober = prober_](std::chrono::nanoseconds waited) {
          if (std::shared_ptr<SilentWorkers> self = memory.lock()) {
            knock_answered(*self, addr, prober, waited);
          }
        });
  }

  std::optional<bool> needs_connect() {
    std::lock_guard lock(self_->mu_);
    Silence* silence = self_->live_for(addr_, prober_);
    if (silence == nullptr) return std::nullopt;
    if (silence->held) return false;
    // A new connect, whose knock is not answered yet.
    silence->knock_answered = false;
    silence->knocked = false;
    return true;
  }

  // A transport answers its knock at once even while the worker's calls
  // hang (its threads stuck, its login service hung). So once a connect
  // after an answered knock has met silence, until a connect succeeds, only
  // a knock that had to wait for its answer (longer than a live worker
  // takes: the transport did not answer before, and now does) shows a
  // worker that runs again; otherwise every operation asking now would wait
  // its whole bound on a connect that cannot succeed.
  static void knock_answered(SilentWorkers& self, const std::string& addr, std::uint64_t prober,
                             std::chrono::nanoseconds waited) {
    std::lock_guard lock(self.mu_);
    Silence* silence = self.live_for(addr, prober);
    if (silence == nullptr || silence->held || silence->knock_answered) return;
    silence->knock_answered = true;
    if (silence->misled && waited < self.options_.fresh_attempt) return;
    silence->knocked = true;
    changed(*silence);
  }

  void connected(WorkerClient client) {
    std::lock_guard lock(self_->mu_);
    Silence* silence = self_->live_for(addr_, prober_);
    if (silence == nullptr) return;
    silence->held = std::move(client);
    silence->knock_answered = false;
    silence->knocked = false;
    silence->misled = false;
    changed(*silence);
  }

  void ended_by_refusal() {
    std::lock_guard lock(self_->mu_);
    auto it = self_->by_addr_.find(addr_);
    if (it != self_->by_addr_.end() && it->second.prober == prober_) {
      self_->refused(it, self_->options_.clock());
    }
  }

  // The connect failed without a refusal: an operation that waited for it
  // since the knock waits no more. Met silence (`silent`): a fresh silence
  // too, for the time-to-live that counts once no probe asks, and, after
  // an answered knock, the knock's answer is no evidence any more.
  void connect_failed(bool silent) {
    std::lock_guard lock(self_->mu_);
    auto it = self_->by_addr_.find(addr_);
    if (it == self_->by_addr_.end() || it->second.prober != prober_) return;
    Silence& silence = it->second;
    if (silent) {
      silence.until = rt::saturating_add(self_->options_.clock(), self_->options_.silence_ttl);
      if (silence.knock_answered) silence.misled = true;
    }
    silence.knock_answered = false;
    if (std::exchange(silence.knocked, false)) changed(silence);
  }

  std::optional<Question> next_question() {
    std::lock_guard lock(self_->mu_);
    Silence* silence = self_->live_for(addr_, prober_);
    if (silence == nullptr) return std::nullopt;
    if (silence->reads) return Question{WorkerDirection::kRead, std::chrono::nanoseconds::zero()};
    // An open trial waits for a write stream, not for the probe.
    if (!silence->writes || silence->trial_open) return std::nullopt;
    const auto now = self_->options_.clock();
    return Question{WorkerDirection::kWrite, silence->trial_from > now ? silence->trial_from - now
                                                                       : Clock::duration::zero()};
  }

  std::optional<std::pair<WorkerClient, std::uint64_t>> begin_question(
      WorkerDirection direction, rt::Clock::time_point began) {
    std::lock_guard lock(self_->mu_);
    Silence* silence = self_->live_for(addr_, prober_);
    if (silence == nullptr || !silence->held) return std::nullopt;
    silence->asked_since[slot_of(direction)] = Silence::Asked{began, /*for_operation=*/false};
    return std::make_pair(*silence->held, silence->id);
  }

  // `wait`, cut short by an operation that needs the worker now; with
  // `hurry`, skipped when one asked while the probe was busy. Whether it
  // ran its whole length.
  asio::awaitable<bool> nap(std::chrono::nanoseconds wait, bool hurry) {
    if (wait <= std::chrono::nanoseconds::zero()) co_return true;
    std::shared_ptr<rt::Event> nudge = std::make_shared<rt::Event>();
    {
      std::lock_guard lock(self_->mu_);
      Silence* silence = self_->live_for(addr_, prober_);
      if (silence == nullptr) co_return true;
      if (hurry && std::exchange(silence->hurried, false)) co_return false;
      silence->nudge = nudge;
    }
    using namespace asio::experimental::awaitable_operators;  // NOLINT: operator||
    const auto woke = co_await (self_->options_.sleep(wait) || nudge->wait());
    std::lock_guard lock(self_->mu_);
    auto it = self_->by_addr_.find(addr_);
    if (it != self_->by_addr_.end() && it->second.prober == prober_) {
      it->second.nudge.reset();
      if (hurry) it->second.hurried = false;
    }
    co_return woke.index() == 0;
  }

  void leave() {
    std::optional<WorkerClient> dropped;  // let go of outside the lock
    std::lock_guard lock(self_->mu_);
    self_->probes_.erase(prober_);
    auto it = self_->by_addr_.find(addr_);
    if (it != self_->by_addr_.end() && it->second.prober == prober_) {
      // The memory now ends as nothing keeps it, or with a new probe that a
      // fresh silence or an operation asking now starts.
      it->second.prober = 0;
      it->second.nudge.reset();
      it->second.knock_answered = false;
      it->second.knocked = false;
      dropped = std::exchange(it->second.held, std::nullopt);
      changed(it->second);
    }
    if (self_->closed_ && self_->probes_.empty()) self_->all_ended_->set();
  }

  std::shared_ptr<SilentWorkers> self_;
  std::string addr_;
  std::uint64_t prober_;
};

// ---------------------------------------------------------------------------
// The memory

SilentWorkers::SilentWorkers(Options::Connector connector, Options options)
    : connector_(std::move(connector)), options_(std::move(options)) {}

SilentWorkers::Silence* SilentWorkers::live(const std::string& addr, Clock::time_point now) const {
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) return nullptr;
  if (expired(it->second, now)) {
    erase(it, now);
    return nullptr;
  }
  return &it->second;
}

bool SilentWorkers::needed(const Silence& silence, Clock::time_point now) const {
  return now < rt::saturating_add(silence.needed_at, std::chrono::duration_cast<Clock::duration>(
                                                         options_.silence_ttl * kUnneededTtls));
}

bool SilentWorkers::expired(const Silence& silence, Clock::time_point now) const {
  // Kept by its probe, or by the stream holding its write trial until its
  // verdict (the file writer flushes a trial block before the write that
  // first filled it returns, but nothing here relies on that).
  if (silence.prober != 0 || silence.trial != 0) return false;
  if (now < silence.until) return false;
  // A trial open for a stream stands while operations still ask about the
  // worker: its end would let every writer back in without evidence.
  return !(silence.writes && silence.trial_open && needed(silence, now));
}

SilentWorkers::Silence* SilentWorkers::live_for(const std::string& addr, std::uint64_t prober) {
  auto it = by_addr_.find(addr);
  // Ended, or remembered anew since, with a probe of its own.
  if (closed_ || it == by_addr_.end() || it->second.prober != prober) return nullptr;
  // Nobody has asked about the worker for long: it is no longer worth a
  // probe.
  if (!needed(it->second, options_.clock())) return nullptr;
  return &it->second;
}

bool SilentWorkers::trial_waits(const Silence& silence) {
  // Not while reads are silent too: the stream would fail before its writes
  // were tried.
  return silence.writes && !silence.reads && silence.trial_open && silence.trial == 0;
}

void SilentWorkers::count_trial(Silence& silence) const {
  const bool waits = trial_waits(silence);
  if (waits == silence.trial_counted) return;
  silence.trial_counted = waits;
  if (waits) {
    open_trials_.fetch_add(1, std::memory_order_relaxed);
  } else {
    open_trials_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void SilentWorkers::erase(std::unordered_map<std::string, Silence>::iterator it,
                          Clock::time_point now, bool refused) const {
  keep_history(it->first, History{it->second.repeats, it->second.failed_trials, now, refused});
  changed(it->second);
  if (it->second.trial_counted) open_trials_.fetch_sub(1, std::memory_order_relaxed);
  by_addr_.erase(it);
  remembered_.store(by_addr_.size(), std::memory_order_relaxed);
  if (history_.size() > kMaxHistory) prune_history(now);
}

namespace {

// A process that refused a connect is gone: what its failed trials taught
// (their count, and the relapse each added) does not hold for the next one.
void forget_failed_trials(int& repeats, int& failed_trials) {
  repeats = std::max(0, repeats - failed_trials);
  failed_trials = 0;
}

}  // namespace

void SilentWorkers::refused(std::unordered_map<std::string, Silence>::iterator it,
                            Clock::time_point now) {
  forget_failed_trials(it->second.repeats, it->second.failed_trials);
  erase(it, now, /*refused=*/true);
}

void SilentWorkers::keep_history(const std::string& addr, History history) const {
  auto [it, inserted] = history_.try_emplace(addr, history);
  if (!inserted) {
    if (it->second.failed_trials > 0) failures_kept_.fetch_sub(1, std::memory_order_relaxed);
    it->second = history;
  }
  if (history.failed_trials > 0) failures_kept_.fetch_add(1, std::memory_order_relaxed);
}

void SilentWorkers::drop_history(std::unordered_map<std::string, History>::iterator it) const {
  if (it->second.failed_trials > 0) failures_kept_.fetch_sub(1, std::memory_order_relaxed);
  history_.erase(it);
}

void SilentWorkers::prune_history(Clock::time_point now) const {
  const auto ttl = std::max(options_.silence_ttl, std::chrono::nanoseconds(1));
  // A history whose repeats have all been taken back by quiet time says
  // nothing any more, unless it counts failed trials, which only an
  // acknowledged flush takes back.
  for (auto it = history_.begin(); it != history_.end();) {
    const History& history = it->second;
    const auto next = std::next(it);
    if (history.failed_trials == 0 && (now - history.last_end) / ttl >= history.repeats) {
      drop_history(it);
    }
    it = next;
  }
  if (history_.size() <= kMaxHistory) return;
  std::vector<std::pair<Clock::time_point, std::string>> by_age;
  by_age.reserve(history_.size());
  for (const auto& [addr, history] : history_) by_age.emplace_back(history.last_end, addr);
  std::sort(by_age.begin(), by_age.end());
  for (std::size_t i = 0; history_.size() > kMaxHistory / 2; ++i) {
    drop_history(history_.find(by_age[i].second));
  }
}

void SilentWorkers::resume(const std::string& addr, Clock::time_point now, Silence& silence) {
  auto it = history_.find(addr);
  if (it == history_.end()) return;
  const auto quiet = std::max(now - it->second.last_end, Clock::duration::zero());
  const auto ttl = std::max(options_.silence_ttl, std::chrono::nanoseconds(1));
  const auto periods = static_cast<int>(std::min<std::int64_t>(quiet / ttl, kMaxRepeats));
  int repeats = std::max(0, it->second.repeats - periods);
  if (quiet < ttl && !it->second.refused) repeats = std::min(repeats + 1, kMaxRepeats);
  silence.repeats = repeats;
  silence.failed_trials = it->second.failed_trials;
  // The live memory holds both now; its end keeps them again.
  drop_history(it);
}

void SilentWorkers::changed(Silence& silence) {
  silence.changed->set();
  silence.changed = std::make_shared<rt::Event>();
}

std::chrono::nanoseconds SilentWorkers::trust_wait(int repeats) const {
  std::chrono::nanoseconds wait = options_.probe_backoff_first;
  for (int i = 0; i < repeats && wait < kMaxTrustWait; ++i) {
    wait = rt::saturating_add(wait, rt::saturating_add(wait, rt::saturating_add(wait, wait)));
  }
  return repeats == 0 ? wait : std::min<std::chrono::nanoseconds>(wait, kMaxTrustWait);
}

std::chrono::nanoseconds SilentWorkers::trial_wait(int failed_trials) const {
  std::chrono::nanoseconds wait = options_.trial_wait;
  for (int i = 0; i < failed_trials && wait < kMaxTrialWait; ++i) {
    wait = rt::saturating_add(wait, rt::saturating_add(wait, rt::saturating_add(wait, wait)));
  }
  return std::min<std::chrono::nanoseconds>(wait, kMaxTrialWait);
}

void SilentWorkers::start_probe(const std::string& addr, Silence& silence) {
  silence.prober = ++last_prober_;
  probes_.emplace(silence.prober, rt::spawn(Probe::run(shared_from_this(), addr, silence.prober,
                                                       trust_wait(silence.repeats))));
}

void SilentWorkers::trial_failed(Silence& silence, Clock::time_point now) {
  silence.trial_open = false;
  silence.trial = 0;
  silence.failed_trials = std::min(silence.failed_trials + 1, kMaxRepeats);
  silence.repeats = std::min(silence.repeats + 1, kMaxRepeats);
  silence.trial_from = rt::saturating_add(now, trial_wait(silence.failed_trials));
  count_trial(silence);
  changed(silence);
}

void SilentWorkers::remember(std::string_view addr, const SdkError& error,
                             WorkerDirection direction, Sink sink) {
  // The memory's own answer, brought back by an operation: no news of the
  // worker, so it neither renews the memory nor starts one.
  if (error.is_recalled()) return;
  const std::string key(addr);
  const auto now = options_.clock();
  bool first = false;
  {
    std::lock_guard lock(mu_);
    Silence* silence = live(key, now);
    if (silence == nullptr) {
      silence = &by_addr_.emplace(key, Silence{}).first->second;
      silence->id = ++last_silence_;
      resume(key, now, *silence);
      remembered_.store(by_addr_.size(), std::memory_order_relaxed);
      first = true;
    }
    silence->needed_at = now;
    if (silence->sink.expired()) silence->sink = std::move(sink);
    std::optional<SdkError>& answer =
        direction == WorkerDirection::kRead ? silence->reads : silence->writes;
    // The remembered error came from one operation (one block, maybe one
    // call): the others are told so, its kind and status kept for their
    // judgement. While remembered, the first silence stays the answer.
    if (!answer) {
      answer = error.recalled(
          fmt::format("worker {} has not been answering: {}", addr, error.message()));
      if (direction == WorkerDirection::kWrite) {
        silence->trial_from = rt::saturating_add(now, trial_wait(silence->failed_trials));
      }
    } else if (direction == WorkerDirection::kWrite && silence->trial_open) {
      // Writes let back in still meet silence.
      trial_failed(*silence, now);
    }
    count_trial(*silence);
    silence->until = rt::saturating_add(now, options_.silence_ttl);
    if (silence->prober == 0 && !closed_) start_probe(key, *silence);
  }
  if (first) {
    KLOG_DEBUG(kTarget, "worker is silent; connects wait no more for it", log::text("addr", addr),
               log::display("error", error));
  }
}

void SilentWorkers::forget(std::string_view addr) {
  if (!any() && failures_kept_.load(std::memory_order_relaxed) == 0) return;
  const std::string key(addr);
  std::lock_guard lock(mu_);
  if (auto it = by_addr_.find(key); it != by_addr_.end()) {
    refused(it, options_.clock());
    return;
  }
  // Ended before: its failed trials are forgotten all the same.
  if (auto kept = history_.find(key); kept != history_.end() && kept->second.failed_trials > 0) {
    History history = kept->second;
    forget_failed_trials(history.repeats, history.failed_trials);
    history.refused = true;
    keep_history(key, history);
  }
}

std::optional<SdkError> SilentWorkers::silence_of(std::string_view addr,
                                                  WorkerDirection direction) const {
  if (!any()) return std::nullopt;
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  Silence* silence = live(std::string(addr), now);
  if (silence == nullptr) return std::nullopt;
  silence->needed_at = now;
  return silence->answer_for(direction);
}

bool SilentWorkers::silent(std::string_view addr, WorkerDirection direction) const {
  // Asked for every worker a snapshot weighs: no copy of the error.
  if (!any()) return false;
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  Silence* silence = live(std::string(addr), now);
  if (silence == nullptr) return false;
  silence->needed_at = now;
  return silence->answer_for(direction).has_value();
}

// ---------------------------------------------------------------------------
// Asking now

asio::awaitable<Result<void>> SilentWorkers::hear_now(std::string addr, WorkerDirection direction,
                                                      std::chrono::nanoseconds bound, Sink sink) {
  const rt::Clock::time_point deadline = rt::deadline_after(bound);
  const rt::Clock::time_point arrival = rt::Clock::now();
  // Once the probe's pending connect got past its knock, the worker runs:
  // the rest of that connect (HTTP/2, the login exchange) is worth the
  // operation's whole bound, until it fails.
  bool waited_past_knock = false;
  for (;;) {
    SdkError remembered = SdkError::internal("");
    std::shared_ptr<rt::Event> changed_event;
    rt::Clock::time_point wait_until = deadline;
    std::optional<WorkerClient> ask_on;
    WorkerDirection asking = direction;
    std::uint64_t silence_id = 0;
    rt::Clock::time_point began;
    {
      std::lock_guard lock(mu_);
      const auto now = options_.clock();
      Silence* silence = live(addr, now);
      if (silence == nullptr || !silence->answer_for(direction)) co_return Result<void>();
      // Writes let back in for a trial: the operation has nowhere else to go.
      if (direction == WorkerDirection::kWrite && !silence->reads && silence->trial_open) {
        co_return Result<void>();
      }
      silence->needed_at = now;
      remembered = *silence->answer_for(direction);
      // Nobody asks the worker any more (closed): the memory's answer.
      if (closed_ || rt::Clock::now() >= deadline) co_return remembered;
      if (silence->sink.expired()) silence->sink = sink;
      if (silence->prober == 0) start_probe(addr, *silence);
      changed_event = silence->changed;
      if (!silence->held) {
        // The probe's pending connect is what a worker that answers at all
        // answers first (another would only queue behind it): a worker that
        // runs again answers its knock at once.
        silence->hurried = true;
        if (silence->nudge) silence->nudge->set();
        if (silence->knocked) {
          waited_past_knock = true;
        } else {
          // The connect the operation waited for since the knock failed.
          if (waited_past_knock) co_return remembered;
          const rt::Clock::time_point fresh_until =
              rt::saturating_add(arrival, options_.fresh_attempt);
          if (rt::Clock::now() >= fresh_until) co_return remembered;
          wait_until = std::min(deadline, fresh_until);
        }
      } else {
        asking = silence->question_for(direction);
        std::optional<Silence::Asked>& under_way = silence->asked_since[slot_of(asking)];
        // A question asked before this operation came may be stuck where a
        // new one would be answered (a service that recovered for new calls
        // only): ask anew, unless another operation just did.
        if (!under_way || !under_way->for_operation ||
            rt::saturating_add(under_way->began, options_.fresh_attempt) < arrival) {
          began = rt::Clock::now();
          under_way = Silence::Asked{began, /*for_operation=*/true};
          ask_on = silence->held;
          silence_id = silence->id;
        }
      }
    }
    if (ask_on) {
      rt::Timed<Outcome> asked = rt::Timed<Outcome>::timed_out_result();
      try {
        asked =
            co_await rt::with_deadline(question(addr, silence_id, asking, std::move(*ask_on), began,
                                                /*read_stands_in=*/false),
                                       deadline);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return remembered;
      } catch (const std::exception&) {
        co_return remembered;  // the question broke: no word from the worker
      }
      if (asked.timed_out() || *asked != Outcome::kAnswer) co_return remembered;
      continue;  // heard: the next direction, or done
    }
    rt::Timed<void> waited = co_await rt::with_deadline(changed_event->wait(), wait_until);
    if (waited.timed_out() && wait_until == deadline) co_return remembered;
  }
}

// ---------------------------------------------------------------------------
// Write trials

std::vector<std::string> SilentWorkers::waiting_trials() const {
  std::vector<std::string> waiting;
  if (!trial_waiting()) return waiting;
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  for (const auto& [addr, silence] : by_addr_) {
    if (silence.trial_counted && !expired(silence, now)) waiting.push_back(addr);
  }
  return waiting;
}

std::optional<WriteTrial> SilentWorkers::take_trial(std::string_view addr) {
  if (!trial_waiting()) return std::nullopt;
  const std::string key(addr);
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  Silence* silence = live(key, now);
  if (silence == nullptr || !trial_waits(*silence)) return std::nullopt;
  silence->trial = ++last_trial_;
  silence->needed_at = now;
  count_trial(*silence);
  return WriteTrial(weak_from_this(), key, silence->id, silence->trial);
}

std::optional<std::chrono::steady_clock::time_point> SilentWorkers::trial_turn(
    std::string_view addr) const {
  if (!any()) return std::nullopt;
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  const Silence* silence = live(std::string(addr), now);
  if (silence == nullptr || !silence->writes) return std::nullopt;
  return silence->trial_from;
}

void SilentWorkers::release_trial(const std::string& addr, std::uint64_t silence_id,
                                  std::uint64_t id, bool failed) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end() || it->second.id != silence_id || it->second.trial != id) return;
  Silence& silence = it->second;
  const auto now = options_.clock();
  // The stream used the worker until now.
  silence.needed_at = now;
  if (failed) {
    trial_failed(silence, now);
    silence.until = rt::saturating_add(now, options_.silence_ttl);
    if (silence.prober == 0 && !closed_) start_probe(addr, silence);
    return;
  }
  silence.trial = 0;  // the next stream may try
  count_trial(silence);
}

void SilentWorkers::writes_acknowledged(std::string_view addr) {
  if (!any() && failures_kept_.load(std::memory_order_relaxed) == 0) return;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    const std::string key(addr);
    // Failed trials kept past a memory's end are forgotten too.
    if (auto kept = history_.find(key); kept != history_.end() && kept->second.failed_trials > 0) {
      keep_history(key,
                   History{kept->second.repeats, 0, kept->second.last_end, kept->second.refused});
    }
    auto it = by_addr_.find(key);
    if (it == by_addr_.end() || !it->second.writes) return;
    Silence& silence = it->second;
    silence.writes.reset();
    silence.trial_open = false;
    silence.trial = 0;
    silence.failed_trials = 0;
    count_trial(silence);
    if (silence.reads) {
      changed(silence);
    } else {
      erase(it, options_.clock());
      ended = true;
    }
  }
  if (ended) KLOG_DEBUG(kTarget, "silent worker answered again", log::text("addr", addr));
}

// ---------------------------------------------------------------------------
// Questions

asio::awaitable<SilentWorkers::Outcome> SilentWorkers::question(
    std::string addr, std::uint64_t silence, WorkerDirection direction, WorkerClient client,
    rt::Clock::time_point began, bool read_stands_in) {
  // However the question ends, its mark goes (settle() takes it first when
  // it gets there).
  struct Unmark {
    SilentWorkers& self;
    const std::string& addr;
    std::uint64_t silence;
    WorkerDirection direction;
    rt::Clock::time_point began;
    ~Unmark() { self.unmark(addr, silence, direction, began); }
  } unmark{*this, addr, silence, direction, began};
  const auto judge = [](const Result<void>& said) {
    if (said) return Outcome::kAnswer;
    return worker_silent(said.error()) ? Outcome::kSilence : Outcome::kLost;
  };
  const Options::Ask& ask =
      direction == WorkerDirection::kRead ? options_.ask : options_.ask_writes;
  Outcome outcome = judge(co_await ask(client));
  if (direction == WorkerDirection::kWrite && outcome == Outcome::kSilence && read_stands_in) {
    // A worker may wait for the command a write begins with rather than
    // refuse the question: one that answers the read question is alive, and
    // its writes get their trial (which the real write then judges).
    outcome = judge(co_await options_.ask(client));
  }
  settle(addr, silence, direction, outcome, client);
  co_return outcome;
}

void SilentWorkers::unmark(const std::string& addr, std::uint64_t silence,
                           WorkerDirection direction, rt::Clock::time_point began) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end() || it->second.id != silence) return;
  std::optional<Silence::Asked>& under_way = it->second.asked_since[slot_of(direction)];
  if (under_way && under_way->began == began) under_way.reset();
}

void SilentWorkers::settle(const std::string& addr, std::uint64_t silence_id,
                           WorkerDirection direction, Outcome outcome, const WorkerClient& client) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end() || it->second.id != silence_id) return;
    Silence& silence = it->second;
    const auto now = options_.clock();
    switch (outcome) {
      case Outcome::kLost:
        // Made again by the probe; the memory stands.
        if (silence.held && same_connection(*silence.held, client)) {
          silence.held.reset();
          changed(silence);
        }
        return;
      case Outcome::kSilence:
        silence.until = rt::saturating_add(now, options_.silence_ttl);
        return;
      case Outcome::kAnswer:
        break;
    }
    if (direction == WorkerDirection::kRead) {
      silence.reads.reset();
    } else if (silence.writes) {
      silence.trial_open = true;
    }
    count_trial(silence);
    if (silence.reads || silence.writes) {
      changed(silence);
      return;
    }
    // One step for whoever asks the memory: an operation that took the
    // client, and so has used the worker again, is never told afterwards
    // that the worker is silent.
    if (std::shared_ptr<HeardSink> sink = silence.sink.lock()) sink->heard(addr, client);
    erase(it, now);
    ended = true;
  }
  if (ended) KLOG_DEBUG(kTarget, "silent worker answered again", log::text("addr", addr));
}

// ---------------------------------------------------------------------------
// The end

void SilentWorkers::stop_probes() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // abort() only posts to the probe's strand: nothing of the probe runs
  // under this lock.
  for (const auto& [prober, probe] : probes_) probe.abort();
  if (probes_.empty()) all_ended_->set();
}

asio::awaitable<void> SilentWorkers::close() {
  stop_probes();
  std::shared_ptr<rt::Event> ended;
  {
    std::lock_guard lock(mu_);
    ended = all_ended_;
  }
  // Each wait of a probe honours cancellation; the bound only keeps a stuck
  // connector from holding close().
  co_await rt::with_timeout(ended->wait(), kStopBound);
}

std::size_t SilentWorkers::probe_count() const {
  std::lock_guard lock(mu_);
  return probes_.size();
}

}  // namespace korvane
