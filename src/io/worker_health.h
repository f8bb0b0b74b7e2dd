#pragma once

// What a failed call on a worker says about the worker, and what follows
// from it: the one rule of every road that reaches workers (the readers'
// block access, the file writer, the short-circuit factory's local opens,
// the Python worker clients and positioned read), so that a worker is
// judged the same way whichever road met it.
//
//   verdict           error, by its kind (never its text)        what follows
//   kSilent           a wait on the worker ran out               marked failed in the operation's
//                     (DEADLINE_EXCEEDED), a connect or SASL     snapshot, pooled clients dropped,
//                     exchange that timed out                    the silence remembered by the pool
//   kUnreachable      Transport (refused, unreachable), or       marked failed, pooled clients
//                     UNAVAILABLE (the connection went away)     dropped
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
// A worker's pooled clients are dropped so that the next user connects
// afresh instead of reusing a channel in gRPC's reconnect backoff, or one
// whose session a restarted worker no longer knows.

#include <string_view>

#include "block/router.h"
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
// `pool`. Returns the verdict.
WorkerVerdict note_worker_failure(WorkerClientPool& pool, const WorkerSnapshot* snapshot,
                                  FailedWorker worker, const SdkError& error,
                                  Blame blame = Blame::kByKind);

// Marks failed in `snapshot` every worker that `pool` remembers as silent,
// before a choice of worker for new work (a write's next block, its UFS
// stream): a write cannot move its bytes elsewhere once sent, so it must not
// start on a worker that another operation already found silent. The
// snapshot's choice rule is otherwise its own (with every worker failed it
// still picks one). Costs one atomic load while the pool remembers none.
void avoid_silent_workers(const WorkerClientPool& pool, const WorkerSnapshot& snapshot);

}  // namespace korvane
