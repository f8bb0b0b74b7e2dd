#include "client/silent_workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.h"
#include "rt/deadline.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::worker";

// Relapses counted at most: the first wait stops growing long before.
constexpr int kMaxRepeats = 8;

}  // namespace

// One probe of a silent worker (see "The probe" in the header).
class SilentWorkers::Probe {
 public:
  static asio::awaitable<void> run(std::shared_ptr<SilentWorkers> self, std::string addr,
                                   std::uint64_t prober, std::chrono::nanoseconds wait,
                                   Heard heard) {
    // However the probe ends (an answer, an abort, an error of its own), it
    // lets go of the address and leaves the table.
    struct Leave {
      SilentWorkers& self;
      const std::string& addr;
      std::uint64_t prober;
      ~Leave() { self.leave(addr, prober); }
    } leave{*self, addr, prober};
    const Options& options = self->options_;
    Probe probe(*self, addr);
    for (;;) {
      co_await self->nap(addr, prober, wait);
      const std::optional<WorkerDirection> direction = self->next_question(addr, prober);
      if (!direction) co_return;
      switch (co_await probe.ask(*direction)) {
        case Heard::kAnswer:
          // The other direction, if remembered too, is asked at once. The
          // sink is held outside the memory's lock: the pool may go with
          // this last hold, and its end takes that lock.
          if (self->answered(addr, prober, *direction, *probe.held_, heard.lock().get())) {
            wait = std::chrono::nanoseconds::zero();
            continue;
          }
          co_return;
        case Heard::kSilence:
          self->renew(addr, prober);
          wait = std::min(rt::saturating_add(wait, std::max(wait, options.probe_backoff_first)),
                          std::max(options.probe_backoff_max, options.probe_backoff_first));
          continue;
        case Heard::kRefusal:
          self->ended_by_refusal(addr, prober);
          co_return;
      }
    }
  }

 private:
  enum class Heard { kAnswer, kSilence, kRefusal };

  Probe(const SilentWorkers& self, std::string addr)
      : connector_(self.options_.probe_connector ? self.options_.probe_connector : self.connector_),
        options_(self.options_),
        addr_(std::move(addr)) {}

  // Connects unless a connection to the worker is held from the last
  // question, then asks. A connection whose question met silence is kept:
  // asking again on it queues no new connect at the worker.
  asio::awaitable<Heard> ask(WorkerDirection direction) {
    if (!held_) {
      Result<WorkerClient> connected = co_await connector_(addr_);
      if (!connected)
        co_return worker_silent(connected.error()) ? Heard::kSilence : Heard::kRefusal;
      held_ = std::move(connected).value();
    }
    const Options::Ask& question =
        direction == WorkerDirection::kRead ? options_.ask : options_.ask_writes;
    Result<void> answered = co_await question(*held_);
    if (answered) co_return Heard::kAnswer;
    if (worker_silent(answered.error())) co_return Heard::kSilence;
    held_.reset();
    // Maybe never seen by the worker: no word from it, so the memory stands.
    if (question_unanswered(answered.error())) co_return Heard::kSilence;
    co_return Heard::kRefusal;
  }

  const Options::Connector& connector_;
  const Options& options_;
  std::string addr_;
  std::optional<WorkerClient> held_;
};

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

void SilentWorkers::erase(std::unordered_map<std::string, Silence>::iterator it,
                          Clock::time_point now) const {
  history_[it->first] = History{it->second.repeats, now};
  it->second.changed->set();
  by_addr_.erase(it);
  remembered_.store(by_addr_.size(), std::memory_order_relaxed);
}

std::chrono::nanoseconds SilentWorkers::first_wait(const std::string& addr, Clock::time_point now) {
  int repeats = 0;
  if (auto it = history_.find(addr); it != history_.end()) {
    const auto quiet = std::max(now - it->second.last_end, Clock::duration::zero());
    const auto ttl = std::max(options_.silence_ttl, std::chrono::nanoseconds(1));
    const auto periods = static_cast<int>(std::min<std::int64_t>(quiet / ttl, kMaxRepeats));
    repeats = std::max(0, it->second.repeats - periods);
    if (quiet < ttl) repeats = std::min(repeats + 1, kMaxRepeats);
    if (repeats == 0) history_.erase(it);
  }
  by_addr_.at(addr).repeats = repeats;
  std::chrono::nanoseconds wait = options_.probe_backoff_first;
  for (int i = 0; i < repeats && wait < kMaxTrustWait; ++i) {
    wait = rt::saturating_add(wait, rt::saturating_add(wait, rt::saturating_add(wait, wait)));
  }
  return repeats == 0 ? wait : std::min<std::chrono::nanoseconds>(wait, kMaxTrustWait);
}

void SilentWorkers::start_probe(const std::string& addr, Silence& silence, Heard heard) {
  silence.prober = ++last_prober_;
  const std::chrono::nanoseconds wait = first_wait(addr, options_.clock());
  probes_.emplace(silence.prober, rt::spawn(Probe::run(shared_from_this(), addr, silence.prober,
                                                       wait, std::move(heard))));
}

