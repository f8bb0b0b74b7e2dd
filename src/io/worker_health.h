#pragma once

// What a failed call on a worker says about the worker, and what follows
// from it: the one rule of every road that reaches workers (the readers'
// block access, the file writer, the short-circuit factory's local opens,
// the Python worker clients and positioned read), so that a worker is
// judged the same way whichever road met it.
//
//   verdict           error, by its kind (never its text)        what follows
//   kSilent           a wait on the worker ran out               pooled clients dropped, the
//                     (DEADLINE_EXCEEDED), a connect or SASL     silence remembered by the pool
//                     exchange that timed out                    for the call's direction; the
//                                                                operation's snapshot follows
//                                                                that memory (follow_silences)
//   kUnreachable      Transport (refused, unreachable), or       marked failed in the snapshot,
//                     UNAVAILABLE (the connection went away)     pooled clients dropped
//   kRefusedSession   AuthenticationFailed, UNAUTHENTICATED:     pooled clients dropped (every
//                     the worker forgot the connection's         call on them would be refused);
//                     session (it expired, the worker            the worker is fine: not marked
//                     restarted)
//   kStreamCancelled  CANCELLED: a worker shutting down resets   pooled clients dropped (it may be
//                     its streams, and the reset may be read     back by now, without the old
//                     before the connection's end                session); not marked
//   kOther            anything else: a refusal of this request   nothing
//
// kSilent and kUnreachable mean the worker is gone for the operation: a
// read goes to another worker (io/block_access.h). A failure that is the
// worker's whatever its kind (a connect that failed, a block write it did
// not take: Blame::kWorker) counts as kUnreachable unless it says more
// (silent).
//
// A silent worker is not marked in the snapshot: the pool's memory is the
// one authority on it, ending as soon as the worker answers its probe, and a
// snapshot that follows it never avoids a worker the pool has heard from.
//
// A worker's pooled clients are dropped so that the next user connects
// afresh instead of reusing a channel in gRPC's reconnect backoff, or one
// whose session a restarted worker no longer knows.

#include <memory>
#include <string>
#include <string_view>

#include "block/router.h"
#include "client/silent_workers.h"
#include "error.h"

namespace korvane {

class WorkerClientPool;
class WorkerSnapshot;

enum class WorkerVerdict {
  kSilent,
  kUnreachable,
  kRefusedSession,
  kStreamCancelled,
  kOther,
};

// Whose a failure is.
enum class Blame {
  kByKind,  // the error's kind decides
  kWorker,  // the worker's, whatever the kind
};

WorkerVerdict judge_worker_error(const SdkError& error, Blame blame = Blame::kByKind);

// Whether the verdict means that the worker is gone for the operation.
constexpr bool worker_gone(WorkerVerdict verdict) {
  return verdict == WorkerVerdict::kSilent || verdict == WorkerVerdict::kUnreachable;
}
inline bool worker_gone(const SdkError& error) { return worker_gone(judge_worker_error(error)); }

// The worker a call failed on.
struct FailedWorker {
  // "host:port": the pool's key.
  std::string_view address;
  // The snapshot's key; null when there is no snapshot to mark.
  const WorkerNetAddress* record = nullptr;
};

// Judges `error` and acts on the verdict (table above): marks the worker in
// `snapshot` (null: an operation without one) and drops or remembers in
// `pool`, a silence for `direction` (the kind of call that met it). Returns
// the verdict.
WorkerVerdict note_worker_failure(WorkerClientPool& pool, const WorkerSnapshot* snapshot,
                                  FailedWorker worker, const SdkError& error,
                                  WorkerDirection direction, Blame blame = Blame::kByKind);

// Makes `snapshot` count as failed, whenever it chooses, every worker that
// `pool` remembers as silent for `direction` at that moment: new work starts
// on workers no operation has found silent lately (a write cannot move its
// bytes elsewhere once sent), and a worker the pool has heard from again is
// chosen again at once. The snapshot's choice rule is otherwise its own
// (with every worker failed it still picks one, and the operation then has
// the pool hear from it: WorkerClientPool::hear_now). Costs
// one atomic load per check while the pool remembers none. The snapshot
// holds the pool.
void follow_silences(std::shared_ptr<const WorkerClientPool> pool, WorkerSnapshot& snapshot,
                     WorkerDirection direction);

}  // namespace korvane
