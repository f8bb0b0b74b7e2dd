/*
 * Logs calls and keeps running counters, with one mutex over all of it. begin gives a call its
 * sequence number, by which the later updates find its record again, and done takes the call out
 * of flight and wakes the waits. Readers select records, counters or peers by method and server
 * patterns. Forgetting the records leaves the calls in flight alone: their later updates find no
 * record, yet their counters still come down.
 */
#include "fake_cluster/records.h"

#include <algorithm>
#include <tuple>

namespace korvane::fake {

std::string CallRecord::method_name() const {
  auto slash = method.rfind('/');
  return slash == std::string::npos ? method : method.substr(slash + 1);
}

// A bare name must equal the whole part after the last slash: "GetStatus" matches
// "/pkg.Service/GetStatus", while "Status" does not.
bool method_matches(const std::string& pattern, const std::string& full_method) {
  if (pattern.empty() || pattern == full_method) return true;
  auto slash = full_method.rfind('/');
  return slash != std::string::npos &&
         full_method.compare(slash + 1, std::string::npos, pattern) == 0;
}

// "worker" matches "worker12" but not "worker1a"; "worker1" matches itself alone, not "worker12".
bool server_matches(const std::string& pattern, const std::string& server) {
  if (pattern.empty() || pattern == server) return true;
  // "master" and "worker" stand for every server of that role.
  return (pattern == "master" || pattern == "worker") && server.rfind(pattern, 0) == 0 &&
         server.size() > pattern.size() &&
         std::all_of(server.begin() + pattern.size(), server.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t Recorder::begin(const std::string& server, const std::string& method,
                         std::optional<std::string> channel_id, std::string peer) {
  std::lock_guard lk(mu_);
  uint64_t seq = next_seq_++;
  auto& peers = peers_[server];
  if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
  CallRecord& r = records_.emplace_back();
  r.seq = seq;
  r.server = server;
  r.method = method;
  r.channel_id = std::move(channel_id);
  r.peer = std::move(peer);
  Key key{server, method};
  // Each call counts under its server and, with an empty server name, under
  // the method alone, so that the in-flight maximum across servers is exact.
  auto& live = live_[seq];
  live = {&counters_[key], &counters_[Key{std::string(), method}]};
  // in_flight rises only here, so taking the maximum at this point catches every peak.
  for (MethodCounters* c : live) {
    ++c->calls;
    ++c->in_flight;
    c->max_in_flight = std::max(c->max_in_flight, c->in_flight);
  }
  return seq;
}

void Recorder::add_request(uint64_t seq, std::string bytes) {
  std::lock_guard lk(mu_);
  CallRecord* r = find_locked(seq);
  if (!r) return;
  // With keeping off, an empty string still goes in, so the size of requests remains the number of
  // messages.
  r->requests.push_back(keep_requests_ ? std::move(bytes) : std::string());
  cv_.notify_all();
}

void Recorder::add_response(uint64_t seq) {
  std::lock_guard lk(mu_);
  if (CallRecord* r = find_locked(seq)) ++r->responses;
}

void Recorder::finish(uint64_t seq, int code, std::string message) {
  std::lock_guard lk(mu_);
  CallRecord* r = find_locked(seq);
  if (!r) return;
  r->finished = true;
  r->status_code = code;
  r->status_message = std::move(message);
}

void Recorder::done(uint64_t seq, bool cancelled) {
  std::lock_guard lk(mu_);
  if (CallRecord* r = find_locked(seq)) {
    r->done = true;
    r->cancelled = cancelled;
  }
  // Looked up apart from the record, which a clear may have dropped. Erasing the entry keeps a
  // repeated done from lowering the counters twice.
  if (auto it = live_.find(seq); it != live_.end()) {
    for (MethodCounters* c : it->second) {
      if (c->in_flight > 0) --c->in_flight;
    }
    live_.erase(it);
  }
  cv_.notify_all();
}

std::vector<CallRecord> Recorder::records(const RecordFilter& filter) const {
  std::lock_guard lk(mu_);
  std::vector<CallRecord> out;
  for (size_t i = first_after_locked(filter.since); i < records_.size(); ++i) {
    const CallRecord& r = records_[i];
    if (method_matches(filter.method, r.method) && server_matches(filter.server, r.server))
      out.push_back(r);
  }
  return out;
}

void Recorder::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
  // Numbering goes on across a clear, so an older number falls below first_seq_ and can never
  // reach a newer call's record.
  first_seq_ = next_seq_;
  peers_.clear();
  for (auto& [key, c] : counters_) {
    c.calls = 0;
    // With 3 calls in flight, calls restarts at 0 and the maximum at 3.
    c.max_in_flight = c.in_flight;
  }
}

// Every call sits in two counters, and a query reads one kind only, or it would count twice. If
// worker0 and worker1 each served one call at different times, an empty server gives a maximum of
// 1, while "worker" gives 1 + 1 = 2.
MethodCounters Recorder::counters(const std::string& method, const std::string& server) const {
  std::lock_guard lk(mu_);
  MethodCounters sum;
  for (auto& [key, c] : counters_) {
    if (!method_matches(method, key.method)) continue;
    // An empty server pattern reads the per-method totals only.
    if (server.empty() ? !key.server.empty()
                       : (key.server.empty() || !server_matches(server, key.server)))
      continue;
    sum.calls += c.calls;
    sum.in_flight += c.in_flight;
    // Across several methods or servers the maxima add up to an upper bound.
    sum.max_in_flight += c.max_in_flight;
  }
  return sum;
}

size_t Recorder::connections(const std::string& server) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [name, peers] : peers_) {
    if (server_matches(server, name)) n += peers.size();
  }
  return n;
}

// Tests live_ rather than the records, so calls begun before a clear are still waited for.
bool Recorder::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return live_.empty(); });
}

// Recounts from the records on each wake-up, so calls forgotten by a clear no longer count towards
// n.
bool Recorder::wait_done(const RecordFilter& filter, size_t n,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t count = 0;
    for (size_t i = first_after_locked(filter.since); i < records_.size(); ++i) {
      const CallRecord& r = records_[i];
      if (r.done && method_matches(filter.method, r.method) &&
          server_matches(filter.server, r.server))
        ++count;
    }
    return count >= n;
  });
}

CallRecord* Recorder::find_locked(uint64_t seq) {
  // The first test keeps the unsigned subtraction from wrapping. With first_seq_ 5 and three
  // records, 7 gives index 2 and 8 gives null.
  if (seq < first_seq_ || seq - first_seq_ >= records_.size()) return nullptr;
  return &records_[seq - first_seq_];
}

size_t Recorder::first_after_locked(uint64_t since) const {
  // With first_seq_ 5 and three records, since 4 gives index 0, 6 gives 2, and 100 is cut to 3,
  // where the callers' loops end at once.
  return since < first_seq_ ? 0 : std::min<uint64_t>(since - first_seq_ + 1, records_.size());
}

void Recorder::keep_requests(bool keep) {
  std::lock_guard lk(mu_);
  keep_requests_ = keep;
}

}  // namespace korvane::fake
