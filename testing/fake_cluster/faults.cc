/*
 * Keeps an ordered list of scripted faults and decides which one, if any, an incoming call meets.
 * take() walks the list in the order of add(), and each entry carries its own counts of matching
 * calls seen and of uses. Held calls wait in released() on a release counter that release_held()
 * raises. One mutex guards the entries and the counter.
 */
#include "fake_cluster/faults.h"

#include <utility>

#include "fake_cluster/records.h"

namespace korvane::fake {
namespace {

// Both name lookups below read this table, so an action missing here cannot be parsed and is
// printed as "none".
const std::pair<const char*, Fault::Action> kActionNames[] = {
    {"none", Fault::Action::kNone},
    {"status", Fault::Action::kStatus},
    {"ok_no_message", Fault::Action::kOkNoMessage},
    {"raw_response", Fault::Action::kRawResponse},
    {"end_after_messages", Fault::Action::kEndAfterMessages},
    {"end_after_bytes", Fault::Action::kEndAfterBytes},
    {"empty_frames", Fault::Action::kEmptyFrames},
    {"extra_bytes", Fault::Action::kExtraBytes},
    {"short_ack", Fault::Action::kShortAck},
    {"slow_ack", Fault::Action::kSlowAck},
    {"hang", Fault::Action::kHang},
    {"no_head", Fault::Action::kNoHead},
    {"stall_reads", Fault::Action::kStallReads},
    {"stop_server", Fault::Action::kStopServer},
    {"restart_server", Fault::Action::kRestartServer},
    {"sasl_rounds", Fault::Action::kSaslRounds},
    {"hold", Fault::Action::kHold},
    {"freeze", Fault::Action::kFreeze},
};

// A negative count never runs out; a count of 0 is used up from the start.
bool exhausted(const Fault& f, int64_t used) { return f.count >= 0 && used >= f.count; }

}  // namespace

std::optional<Fault::Action> parse_fault_action(const std::string& name) {
  for (auto& [text, action] : kActionNames) {
    if (name == text) return action;
  }
  return std::nullopt;
}

std::string fault_action_name(Fault::Action action) {
  for (auto& [text, a] : kActionNames) {
    if (a == action) return text;
  }
  return "none";
}

void FaultBook::add(Fault fault) {
  std::lock_guard lk(mu_);
  // Overwrites whatever the caller set, so releases made before this point do not count for this
  // fault.
  fault.releases_before = releases_;
  entries_.push_back(Entry{std::move(fault)});
}

void FaultBook::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

std::vector<Fault> FaultBook::list() const {
  std::lock_guard lk(mu_);
  std::vector<Fault> out;
  for (auto& e : entries_) {
    if (!exhausted(e.fault, e.used)) out.push_back(e.fault);
  }
  return out;
}

std::optional<Fault> FaultBook::take(const std::string& method, const std::string& server,
                                     const std::optional<std::string>& path, bool question) {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) {
    const Fault& f = e.fault;
    if (exhausted(f, e.used) || !method_matches(f.method, method) ||
        !server_matches(f.server, server))
      continue;
    if (!f.path.empty() && (!path || *path != f.path)) continue;
    if (f.question && !question) continue;
    // A call within the skip is counted, then offered to later entries. With skip 2 and count 1,
    // the first two matching calls pass and the third takes the fault.
    if (e.seen++ < f.skip) continue;
    ++e.used;
    return f;
  }
  return std::nullopt;
}

// Ignores path, question and skip, so take() may still find nothing after a true here.
bool FaultBook::any_for(const std::string& method, const std::string& server) const {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) {
    if (!exhausted(e.fault, e.used) && method_matches(e.fault.method, method) &&
        server_matches(e.fault.server, server)) {
      return true;
    }
  }
  return false;
}

// False when the wait runs out first. A hold stamped 1 goes on once the counter reaches 2.
bool FaultBook::released(const Fault& hold, std::chrono::milliseconds wait) const {
  std::unique_lock lk(mu_);
  return released_cv_.wait_for(lk, wait, [&] { return releases_ > hold.releases_before; });
}

void FaultBook::release_held() {
  {
    std::lock_guard lk(mu_);
    ++releases_;
  }
  released_cv_.notify_all();
}

}  // namespace korvane::fake
