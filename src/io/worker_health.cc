#include "io/worker_health.h"

#include <algorithm>
#include <string>
#include <vector>

#include "block/snapshot.h"
#include "client/worker.h"
#include "client/worker_pool.h"

namespace korvane {

WorkerVerdict judge_worker_error(const SdkError& error, Blame blame) {
  if (worker_silent(error)) return WorkerVerdict::kSilent;
  if (blame == Blame::kWorker) return WorkerVerdict::kUnreachable;
  if (error.is(SdkError::Kind::Transport)) return WorkerVerdict::kUnreachable;
  if (error.is(SdkError::Kind::AuthenticationFailed)) return WorkerVerdict::kRefusedSession;
  switch (error.grpc_code().value_or(GrpcStatus::kOk)) {
    case GrpcStatus::kUnavailable:
      return WorkerVerdict::kUnreachable;
    case GrpcStatus::kUnauthenticated:
      return WorkerVerdict::kRefusedSession;
    case GrpcStatus::kCancelled:
      return WorkerVerdict::kStreamCancelled;
    default:
      return WorkerVerdict::kOther;
  }
}

WorkerVerdict note_worker_failure(WorkerClientPool& pool, const WorkerSnapshot* snapshot,
                                  FailedWorker worker, const SdkError& error, Blame blame) {
  const WorkerVerdict verdict = judge_worker_error(error, blame);
  switch (verdict) {
    case WorkerVerdict::kSilent:
    case WorkerVerdict::kUnreachable:
      if (snapshot != nullptr && worker.record != nullptr)
        snapshot->mark_worker_failed(*worker.record);
      // Dropped first: the pool's probe of a silent worker must find the
      // slots empty, not the connection that went silent.
      pool.invalidate(worker.address);
      if (verdict == WorkerVerdict::kSilent) pool.remember_silent(worker.address, error);
      break;
    case WorkerVerdict::kRefusedSession:
    case WorkerVerdict::kStreamCancelled:
      pool.invalidate(worker.address);
      break;
    case WorkerVerdict::kOther:
      break;
  }
  return verdict;
}

void avoid_silent_workers(const WorkerClientPool& pool, const WorkerSnapshot& snapshot) {
  const std::vector<std::string> silent = pool.silent_addresses();
  if (silent.empty()) return;
  for (const WorkerInfo& worker : snapshot.workers()) {
    if (!worker.has_address()) continue;
    const std::string address = worker_rpc_address(worker.address());
    if (std::find(silent.begin(), silent.end(), address) != silent.end()) {
      snapshot.mark_worker_failed(worker.address());
    }
  }
}

}  // namespace korvane
