#pragma once
// AsyncFileWriter and FileWriter: a new file streamed into the cluster with
// write(data) calls and ended by close() (commit) or cancel() (abandon).
// AsyncFileWriter's methods return awaitables (the bridge); FileWriter runs
// the same operations to their end on the calling thread with the
// interpreter lock released, behind the streaming guard (kStreamingGuardTexts:
// refused inside the runtime and inside a running asyncio loop).
//
// Each writer object holds a copy of the path (for __repr__ only) and a
// shared WriterSlot: a FIFO asynchronous mutex over the SDK writer, which
// close() and cancel() take out for good as soon as they hold the mutex,
// before the SDK call. Every operation holds its own share of the slot, so a
// write in flight outlives the object.
//
// A method, in this order: argument binding, the receiver check, the data
// copy (write) or the exc_type check (FileWriter.__exit__: None or a class),
// then the road. Whatever fails up to the road leaves the writer untouched: a
// refused call (no running loop, the guard) drops its operation unrun, and
// the closed check lies inside the operation, so a FileWriter that is closed
// still gets the guard's refusal inside a running loop.
//
// Order: an operation asks for the slot's mutex in its very first step, and
// that step runs inside the method: on the blocking road always, on the
// awaitable road whenever the loop's channel is not being run by a runtime
// worker (which queues first steps in call order instead; bridge.cc). The
// mutex is granted in request order, so calls on one writer from one thread
// take effect in the order they were made, whenever their awaitables are
// awaited: gather(w.write(a), w.write(b), w.close()) writes a, then b, then
// commits. Do not put a wait before the lock request in an operation.
//
// Operations:
//   write  -> the number of bytes of the copied data (0 for empty data);
//             "<Class> is closed" (RuntimeError) after close()/cancel(); an
//             SDK failure as its exception class. A write that failed, or
//             was abandoned by a cancelled awaitable after it began, leaves
//             the SDK writer failed for good: every later write() raises
//             that error again, close() raises (no CompleteFile is sent,
//             the written blocks are removed), cancel() yields None.
//   close  -> None; the SDK close's failure as its exception class (the
//             object is closed either way); nothing on a closed writer.
//   cancel -> None, always; nothing on a closed writer.
//   __aexit__/__exit__: cancel when an exception type is given, else close;
//             the awaitable yields None, __exit__ returns False.
//   Cancelling an awaitable: while it waits for the mutex, nothing happened;
//   inside the SDK call, that call is abandoned (see write above; a close or
//   cancel leaves the object closed).
//
// A writer object released while its SDK writer is still open (no close(),
// no cancel()) drops the SDK writer on the releasing thread, whichever it
// is: the SDK logs a warning, cancels its open streams on the spot and runs
// the removal of the written blocks and of the incomplete file as a detached
// task on the runtime. No CompleteFile is sent. A forked child lets go of a
// writer it inherited without destroying it (that would cancel the parent's
// streams and delete the parent's file). Nothing here takes the interpreter lock outside the
// methods themselves: runtime threads never wait for it.

#include <memory>
#include <optional>
#include <string>

#include "bridge.h"
#include "korvane/file.pb.h"
#include "rpc/pb.h"
#include "types.h"

namespace korvane {
class FileSystemContext;
}

namespace korvane::py {

// The operation behind both clients' create_file: creates `path` through the
// SDK writer with `options` (none: the SDK's defaults, which create missing
// parents) and yields a new writer object of class `cls`
// (ClassId::AsyncFileWriter or ClassId::FileWriter) that shows `path` as
// given. A failed create yields the SDK error's exception; no object is made.
// A result discarded before delivery (a cancelled awaitable) drops the new
// SDK writer, which cleans up like a released writer object.
Operation create_file_writer(ClassId cls, std::shared_ptr<FileSystemContext> context,
                             std::string path, std::optional<pb::file::CreateFilePOptions> options);

// The writer class a client's create_file yields: FileWriter for the
// blocking Korvane, AsyncFileWriter otherwise.
inline ClassId writer_class_for(ClassId client) {
  return client == ClassId::Korvane ? ClassId::FileWriter : ClassId::AsyncFileWriter;
}

}  // namespace korvane::py
