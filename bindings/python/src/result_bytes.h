#pragma once
// Read results as Python bytes, with the data crossing into Python memory
// once.
//
// A whole-file or range read asks its allocator once, with the exact size,
// before any block is read. ResultBytes answers with the buffer of a fresh
// bytes object whenever the asking thread may hold the interpreter lock: it
// holds it already (a step on the event loop's thread), or, for a result of
// 1 MiB or more, it is a Python thread that let it go (the blocking road's
// own thread, or the loop's thread after a long drain), which takes it for
// the allocation only. The read then gathers straight into that object and
// the result is the object itself: one copy, and only the file's size in
// memory. The SDK asks for a result that large on the read's own thread,
// never on gRPC's thread running steps at the end of a reaction
// (io/file_reader.h, kLargeResultBytes), so the blocking road's thread gets
// to answer even after a GetStatus answered there. A runtime worker never
// takes the lock: there, and for a smaller result on a thread without it,
// the read falls back to the SDK's heap buffer and the bytes object is
// filled from it at delivery (two copies, twice the memory for a moment).
//
// Either way a large fresh buffer is advised for huge pages before it is
// filled (os/memory.h): its first touch, not the copy, dominates the cost.

#include <atomic>
#include <cstddef>
#include <memory>

#include "io/file_reader.h"
#include "py.h"
#include "pyref.h"

namespace korvane::py {

// The target of one read.
class ResultBytes {
 public:
  // The read's allocator (called on any thread, without the lock); it
  // shares `target`, which the delivery uses afterwards.
  static FileBufferAllocator allocator(std::shared_ptr<ResultBytes> target);

  // Under the lock, at delivery: the bytes object the read of `target`'s
  // allocator filled, or a new one holding a copy of `bytes`. The filled
  // object itself goes to Python only when nothing else still holds its
  // memory: another holder is a read that outlived its waiter (an io_uring
  // page read after its time-out) and may still write there, so Python then
  // gets a copy and the object stays with that holder. A new reference, or
  // null with the Python error set.
  static PyObject* to_python(std::shared_ptr<ResultBytes> target, FileBytes bytes);

  // Whether the bytes object for the read could not be made (memory): the
  // read then fails, and the caller raises MemoryError in place of the read's
  // own error.
  bool out_of_memory() const { return out_of_memory_.load(std::memory_order_relaxed); }

 private:
  // Lock held (the caller's or taken for this), or fails with the Python
  // error set.
  Result<FileBufferAllocation> make_object(std::size_t size);

  // The object the read fills, once allocated. The read's hold on the memory
  // is a hold on it, not on the target: a read that allocates again (a retry)
  // leaves the earlier object to whatever still holds that one. Dropped on
  // any thread.
  std::shared_ptr<PyRef> object_;
  std::atomic<bool> out_of_memory_{false};
};

// A fresh bytes object of `size` bytes, not filled yet, its buffer advised
// for huge pages before anything touches it; the caller fills it before any
// Python code sees it. Lock held; null with the Python error set.
PyObject* new_unfilled_bytes(std::size_t size);

}  // namespace korvane::py
