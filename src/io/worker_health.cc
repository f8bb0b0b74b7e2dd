/*
 * Turns the error of a failed worker call into a verdict and applies it to the client pool and to
 * the snapshot of the operation at hand. Judging changes nothing by itself; note_worker_failure
 * judges, acts, then hands the verdict back to its caller. Silences recorded in the pool reach a
 * snapshot through the predicate that follow_silences installs, not through a mark.
 */
#include "io/worker_health.h"

#include <string>

#include "block/snapshot.h"
#include "client/worker.h"
#include "client/worker_pool.h"

namespace korvane {

WorkerVerdict judge_worker_error(const SdkError& error, Blame blame) {
  // Tested before the blame, so a timed-out connect counts as silent even under Blame::kWorker.
  if (worker_silent(error)) return WorkerVerdict::kSilent;
  if (blame == Blame::kWorker) return WorkerVerdict::kUnreachable;
  if (error.is(SdkError::Kind::Transport)) return WorkerVerdict::kUnreachable;
  if (error.is(SdkError::Kind::AuthenticationFailed)) return WorkerVerdict::kRefusedSession;
  // An error without a gRPC code is read as kOk, which has no case of its own and ends in kOther.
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
                                  FailedWorker worker, const SdkError& error,
                                  WorkerDirection direction, Blame blame) {
  const WorkerVerdict verdict = judge_worker_error(error, blame);
  switch (verdict) {
    case WorkerVerdict::kSilent:
      // Dropped first: the pool's probe of a silent worker must find the
      // slots empty, not the connection that went silent.
      pool.invalidate(worker.address);
      pool.remember_silent(worker.address, error, direction);
      break;
    case WorkerVerdict::kUnreachable:
      // Without a snapshot or a record there is nothing to mark, but the pooled clients are still
      // dropped.
      if (snapshot != nullptr && worker.record != nullptr)
        snapshot->mark_worker_failed(*worker.record);
      pool.invalidate(worker.address);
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

void follow_silences(std::shared_ptr<const WorkerClientPool> pool, WorkerSnapshot& snapshot,
                     WorkerDirection direction) {
  snapshot.avoid_also([pool = std::move(pool), direction](const WorkerNetAddress& address) {
    // The cheap any_silent check goes first, so the address is worked out only while some worker
    // is remembered.
    return pool->any_silent() && pool->silent(worker_rpc_address(address), direction);
  });
}

}  // namespace korvane
