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

// Relapses counted at most: the first wait stops growing long before.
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
// WriteTrial

WriteTrial::~WriteTrial() {
  if (id_ == 0) return;
  if (auto memory = memory_.lock()) memory->release_trial(addr_, silence_, id_, /*failed=*/false);
}

WriteTrial& WriteTrial::operator=(WriteTrial&& other) noexcept {
  if (this != &other) {
    WriteTrial old(std::move(*this));  // released here, as a trial going out of scope
    memory_ = std::move(other.memory_);
    addr_ = std::move(other.addr_);
    silence_ = other.silence_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void WriteTrial::failed() {
  if (id_ == 0) return;
  if (auto memory = memory_.lock()) memory->release_trial(addr_, silence_, id_, /*failed=*/true);
  id_ = 0;
}

// ---------------------------------------------------------------------------
// The probe

// One probe of a silent worker (see "The probe" in the header).
class SilentWorkers::Probe {
 public:
  static asio::awaitable<void> run(std::shared_ptr<SilentWorkers> self, std::string addr,
                                   std::uint64_t prober, std::chrono::nanoseconds first_wait) {
    // However the probe ends (an answer, an abort, an error of its own), it
    // lets go of the address and leaves the table.
    struct Leave {
      SilentWorkers& self;
      const std::string& addr;
      std::uint64_t prober;
      ~Leave() { self.leave(addr, prober); }
    } leave{*self, addr, prober};
    const Options& options = self->options_;
    const Options::Connector& connect =
        options.probe_connector ? options.probe_connector : self->connector_;
    std::chrono::nanoseconds wait = first_wait;
    const auto longer = [&] {
      wait = std::min(rt::saturating_add(wait, std::max(wait, options.probe_backoff_first)),
                      std::max(options.probe_backoff_max, options.probe_backoff_first));
    };
    for (;;) {
      const std::optional<bool> must_connect = self->needs_connect(addr, prober);
      if (!must_connect) co_return;
      if (*must_connect) {
        Result<WorkerClient> connected = co_await connect(addr);
        if (!connected) {
          if (!worker_silent(connected.error())) {
            self->ended_by_refusal(addr, prober);
            co_return;
          }
          self->renew(addr, prober);
          co_await self->nap(addr, prober, wait);
          longer();
          continue;
        }
        self->connected(addr, prober, std::move(connected).value());
      }
      std::optional<Question> next = self->next_question(addr, prober);
      if (!next) co_return;
      co_await self->nap(addr, prober, std::max(wait, next->wait));
      // What to ask may have changed meanwhile (an operation heard the
      // worker).
      next = self->next_question(addr, prober);
      if (!next) co_return;
      const rt::Clock::time_point began = rt::Clock::now();
      std::optional<std::pair<WorkerClient, std::uint64_t>> asking =
          self->begin_question(addr, prober, next->direction, began);
      if (!asking) continue;  // the connection went meanwhile
      switch (co_await self->question(addr, asking->second, next->direction,
                                      std::move(asking->first), began,
                                      /*read_stands_in=*/true)) {
        case Outcome::kAnswer:
          // The other direction, if remembered too, is asked at once.
          wait = std::chrono::nanoseconds::zero();
          break;
        case Outcome::kSilence:
          longer();
          break;
        case Outcome::kLost:
          longer();  // connected again, after the wait
          break;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// The memory

SilentWorkers::SilentWorkers(Options::Connector connector, Options options)
    : connector_(std::move(connector)), options_(std::move(options)) {}

SilentWorkers::Silence* SilentWorkers::live(const std::string& addr, Clock::time_point now) const {
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) return nullptr;
  if (it->second.prober == 0 && now >= it->second.until) {
    erase(it, now);
    return nullptr;
  }
  return &it->second;
}

SilentWorkers::Silence* SilentWorkers::live_for(const std::string& addr, std::uint64_t prober) {
  auto it = by_addr_.find(addr);
  // Ended, or remembered anew since, with a probe of its own.
  if (closed_ || it == by_addr_.end() || it->second.prober != prober) return nullptr;
  // Nobody has asked about the worker for long: it is no longer worth a
  // probe (the memory then ends with its time-to-live).
  const auto unneeded = rt::saturating_add(
      it->second.needed_at,
      std::chrono::duration_cast<Clock::duration>(options_.silence_ttl * kUnneededTtls));
  if (options_.clock() >= unneeded) return nullptr;
  return &it->second;
}

bool SilentWorkers::trial_counts(const Silence& silence) {
  return silence.writes && silence.trial_open && silence.trial == 0;
}

void SilentWorkers::recount_trial(bool before, const Silence& silence) const {
  const bool after = trial_counts(silence);
  if (before && !after) open_trials_.fetch_sub(1, std::memory_order_relaxed);
  if (!before && after) open_trials_.fetch_add(1, std::memory_order_relaxed);
}

void SilentWorkers::erase(std::unordered_map<std::string, Silence>::iterator it,
                          Clock::time_point now) const {
  history_[it->first] = History{it->second.repeats, now};
  changed(it->second);
  if (trial_counts(it->second)) open_trials_.fetch_sub(1, std::memory_order_relaxed);
  by_addr_.erase(it);
  remembered_.store(by_addr_.size(), std::memory_order_relaxed);
  if (history_.size() > kMaxHistory) prune_history(now);
}

void SilentWorkers::prune_history(Clock::time_point now) const {
  const auto ttl = std::max(options_.silence_ttl, std::chrono::nanoseconds(1));
  // A history whose repeats have all been taken back by quiet time says
  // nothing any more.
  std::erase_if(history_, [&](const auto& entry) {
    return (now - entry.second.last_end) / ttl >= entry.second.repeats;
  });
  if (history_.size() <= kMaxHistory) return;
  std::vector<std::pair<Clock::time_point, std::string>> by_age;
  by_age.reserve(history_.size());
  for (const auto& [addr, history] : history_) by_age.emplace_back(history.last_end, addr);
  std::sort(by_age.begin(), by_age.end());
  for (std::size_t i = 0; history_.size() > kMaxHistory / 2; ++i) history_.erase(by_age[i].second);
}

void SilentWorkers::changed(Silence& silence) {
  silence.changed->set();
  silence.changed = std::make_shared<rt::Event>();
}

int SilentWorkers::repeats_of(const std::string& addr, Clock::time_point now) {
  auto it = history_.find(addr);
  if (it == history_.end()) return 0;
  const auto quiet = std::max(now - it->second.last_end, Clock::duration::zero());
  const auto ttl = std::max(options_.silence_ttl, std::chrono::nanoseconds(1));
  const auto periods = static_cast<int>(std::min<std::int64_t>(quiet / ttl, kMaxRepeats));
  int repeats = std::max(0, it->second.repeats - periods);
  if (quiet < ttl) repeats = std::min(repeats + 1, kMaxRepeats);
  if (repeats == 0) history_.erase(it);
  return repeats;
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
  const bool before = trial_counts(silence);
  silence.trial_open = false;
  silence.trial = 0;
  silence.failed_trials = std::min(silence.failed_trials + 1, kMaxRepeats);
  silence.repeats = std::min(silence.repeats + 1, kMaxRepeats);
  silence.trial_from = rt::saturating_add(now, trial_wait(silence.failed_trials));
  recount_trial(before, silence);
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
      silence->repeats = repeats_of(key, now);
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
    silence->until = rt::saturating_add(now, options_.silence_ttl);
    if (silence->prober == 0 && !closed_) start_probe(key, *silence);
  }
  if (first) {
    KLOG_DEBUG(kTarget, "worker is silent; connects wait no more for it", log::text("addr", addr),
               log::display("error", error));
  }
}

void SilentWorkers::forget(std::string_view addr) {
  if (!any()) return;
  std::lock_guard lock(mu_);
  if (auto it = by_addr_.find(std::string(addr)); it != by_addr_.end()) {
    erase(it, options_.clock());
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

asio::awaitable<Result<void>> SilentWorkers::hear_now(std::string addr, WorkerDirection direction,
                                                      std::chrono::nanoseconds bound, Sink sink) {
  const rt::Clock::time_point deadline = rt::deadline_after(bound);
  const rt::Clock::time_point arrival = rt::Clock::now();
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
        // runs again answers it at once.
        silence->hurried = true;
        if (silence->nudge) silence->nudge->set();
        const rt::Clock::time_point fresh_until =
            rt::saturating_add(arrival, options_.fresh_attempt);
        if (rt::Clock::now() >= fresh_until) co_return remembered;
        wait_until = std::min(deadline, fresh_until);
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

std::optional<WriteTrial> SilentWorkers::take_trial(std::string_view addr) {
  if (!trial_waiting()) return std::nullopt;
  const std::string key(addr);
  std::lock_guard lock(mu_);
  Silence* silence = live(key, options_.clock());
  if (silence == nullptr || !trial_counts(*silence)) return std::nullopt;
  silence->trial = ++last_trial_;
  recount_trial(true, *silence);
  return WriteTrial(weak_from_this(), key, silence->id, silence->trial);
}

void SilentWorkers::release_trial(const std::string& addr, std::uint64_t silence_id,
                                  std::uint64_t id, bool failed) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end() || it->second.id != silence_id || it->second.trial != id) return;
  Silence& silence = it->second;
  if (failed) {
    const auto now = options_.clock();
    trial_failed(silence, now);
    silence.until = rt::saturating_add(now, options_.silence_ttl);
    if (silence.prober == 0 && !closed_) start_probe(addr, silence);
    return;
  }
  silence.trial = 0;  // the next stream may try
  recount_trial(false, silence);
}

void SilentWorkers::writes_acknowledged(std::string_view addr) {
  if (!any()) return;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    auto it = by_addr_.find(std::string(addr));
    if (it == by_addr_.end() || !it->second.writes) return;
    Silence& silence = it->second;
    const bool before = trial_counts(silence);
    silence.writes.reset();
    silence.trial_open = false;
    silence.trial = 0;
    recount_trial(before, silence);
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
// The probe's steps

std::optional<bool> SilentWorkers::needs_connect(const std::string& addr, std::uint64_t prober) {
  std::lock_guard lock(mu_);
  Silence* silence = live_for(addr, prober);
  if (silence == nullptr) return std::nullopt;
  return !silence->held;
}

void SilentWorkers::connected(const std::string& addr, std::uint64_t prober, WorkerClient client) {
  std::lock_guard lock(mu_);
  Silence* silence = live_for(addr, prober);
  if (silence == nullptr) return;
  silence->held = std::move(client);
  changed(*silence);
}

std::optional<SilentWorkers::Question> SilentWorkers::next_question(const std::string& addr,
                                                                    std::uint64_t prober) {
  std::lock_guard lock(mu_);
  Silence* silence = live_for(addr, prober);
  if (silence == nullptr) return std::nullopt;
  if (silence->reads) return Question{WorkerDirection::kRead, std::chrono::nanoseconds::zero()};
  // An open trial waits for a write stream, not for the probe.
  if (!silence->writes || silence->trial_open) return std::nullopt;
  const auto now = options_.clock();
  return Question{WorkerDirection::kWrite,
                  silence->trial_from > now ? silence->trial_from - now : Clock::duration::zero()};
}

std::optional<std::pair<WorkerClient, std::uint64_t>> SilentWorkers::begin_question(
    const std::string& addr, std::uint64_t prober, WorkerDirection direction,
    rt::Clock::time_point began) {
  std::lock_guard lock(mu_);
  Silence* silence = live_for(addr, prober);
  if (silence == nullptr || !silence->held) return std::nullopt;
  silence->asked_since[slot_of(direction)] = Silence::Asked{began, /*for_operation=*/false};
  return std::make_pair(*silence->held, silence->id);
}

void SilentWorkers::ended_by_refusal(const std::string& addr, std::uint64_t prober) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end() && it->second.prober == prober) erase(it, options_.clock());
}

void SilentWorkers::renew(const std::string& addr, std::uint64_t prober) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end() && it->second.prober == prober) {
    it->second.until = rt::saturating_add(options_.clock(), options_.silence_ttl);
  }
}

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
    } else if (silence.writes && !silence.trial_open) {
      const bool before = trial_counts(silence);
      silence.trial_open = true;
      recount_trial(before, silence);
      // Without a probe, an open trial nobody takes lasts a time-to-live.
      silence.until = rt::saturating_add(now, options_.silence_ttl);
    }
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

asio::awaitable<void> SilentWorkers::nap(const std::string& addr, std::uint64_t prober,
                                         std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) co_return;
  std::shared_ptr<rt::Event> nudge = std::make_shared<rt::Event>();
  {
    std::lock_guard lock(mu_);
    Silence* silence = live_for(addr, prober);
    if (silence == nullptr) co_return;
    if (std::exchange(silence->hurried, false)) co_return;
    silence->nudge = nudge;
  }
  using namespace asio::experimental::awaitable_operators;  // NOLINT: operator||
  co_await (options_.sleep(wait) || nudge->wait());
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end() && it->second.prober == prober) {
    it->second.nudge.reset();
    it->second.hurried = false;
  }
}

void SilentWorkers::leave(const std::string& addr, std::uint64_t prober) {
  std::optional<WorkerClient> dropped;  // let go of outside the lock
  std::lock_guard lock(mu_);
  probes_.erase(prober);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end() && it->second.prober == prober) {
    // The memory now ends with its time-to-live, or with a new probe that a
    // fresh silence or an operation asking now starts.
    it->second.prober = 0;
    it->second.nudge.reset();
    dropped = std::exchange(it->second.held, std::nullopt);
    changed(it->second);
  }
  if (closed_ && probes_.empty()) all_ended_->set();
}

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
