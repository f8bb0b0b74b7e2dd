#include "file_writer.h"

#include <array>
#include <cstdint>
#include <utility>

#include "args.h"
#include "bytes_arg.h"
#include "call_guard.h"
#include "class_docs.h"
#include "errors.h"
#include "io/file_writer.h"
#include "quote.h"
#include "rt/async_mutex.h"
#include "rt/runtime.h"
#include "runtime.h"

namespace korvane::py {
namespace {

// The SDK writer behind one writer object. `writer` is read and changed only
// by the holder of `mutex`, which hands itself on in request order; it is
// emptied for good by close() and cancel().
struct WriterSlot {
  explicit WriterSlot(std::unique_ptr<KorvaneFileWriter> w) : writer(std::move(w)) {}
  // A writer that crossed fork() belongs to the parent: destroying it would
  // cancel the parent's block stream and send the clean-up of an abandoned
  // file (deleting the parent's file) over the parent's connections. A child
  // lets go of it without destroying it.
  ~WriterSlot() {
    if (rt::process_generation() != generation) {
      (void)writer.release();
      (void)failed_close.release();
    }
  }
  WriterSlot(const WriterSlot&) = delete;
  WriterSlot& operator=(const WriterSlot&) = delete;

  const std::uint64_t generation = rt::process_generation();
  rt::AsyncMutex mutex;
  std::unique_ptr<KorvaneFileWriter> writer;
  // The writer after a failed close(): the object is closed, but a cancel()
  // still discards the incomplete file that close could not.
  std::unique_ptr<KorvaneFileWriter> failed_close;
};

// The native value of both classes; neither field changes after creation.
struct WriterObject {
  std::string path;
  std::shared_ptr<WriterSlot> slot;
};

// ---- operations (no Python object touched, no interpreter lock) ----

// `count` is the result, the copy's length (the SDK is not asked), made
// before the write: a write that took the bytes must not then fail for want
// of memory to report it, or a caller's retry would write them twice.
Operation write_op(std::shared_ptr<WriterSlot> slot, OwnedBytes data, PyRef count,
                   const char* closed_text) {
  auto held = co_await slot->mutex.lock();
  if (!slot->writer) co_return PendingError{ExcClass::RuntimeError, closed_text};
  auto r = co_await slot->writer->write(data.span());
  if (!r) co_return sdk_error_to_py_err(std::move(r).error());
  co_return Outcome::object(std::move(count));
}

// close() (commit) or cancel(). The writer leaves the slot before the SDK
// call, so a failed or abandoned end leaves the object closed all the same,
// and the calls queued behind this one find it closed.
Operation end_op(std::shared_ptr<WriterSlot> slot, bool commit) {
  auto held = co_await slot->mutex.lock();
  std::unique_ptr<KorvaneFileWriter> writer = std::move(slot->writer);
  if (!writer && !commit) writer = std::move(slot->failed_close);
  if (!writer) co_return Outcome::none();
  if (commit) {
    Result<void> closed = co_await writer->close();
    if (!closed) slot->failed_close = std::move(writer);
    co_return sdk_outcome(std::move(closed));
  }
  (void)co_await writer->cancel();  // always succeeds
  co_return Outcome::none();
}

PyObject* stream_guarded_block_on(Operation op) {
  return guarded_block_on(std::move(op), kStreamingGuardTexts);
}

// ---- methods, written once for both classes ----

// What differs between the two classes.
struct WriterKind {
  ClassId id;
  const char* name;
  const char* closed_text;
  PyObject* (*road)(Operation op);
  const char* exit_name;
  bool exit_checks_type;  // FileWriter.__exit__ takes only None or a class
};

constexpr WriterKind kAsyncWriter{.id = ClassId::AsyncFileWriter,
                                  .name = "AsyncFileWriter",
                                  .closed_text = "AsyncFileWriter is closed",
                                  .road = run_as_awaitable,
                                  .exit_name = "__aexit__",
                                  .exit_checks_type = false};
constexpr WriterKind kBlockingWriter{.id = ClassId::FileWriter,
                                     .name = "FileWriter",
                                     .closed_text = "FileWriter is closed",
                                     .road = stream_guarded_block_on,
                                     .exit_name = "__exit__",
                                     .exit_checks_type = true};

constexpr Param kWriteParams[] = {{"data", false, true}};
constexpr Param kExitParams[] = {{"exc_type"}, {"_exc_value"}, {"_traceback"}};

WriterObject& object_of(PyObject* self) { return value_of<WriterObject>(self); }

template <const WriterKind& K>
PyObject* write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    PyObject* data = nullptr;
    bind_args(Signature{K.name, "write", kWriteParams, 1}, args, nargs, kwnames, &data);
    check_receiver(self, K.id);
    // Copied now: the caller may reuse its buffer as soon as this returns.
    OwnedBytes bytes = extract_bytes_like(data);
    PyRef count = uint_from(bytes.span().size());
    return K.road(
        write_op(object_of(self).slot, std::move(bytes), std::move(count), K.closed_text));
  });
}

