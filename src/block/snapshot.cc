/*
 * Chooses workers from a routing view that stays fixed for the snapshot's life, passing over those
 * that failed recently. A mark writes the address and the clock's time into a record that is
 * created on demand and shared by concurrent callers. Selections first sweep out expired entries,
 * then test each candidate against both the outside predicate and the record. The sweep only frees
 * entries: the failure test compares ages itself, so its answers don't depend on a sweep having
 * run.
 */
#include "block/snapshot.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace korvane {
namespace {

// The failure record of a worker: the "host:port" key of worker_key, kept as its
// two parts.
using FailureKey = std::pair<std::string, std::int32_t>;

FailureKey failure_key(const WorkerNetAddress& address) {
  return {address.has_host() ? address.host() : std::string("unknown"),
          address.has_rpc_port() ? address.rpc_port() : 0};
}

}  // namespace

// `mu` guards `marked`. `count` follows the map's size and changes only under the exclusive lock,
// but is atomic so that sweeps and failed_count() can read it without locking.
struct WorkerSnapshot::Failures {
  mutable std::shared_mutex mu;
  std::map<FailureKey, std::chrono::steady_clock::time_point> marked;
  std::atomic<std::size_t> count{0};
};

WorkerSnapshot::WorkerSnapshot(RoutingView view, std::chrono::nanoseconds failure_ttl,
                               MonotonicClock clock)
    : view_(std::move(view)), failure_ttl_(failure_ttl), clock_(std::move(clock)) {
  // A null list becomes an empty one, so the methods below can dereference `workers` unchecked.
  if (view_.workers == nullptr) view_.workers = std::make_shared<const WorkerList>();
}

// An atomic can't be moved, so the record's pointer is exchanged out: marks made so far go along,
// and `other` is left without a record.
WorkerSnapshot::WorkerSnapshot(WorkerSnapshot&& other) noexcept
    : view_(std::move(other.view_)),
      failure_ttl_(other.failure_ttl_),
      clock_(std::move(other.clock_)),
      avoided_(std::move(other.avoided_)),
      failures_(other.failures_.exchange(nullptr)) {}

WorkerSnapshot::~WorkerSnapshot() = default;

std::shared_ptr<WorkerSnapshot::Failures> WorkerSnapshot::failures() const {
  return failures_.load();
}

std::shared_ptr<WorkerSnapshot::Failures> WorkerSnapshot::failures_or_make() const {
  std::shared_ptr<Failures> current = failures_.load();
  if (current != nullptr) return current;
  auto fresh = std::make_shared<Failures>();
  // Concurrent first marks: one record wins, the others use it.
  if (failures_.compare_exchange_strong(current, fresh)) return fresh;
  // The failed exchange has loaded the winner's pointer into `current`. The strong form matters: a
  // spurious failure would leave null here.
  return current;
}

void WorkerSnapshot::mark_worker_failed(const WorkerNetAddress& address) const {
  std::shared_ptr<Failures> f = failures_or_make();
  const auto now = clock_();
  std::unique_lock lock(f->mu);
  auto [it, inserted] = f->marked.insert_or_assign(failure_key(address), now);
  // Marking a known address again only replaces its time, so it must not be counted twice.
  if (inserted) f->count.fetch_add(1);
}

bool WorkerSnapshot::is_worker_failed(const WorkerNetAddress& address) const {
  if (avoided_ && avoided_(address)) return true;
  return is_marked_failed(address);
}

bool WorkerSnapshot::is_marked_failed(const WorkerNetAddress& address) const {
  std::shared_ptr<Failures> f = failures();
  if (f == nullptr) return false;
  std::shared_lock lock(f->mu);
  auto it = f->marked.find(failure_key(address));
  if (it == f->marked.end()) return false;
  // A clock reading earlier than the mark counts as age zero. With a TTL of 60 s, a mark made at
  // 100 s holds at 159 s and has lapsed at 160 s.
  const auto age = std::max(clock_() - it->second, std::chrono::steady_clock::duration::zero());
  return age < failure_ttl_;
}

void WorkerSnapshot::sweep_failed_workers() const {
  std::shared_ptr<Failures> f = failures();
  if (f == nullptr || f->count.load() == 0) return;
  // Read before the lock, so a mark stored while this thread waits may be newer than `now`; the
  // clamp below then makes its age zero.
  const auto now = clock_();
  std::unique_lock lock(f->mu);
  const std::size_t removed = std::erase_if(f->marked, [&](const auto& entry) {
    return std::max(now - entry.second, std::chrono::steady_clock::duration::zero()) >=
           failure_ttl_;
  });
  f->count.fetch_sub(removed);
}

std::size_t WorkerSnapshot::failed_count() const {
  std::shared_ptr<Failures> f = failures();
  return f == nullptr ? 0 : f->count.load();
}

Result<WorkerInfo> WorkerSnapshot::select_worker_for_block(std::int64_t block_id) const {
  if (view_.workers->empty()) return SdkError::no_worker_available("no workers registered");
  sweep_failed_workers();
  const std::function<bool(const WorkerNetAddress&)> failed = [this](const WorkerNetAddress& a) {
    return is_worker_failed(a);
  };
  return route_block(view_, block_id, &failed);
}

Result<WorkerInfo> WorkerSnapshot::select_worker_with_address(std::int64_t block_id,
                                                              std::string_view no_address) const {
  Result<WorkerInfo> worker = select_worker_for_block(block_id);
  if (worker && !worker->has_address()) return SdkError::internal(std::string(no_address));
  return worker;
}

Result<WorkerInfo> WorkerSnapshot::pick_unfailed_worker(std::mt19937_64& rng,
                                                        std::string_view no_address) const {
  const WorkerList& workers = *view_.workers;
  if (workers.empty()) return SdkError::no_worker_available("no workers registered");
  sweep_failed_workers();
  std::vector<WorkerInfo> candidates;
  std::size_t cursor = 0;
  while (std::optional<WorkerInfo> w = first_unfailed_worker(cursor)) {
    candidates.push_back(std::move(*w));
  }
  // This fallback also takes in workers without an address, hence the check after the draw. It
  // also keeps `size() - 1` from wrapping, as the list isn't empty.
  if (candidates.empty()) candidates.assign(workers.begin(), workers.end());
  std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
  const WorkerInfo& chosen = candidates[pick(rng)];
  if (!chosen.has_address()) return SdkError::internal(std::string(no_address));
  return chosen;
}

std::optional<WorkerInfo> WorkerSnapshot::first_unfailed_worker(std::size_t& cursor) const {
  const WorkerList& workers = *view_.workers;
  while (cursor < workers.size()) {
    // The cursor advances before the test, so skipped workers aren't tried again: from 0, with
    // only the first worker failed, the second is returned and the cursor is 2.
    const WorkerInfo& w = workers[cursor++];
    if (w.has_address() && !is_worker_failed(w.address())) return w;
  }
  return std::nullopt;
}

}  // namespace korvane