void SilentWorkers::remember(std::string_view addr, const SdkError& error,
                             WorkerDirection direction, Heard heard) {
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
      remembered_.store(by_addr_.size(), std::memory_order_relaxed);
      first = true;
    }
    std::optional<SdkError>& answer =
        direction == WorkerDirection::kRead ? silence->reads : silence->writes;
    // The remembered error came from one operation (one block, maybe one
    // call): the others are told so, its kind and status kept for their
    // judgement. While remembered, the first silence stays the answer.
    if (!answer) {
      answer = error.recalled(
          fmt::format("worker {} has not been answering: {}", addr, error.message()));
    }
    silence->until = rt::saturating_add(now, options_.silence_ttl);
    if (silence->prober == 0 && !closed_) start_probe(key, *silence, std::move(heard));
  }
  if (first) {
    KLOG_DEBUG(kTarget, "worker is silent; connects wait no more for it", log::text("addr", addr),
               log::display("error", error));
  }
}

void SilentWorkers::forget(std::string_view addr) {
  if (remembered_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = by_addr_.find(std::string(addr)); it != by_addr_.end()) {
    erase(it, options_.clock());
  }
}

std::optional<SdkError> SilentWorkers::silence_of(std::string_view addr,
                                                  WorkerDirection direction) const {
  if (remembered_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  const Silence* silence = live(std::string(addr), options_.clock());
  if (silence == nullptr) return std::nullopt;
  return silence->answer_for(direction);
}

bool SilentWorkers::silent(std::string_view addr, WorkerDirection direction) const {
  // Asked for every worker a snapshot weighs: no copy of the error.
  if (remembered_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mu_);
  const Silence* silence = live(std::string(addr), options_.clock());
  return silence != nullptr && silence->answer_for(direction).has_value();
}

std::vector<std::string> SilentWorkers::silent_addresses(WorkerDirection direction) const {
  std::vector<std::string> silent;
  if (remembered_.load(std::memory_order_relaxed) == 0) return silent;
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  for (const auto& [addr, silence] : by_addr_) {
    const bool standing = silence.prober != 0 || now < silence.until;
    if (standing && silence.answer_for(direction)) silent.push_back(addr);
  }
  return silent;
}

asio::awaitable<Result<void>> SilentWorkers::hear_now(std::string addr, WorkerDirection direction,
                                                      std::chrono::nanoseconds bound) {
  const rt::Clock::time_point deadline = rt::deadline_after(bound);
  for (;;) {
    std::shared_ptr<rt::Event> changed;
    SdkError remembered = SdkError::internal("");
    {
      std::lock_guard lock(mu_);
      Silence* silence = live(addr, options_.clock());
      if (silence == nullptr || !silence->answer_for(direction)) co_return Result<void>();
      remembered = *silence->answer_for(direction);
      // Nobody asks the worker any more (closed): the memory's answer.
      if (silence->prober == 0) co_return remembered;
      silence->hurried = true;
      if (silence->nudge) silence->nudge->set();
      changed = silence->changed;
    }
    rt::Timed<void> heard = co_await rt::with_deadline(changed->wait(), deadline);
    if (heard.timed_out()) co_return remembered;
  }
}

std::optional<WorkerDirection> SilentWorkers::next_question(const std::string& addr,
                                                            std::uint64_t prober) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  // Ended by a refusal, or remembered anew since, with a probe of its own.
  if (closed_ || it == by_addr_.end() || it->second.prober != prober) return std::nullopt;
  return it->second.reads ? WorkerDirection::kRead : WorkerDirection::kWrite;
}

bool SilentWorkers::answered(const std::string& addr, std::uint64_t prober,
                             WorkerDirection direction, WorkerClient& client, HeardSink* sink) {
  {
    std::lock_guard lock(mu_);
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end() || it->second.prober != prober) return false;
    Silence& silence = it->second;
    (direction == WorkerDirection::kRead ? silence.reads : silence.writes).reset();
    if (silence.reads || silence.writes) {
      silence.changed->set();
      silence.changed = std::make_shared<rt::Event>();
      return true;
    }
    // One step for whoever asks the memory: an operation that took the
    // client, and so has used the worker again, is never told afterwards
    // that the worker is silent.
    if (sink != nullptr) sink->heard(addr, client);
    erase(it, options_.clock());
  }
  KLOG_DEBUG(kTarget, "silent worker answered again", log::text("addr", addr));
  return false;
}

void SilentWorkers::renew(const std::string& addr, std::uint64_t prober) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end() && it->second.prober == prober) {
    it->second.until = rt::saturating_add(options_.clock(), options_.silence_ttl);
  }
}

void SilentWorkers::ended_by_refusal(const std::string& addr, std::uint64_t prober) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end() && it->second.prober == prober) erase(it, options_.clock());
}

asio::awaitable<void> SilentWorkers::nap(const std::string& addr, std::uint64_t prober,
                                         std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) co_return;
  std::shared_ptr<rt::Event> nudge = std::make_shared<rt::Event>();
  {
    std::lock_guard lock(mu_);
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end() || it->second.prober != prober) co_return;
    if (std::exchange(it->second.hurried, false)) co_return;
    it->second.nudge = nudge;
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
  std::lock_guard lock(mu_);
  probes_.erase(prober);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end() && it->second.prober == prober) {
    // The memory now ends with its time-to-live, or with a new probe that a
    // fresh silence starts.
    it->second.prober = 0;
    it->second.nudge.reset();
    it->second.changed->set();
    it->second.changed = std::make_shared<rt::Event>();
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
