#pragma once

// WorkerSnapshot: the routing state of one read, write or stream.
//
// A snapshot shares the router's worker list and ring as they stood when the
// operation began (no record is copied) and keeps a failure record of its
// own: a worker marked failed is skipped by this snapshot's selections for
// failure_ttl (60 s) and is chosen again afterwards. No other snapshot and
// not the router ever see these failures; a router refresh after the
// snapshot was taken does not change it.
//
// Failed workers are remembered by their address record (host, or "unknown"
// when absent; RPC port, or 0), never by a "host:port" text that would have
// to be split again, so IPv6 hosts ("::1") need no care. Every worker
// without host and port shares one record.
//
// Besides its own marks, a snapshot may follow a memory kept elsewhere
// (avoid_also): the workers it names count as failed while it names them,
// no longer (the worker pool's memory of silent workers, which ends when a
// worker answers again).
//
// Thread safety: every operation may run on any thread, also concurrently.
// The failure record is made by the first mark; until then checks and
// sweeps cost one atomic load.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "block/router.h"

namespace korvane {

class WorkerSnapshot {
 public:
  WorkerSnapshot(RoutingView view, std::chrono::nanoseconds failure_ttl, MonotonicClock clock);
  WorkerSnapshot(WorkerSnapshot&& other) noexcept;
  WorkerSnapshot& operator=(WorkerSnapshot&&) = delete;
  WorkerSnapshot(const WorkerSnapshot&) = delete;
  ~WorkerSnapshot();

  // The router's rule on this snapshot: the local worker unless failed or
  // without an address, else the first eligible ring worker, else the ring
  // worker at the block's position whatever its state. Sweeps expired
  // failures first. Errors: "no workers registered", "no suitable worker
  // for block_id=<id>" (NoWorkerAvailable).
  Result<WorkerInfo> select_worker_for_block(std::int64_t block_id) const;
  // The same, for a caller that must reach the worker: a worker without an
  // address record is Internal `no_address`.
  Result<WorkerInfo> select_worker_with_address(std::int64_t block_id,
                                                std::string_view no_address) const;
  // A worker drawn uniformly by `rng` among those with an address that are
  // not failed, or among all when every one is (the writer's UFS stream).
  // Sweeps expired failures first. Errors: NoWorkerAvailable "no workers
  // registered"; Internal `no_address` when the one drawn has no address.
  Result<WorkerInfo> pick_unfailed_worker(std::mt19937_64& rng, std::string_view no_address) const;

  // Marks the worker failed now (again: restarts its time).
  void mark_worker_failed(const WorkerNetAddress& address) const;
  // Failed: marked less than failure_ttl ago, or named by avoid_also.
  bool is_worker_failed(const WorkerNetAddress& address) const;
  // Marked failed by this snapshot less than failure_ttl ago.
  bool is_marked_failed(const WorkerNetAddress& address) const;
  // Also counts as failed every worker `avoided` names when asked (set
  // before the snapshot is shared; empty: none).
  using Avoided = std::function<bool(const WorkerNetAddress&)>;
  void avoid_also(Avoided avoided) { avoided_ = std::move(avoided); }
  // Drops the records that time has already moved back to "not failed".
  void sweep_failed_workers() const;
  // Records kept (failed or expired but not swept yet).
  std::size_t failed_count() const;

  // The next worker of the list at or after `cursor` that has an address and
  // is not failed; the cursor moves past it. nullopt when the list ends.
  std::optional<WorkerInfo> first_unfailed_worker(std::size_t& cursor) const;

  const WorkerList& workers() const { return *view_.workers; }
  std::optional<std::int64_t> local_worker_id() const { return view_.local_worker_id; }

 private:
  struct Failures;

  std::shared_ptr<Failures> failures() const;
  std::shared_ptr<Failures> failures_or_make() const;

  RoutingView view_;
  std::chrono::nanoseconds failure_ttl_;
  MonotonicClock clock_;
  Avoided avoided_;
  mutable std::atomic<std::shared_ptr<Failures>> failures_;
};

}  // namespace korvane
