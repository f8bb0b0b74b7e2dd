#pragma once
// The worker block clients, AsyncWorkerClient and WorkerClient: one named
// worker's block service, read a byte range of one block at a time.
//
// Both classes hold the same value: the address as given (kept outside the
// slot, so addr and repr work after close()) and a WorkerSlot, a shared FIFO
// async mutex over an optional SDK WorkerClient. Every call in flight holds
// its own reference to the slot. The mutex is held only to copy the client
// out (a read) or to take it out (close), never across I/O: reads on one
// object run concurrently over its one connection, close() waits only for
// the lock, and a read already holding its copy is not cut off by close().
// Lock waiters are served in call order (an operation asks for the lock in
// its first step, which runs inside the method call), so a read called after
// close() fails with "<Class> is closed".
//
// The methods check, in order: argument binding, the receiver, the
// conversions in signature order, the method's own value checks, then the
// road. AsyncWorkerClient's road is run_as_awaitable (a running loop is
// needed; errors of the operation surface when awaited). WorkerClient runs
// the same operation on the calling thread and keeps the interpreter lock
// while it waits, without the blocking guards: inside a running loop it
// simply blocks the loop. Keeping the lock is safe only because the threads
// that drive network I/O never take it: the blocking call's steps run on its
// own thread, which holds the lock already, or on gRPC's thread at the end
// of a reaction (rt/inline_steps.h), which never asks for it; results of
// asynchronous calls elsewhere wait for the lock on their loop's thread or
// the delivery job, never on a runtime thread. On a thread of the runtime
// itself WorkerClient refuses with the internal-fault exception and runs
// nothing (blocking there would stall the runtime).
//
// Neither class can be constructed from Python: objects come from connect,
// connect_simple, and the file-system clients' acquire_worker_for_block.

#include <memory>

#include "bridge.h"
#include "filesystem.h"
#include "py.h"

namespace korvane {
class WorkerClient;
class WorkerClientPool;
}  // namespace korvane

namespace korvane::py {

// The object behind a new AsyncWorkerClient around `client` (the caller's
// own copy of a pooled client: the object shares the pool's connection, not
// its entry, and keeps no reference to any context; a read the worker
// refuses as unauthenticated drops the address's connections from `pool`,
// if it still lives). Its addr is the client's own address. Lock held;
// throws for the caller's call_guarded.
PyObject* new_async_worker_client(WorkerClient client, std::weak_ptr<WorkerClientPool> pool);

// The start function of the file-system clients' acquire_worker_for_block
// row (both clients): converts block_id, takes the handle's context and
// returns the operation. The operation routes the id on a snapshot of the
// context's router (fresh: no failed-worker marks), builds the worker's
// "host:port" (a missing or empty host is 127.0.0.1, a missing port 9203),
// takes a client from the shared pool (no reconnect, no retry; a worker the
// pool remembers as silent fails at once) and yields a new
// AsyncWorkerClient, whose reads wait on the worker at most the read bound.
// Errors: the routing's NoWorkerAvailable, RuntimeError "selected worker has
// no address", the pool's connect error, each mapped.
Operation start_acquire_worker_for_block(const FsCall& call);

}  // namespace korvane::py