template <const WriterKind& K, bool Commit>
PyObject* end(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, K.id);
    return K.road(end_op(object_of(self).slot, Commit));
  });
}

template <const WriterKind& K>
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    std::array<PyObject*, 3> bound{};
    bind_args(Signature{K.name, K.exit_name, kExitParams, 3}, args, nargs, kwnames, bound.data());
    check_receiver(self, K.id);
    PyObject* exc_type = bound[0];
    const bool raised = exc_type && exc_type != Py_None;
    if (K.exit_checks_type) check_exc_type(exc_type, "exc_type");
    PyRef result = PyRef::steal(K.road(end_op(object_of(self).slot, !raised)));
    // False from the blocking exit: an exception of the with block goes on.
    if (K.exit_checks_type) return Py_NewRef(Py_False);
    return result.release();
  });
}

PyObject* enter(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, ClassId::FileWriter);
    return Py_NewRef(self);
  });
}

PyObject* aenter(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, ClassId::AsyncFileWriter);
    return awaitable_of_self(self);
  });
}

template <const WriterKind& K>
PyObject* repr(PyObject* self) {
  return call_guarded([&] {
    check_receiver(self, K.id);
    return str_from(std::string(K.name) + "(path=" + quote(object_of(self).path) + ")").release();
  });
}

template <class F>
PyCFunction c_function(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Docstrings: the text signature, "--", an empty line, then the prose. The
// blocking writer's methods carry their signatures only; its __exit__ alone
// says what it does.
constexpr const char* kAsyncWriteDoc =
    "write($self, data)\n--\n\n"
    "`await writer.write(data)` → number of bytes accepted.\n\n"
    "`data` is taken as `extract_bytes_like` takes it: `bytes`, `bytearray`,\n"
    "`memoryview` or any other sequence of byte values (integers from 0 to\n"
    "255); a `str` must be encoded first. It is copied when the method is\n"
    "called, so the caller may reuse its buffer at once. Calls on one writer\n"
    "take effect in the order they were made, whatever the order of\n"
    "awaiting. After a failed write the file can only be cancelled: later\n"
    "writes and close() raise.";
constexpr const char* kAsyncCloseDoc =
    "close($self)\n--\n\n"
    "`await writer.close()` — finalise the file. Idempotent.";
constexpr const char* kAsyncCancelDoc =
    "cancel($self)\n--\n\n"
    "`await writer.cancel()` — abandon all uncommitted state and let\n"
    "the master discard the (incomplete) file. Idempotent.";
constexpr const char* kAexitDoc =
    "__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
    "An unhandled exception inside the `async with` block makes the writer\n"
    "cancel instead of close, so the half-written file is not committed.";
constexpr const char* kExitDoc =
    "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
    "On unhandled exception in `with` block, cancel instead of close.";

PyMethodDef kAsyncMethods[] = {
    {"write", c_function(&write<kAsyncWriter>), kFast, kAsyncWriteDoc},
    {"close", &end<kAsyncWriter, true>, METH_NOARGS, kAsyncCloseDoc},
    {"cancel", &end<kAsyncWriter, false>, METH_NOARGS, kAsyncCancelDoc},
    {"__aenter__", aenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", c_function(&exit_method<kAsyncWriter>), kFast, kAexitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kBlockingMethods[] = {
    {"write", c_function(&write<kBlockingWriter>), kFast, "write($self, data)\n--\n\n"},
    {"close", &end<kBlockingWriter, true>, METH_NOARGS, "close($self)\n--\n\n"},
    {"cancel", &end<kBlockingWriter, false>, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", c_function(&exit_method<kBlockingWriter>), kFast, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

template <const WriterKind& K>
ClassSpec writer_spec(const char* doc, PyMethodDef* methods) {
  ClassSpec s = basic_spec<WriterObject>(doc);
  s.slots.push_back({Py_tp_methods, methods});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr<K>)});
  return s;
}

}  // namespace

Operation create_file_writer(ClassId cls, std::shared_ptr<FileSystemContext> context,
                             std::string path,
                             std::optional<pb::file::CreateFilePOptions> options) {
  std::string shown = path;
  auto r =
      co_await KorvaneFileWriter::create(std::move(context), std::move(path), std::move(options));
  if (!r) co_return sdk_error_to_py_err(std::move(r).error());
  co_return Outcome::convert(
      [cls, shown = std::move(shown), writer = std::move(r).value()]() mutable {
        auto slot = std::make_shared<WriterSlot>(std::move(writer));
        return new_instance(cls, WriterObject{std::move(shown), std::move(slot)});
      });
}

ClassSpec async_file_writer_class_spec() {
  return writer_spec<kAsyncWriter>(kAsyncFileWriterDoc, kAsyncMethods);
}

ClassSpec file_writer_class_spec() {
  return writer_spec<kBlockingWriter>(kFileWriterDoc, kBlockingMethods);
}

}  // namespace korvane::py
