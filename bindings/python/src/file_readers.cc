// AsyncFileReader and FileReader: the reader state, the operations both
// share, and the two classes' methods (see file_readers.h for the contract).

#include "file_readers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "args.h"
#include "batch.h"
#include "call_guard.h"
#include "class_docs.h"
#include "context.h"
#include "convert.h"
#include "errors.h"
#include "io/file_in_stream.h"
#include "pyref.h"
#include "rt/async_mutex.h"
#include "rt/runtime.h"
#include "runtime.h"
#include "types.h"

namespace korvane::py {
namespace {

using boost::asio::awaitable;

// A fill reads at least this much when the file has it, so that a run of
// small sequential reads costs one stream fill per MiB.
constexpr std::int64_t kReadAhead = 1 << 20;

// What differs between the two classes besides their road.
struct ReaderKind {
  ClassId id;
  const char* name;
  const char* closed;
  const char* tell_busy;
  const char* negative_length;
};

constexpr ReaderKind kAsyncReader{
    ClassId::AsyncFileReader, "AsyncFileReader", "AsyncFileReader is closed",
    "tell() while another read/seek is in flight; await the in-flight call first",
    "file length is negative \xE2\x80\x94 corrupt status"};
constexpr ReaderKind kBlockingReader{ClassId::FileReader, "FileReader", "FileReader is closed",
                                     "tell() while another op is in flight",
                                     "file length is negative"};

// The state behind one reader object; every call in flight holds a share.
struct ReaderState {
  explicit ReaderState(std::unique_ptr<KorvaneFileInStream> s)
      : length(s->file_length()), stream(std::move(s)) {}
  // A reader that crossed fork() belongs to the parent: destroying its
  // stream would cancel the parent's block stream over the parent's
  // connection, or wait forever on a lock that one of the parent's threads
  // held at the fork. A child lets go of it without destroying it.
  ~ReaderState() {
    if (rt::process_generation() != generation) (void)stream.release();
  }
  ReaderState(const ReaderState&) = delete;
  ReaderState& operator=(const ReaderState&) = delete;

  const std::uint64_t generation = rt::process_generation();
  const std::int64_t length;  // the file length at open; never changes
  rt::AsyncMutex mutex;
  // Under the mutex only.
  std::unique_ptr<KorvaneFileInStream> stream;  // null once closed
  // The bytes after the logical position, under read_ahead_mu (never held
  // across a wait). Calls hold the mutex too, but a FileReader's read(size)
  // that they can serve does not: it must not wait behind another thread's
  // call in flight, nor be refused in a running event loop because of it.
  std::mutex read_ahead_mu;
  FileBytes read_ahead;
};
using StatePtr = std::shared_ptr<ReaderState>;

StatePtr& state_of(PyObject* self) { return value_of<StatePtr>(self); }

// A call's claim on the reader: a ticket taken when the call was made, or
// (blocking road, where the call runs at once) a plain lock when it runs.
// The ticket is declared after the state, so it is released while the
// mutex it points into still exists.
struct Turn {
  StatePtr state;
  std::optional<rt::AsyncMutex::Ticket> ticket;

  static Turn queued(StatePtr s) {
    Turn t{std::move(s), std::nullopt};
    t.ticket.emplace(t.state->mutex.take_ticket());
    return t;
  }
  awaitable<rt::AsyncMutex::Guard> take() {
    if (ticket) co_return co_await ticket->wait();
    co_return co_await state->mutex.lock();
  }
};

// ---- bytes ----

FileBytes slice(const FileBytes& b, std::size_t offset, std::size_t size) {
  if (size == 0) return {};
  // FileBytes only ever reads through the pointer.
  auto* data = const_cast<std::byte*>(b.data()) + offset;
  return FileBytes(FileBufferAllocation{data, b.owner()}, size);
}

// Uninitialised memory (it is filled at once), or nothing when it cannot be
// had (the heap allocator's only failure).
std::optional<FileBufferAllocation> allocate(std::size_t size) {
  auto r = allocate_heap_file_buffer(size);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// The one copy into Python memory.
PyObject* bytes_of(const FileBytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// ---- the steps, with the mutex held ----

// Hands up to `size` parked bytes (all of them when size >= what is parked)
// to `take`, under the lock; false, without calling it, when none are
// parked. The bytes leave the read-ahead only once `take` has returned: when
// it throws (a bytes object that cannot be made), they stay for the next read.
template <class Take>
bool serve_read_ahead(ReaderState& s, std::int64_t size, Take&& take) {
  std::lock_guard lock(s.read_ahead_mu);
  if (s.read_ahead.empty()) return false;
  std::size_t n = std::min(static_cast<std::size_t>(size), s.read_ahead.size());
  take(slice(s.read_ahead, 0, n));
  s.read_ahead = slice(s.read_ahead, n, s.read_ahead.size() - n);
  return true;
}

// The parked bytes, taken out.
FileBytes take_read_ahead(ReaderState& s) {
  std::lock_guard lock(s.read_ahead_mu);
  return std::exchange(s.read_ahead, {});
}

// Reads until `dst` is full or the file ends; the bytes read.
awaitable<Result<std::size_t>> fill(KorvaneFileInStream& stream, std::span<std::byte> dst) {
  std::size_t filled = 0;
  while (filled < dst.size()) {
    auto r = co_await stream.read(dst.subspan(filled));
    if (!r) co_return std::move(r).error();
    if (*r == 0) break;
    filled += *r;
  }
  co_return filled;
}

std::int64_t logical_position(ReaderState& s) {
  std::lock_guard lock(s.read_ahead_mu);
  return s.stream->logical_position() - static_cast<std::int64_t>(s.read_ahead.size());
}

// Drops the parked bytes; returns the logical position, where they began.
std::int64_t drop_read_ahead(ReaderState& s) {
  std::lock_guard lock(s.read_ahead_mu);
  const std::int64_t logical =
      s.stream->logical_position() - static_cast<std::int64_t>(s.read_ahead.size());
  s.read_ahead = {};
  return logical;
}

// What the stream still has after the parked bytes.
std::size_t stream_remaining(const ReaderState& s) {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(0, s.stream->file_length() - s.stream->logical_position()));
}

// Hands the caller the first `head` bytes of `bytes` (the bytes from the
// logical position on) and parks the rest for the next read. The call keeps
// the reader (`held`) until its bytes object exists, so no other call reads
// past them meanwhile; when the object cannot be made (memory), all of
// `bytes` is parked again and the failed read has not moved the position. A
// result dropped unconverted (a cancelled call) still parks the rest.
Outcome deliver(StatePtr state, rt::AsyncMutex::Guard held, FileBytes bytes, std::size_t head) {
  struct Delivery {
    StatePtr state;              // declared first: outlives the guard on it
    rt::AsyncMutex::Guard held;  // released after the parking below
    FileBytes bytes;
    std::size_t keep_from;
    ~Delivery() {
      std::lock_guard lock(state->read_ahead_mu);
      state->read_ahead = slice(bytes, keep_from, bytes.size() - keep_from);
    }
  };
  auto d = std::make_unique<Delivery>(std::move(state), std::move(held), std::move(bytes), head);
  return Outcome::convert([d = std::move(d)]() -> PyObject* {
    PyObject* obj = bytes_of(slice(d->bytes, 0, d->keep_from));
    if (!obj) d->keep_from = 0;
    return obj;
  });
}

awaitable<Outcome> read_locked(StatePtr state, rt::AsyncMutex::Guard held, std::int64_t size) {
  ReaderState& s = *state;
  if (size >= 0) {
    FileBytes parked = take_read_ahead(s);
    if (!parked.empty()) {
      const std::size_t head = std::min(static_cast<std::size_t>(size), parked.size());
      co_return deliver(std::move(state), std::move(held), std::move(parked), head);
    }
  }
  const std::size_t remaining = stream_remaining(s);
  if (size < 0) {
    FileBytes taken = take_read_ahead(s);
    const std::size_t parked = taken.size();
    auto memory = allocate(parked + remaining);
    if (!memory) {
      // Nothing was read: the parked bytes stay where they were.
      std::lock_guard lock(s.read_ahead_mu);
      s.read_ahead = std::move(taken);
      co_return Outcome::memory_error();
    }
    if (parked) std::memcpy(memory->data, taken.data(), parked);
    auto r = co_await fill(*s.stream, {memory->data + parked, remaining});
    if (!r) co_return sdk_error_to_py_err(std::move(r).error());
    FileBytes all(std::move(*memory), parked + *r);
    const std::size_t n = all.size();
    co_return deliver(std::move(state), std::move(held), std::move(all), n);
  }
  const std::size_t capacity =
      std::min(static_cast<std::size_t>(std::max(size, kReadAhead)), remaining);
  auto memory = allocate(capacity);
  if (!memory) co_return Outcome::memory_error();
  auto r = co_await fill(*s.stream, {memory->data, capacity});
  if (!r) co_return sdk_error_to_py_err(std::move(r).error());
  FileBytes all(std::move(*memory), *r);
  const std::size_t head = std::min(static_cast<std::size_t>(size), all.size());
  co_return deliver(std::move(state), std::move(held), std::move(all), head);
}

// ---- operations ----

PendingError closed_error(const ReaderKind& kind) {
  return PendingError{ExcClass::RuntimeError, kind.closed};
}

Operation read_op(Turn turn, std::int64_t size, const ReaderKind& kind) {
  auto held = co_await turn.take();
  if (!turn.state->stream) co_return closed_error(kind);
  co_return co_await read_locked(turn.state, std::move(held), size);
}

Operation seek_op(Turn turn, std::int64_t offset, int whence, const ReaderKind& kind) {
  auto held = co_await turn.take();
  ReaderState& s = *turn.state;
  if (!s.stream) co_return closed_error(kind);
  const std::int64_t logical = drop_read_ahead(s);
  std::int64_t target = offset;
  if (whence == 0 && offset < 0) {
    co_return PendingError{ExcClass::ValueError,
                           "negative seek offset is invalid for whence=0 (SEEK_SET)"};
  }
  if (whence == 1) target = saturating_add(logical, offset);
  if (whence == 2) target = saturating_add(s.length, offset);
  auto r = co_await s.stream->seek(target);
  co_return sdk_outcome(std::move(r), [](std::int64_t pos) { return int_from(pos).release(); });
}

Operation read_at_op(Turn turn, std::int64_t offset, std::uint64_t length, const ReaderKind& kind) {
  auto held = co_await turn.take();
  ReaderState& s = *turn.state;
  if (!s.stream) co_return closed_error(kind);
  // The range's end must not overflow: past the end of the file is cut anyway.
  length = std::min(length,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset));
  auto r = co_await s.stream->read_at(offset, length);
  co_return sdk_outcome(std::move(r), [](FileBytes b) { return bytes_of(b); });
}

Operation close_op(Turn turn) {
  auto held = co_await turn.take();
  ReaderState& s = *turn.state;
  // The parked bytes go first: a read served from them on another thread
  // must not find them on a reader whose stream is already gone.
  (void)take_read_ahead(s);
  s.stream.reset();
  co_return Outcome::none();
}

// ---- the methods' common parts ----

constexpr Param kSize[] = {{"size"}};
constexpr Param kSeek[] = {{"offset", false, true}, {"whence"}};
constexpr Param kReadAt[] = {{"offset", false, true}, {"length", false, true}};

template <std::size_t N>
Signature sig(const ReaderKind& kind, const char* name, const Param (&params)[N]) {
  return Signature{kind.name, name, params, N};
}

std::int64_t size_arg(PyObject* obj) { return obj ? to_i64(obj, "size") : -1; }

void check_whence(int whence) {
  if (whence < 0 || whence > 2) {
    throw PendingError{ExcClass::ValueError, "invalid whence value: " + std::to_string(whence) +
                                                 " (expected 0, 1, or 2)"};
  }
}

void check_offset(std::int64_t offset) {
  if (offset < 0) throw PendingError{ExcClass::ValueError, "offset must be non-negative"};
}

PyObject* tell(PyObject* self, const ReaderKind& kind) {
  check_receiver(self, kind.id);
  ReaderState& s = *state_of(self);
  auto held = s.mutex.try_lock();
  if (!held) throw PendingError{ExcClass::RuntimeError, kind.tell_busy};
  if (!s.stream) throw closed_error(kind);
  return int_from(logical_position(s)).release();
}

Py_ssize_t length(PyObject* self, const ReaderKind& kind) {
  return call_guarded(
      [&]() -> Py_ssize_t {
        check_receiver(self, kind.id);
        const std::int64_t n = state_of(self)->length;
        if (n < 0) throw PendingError{ExcClass::RuntimeError, kind.negative_length};
        return static_cast<Py_ssize_t>(n);
      },
      -1);
}

PyObject* repr(PyObject* self, const ReaderKind& kind) {
  return call_guarded([&] {
    check_receiver(self, kind.id);
    return str_from(std::string(kind.name) + "(length=" + std::to_string(state_of(self)->length) +
                    ")")
        .release();
  });
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyMethodDef fast(const char* name, FastMethod fn, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- the methods of both classes ----

PyObject* guarded(Operation op) { return guarded_block_on(std::move(op), kStreamingGuardTexts); }

// The road of each class: the asynchronous reader's calls queue when they
// are made; the blocking reader's run at once, on the calling thread.
PyObject* road(const ReaderKind& kind, Operation op) {
  return kind.id == ClassId::AsyncFileReader ? run_as_awaitable(std::move(op))
                                             : guarded(std::move(op));
}

Turn turn_of(PyObject* self, const ReaderKind& kind) {
  if (kind.id == ClassId::AsyncFileReader) return Turn::queued(state_of(self));
  return Turn{state_of(self), std::nullopt};
}

template <const ReaderKind& K>
PyObject* read_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_guarded([&] {
    PyObject* bound[1] = {};
    bind_args(sig(K, "read", kSize), args, nargs, kw, bound);
    std::int64_t size = size_arg(bound[0]);
    check_receiver(self, K.id);
    if (K.id == ClassId::FileReader && size >= 0) {
      // Served from the read-ahead right here (also inside a running event
      // loop, and while another thread's call holds the reader). The bytes
      // object is made under the read-ahead's lock: no holder of that lock
      // ever waits for the interpreter lock, and making it runs no Python
      // code.
      PyRef served;
      auto make = [&](const FileBytes& head) { served = PyRef::steal(check(bytes_of(head))); };
      if (serve_read_ahead(*state_of(self), size, make)) return served.release();
    }
    return road(K, read_op(turn_of(self, K), size, K));
  });
}

template <const ReaderKind& K>
PyObject* seek_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_guarded([&] {
    PyObject* bound[2] = {};
    bind_args(sig(K, "seek", kSeek), args, nargs, kw, bound);
    std::int64_t offset = to_i64(bound[0], "offset");
    int whence = bound[1] ? to_i32(bound[1], "whence") : 0;
    check_receiver(self, K.id);
    check_whence(whence);
    return road(K, seek_op(turn_of(self, K), offset, whence, K));
  });
}

template <const ReaderKind& K>
PyObject* tell_method(PyObject* self, PyObject*) {
  return call_guarded([&] { return tell(self, K); });
}

template <const ReaderKind& K>
PyObject* read_at_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_guarded([&] {
    PyObject* bound[2] = {};
    bind_args(sig(K, "read_at", kReadAt), args, nargs, kw, bound);
    std::int64_t offset = to_i64(bound[0], "offset");
    std::uint64_t length = to_u64(bound[1], "length");
    check_receiver(self, K.id);
    check_offset(offset);
    return road(K, read_at_op(turn_of(self, K), offset, length, K));
  });
}

template <const ReaderKind& K>
PyObject* close_method(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, K.id);
    return road(K, close_op(turn_of(self, K)));
  });
}

// __aexit__ takes any objects; __exit__ refuses a first argument that is
// neither None nor a type, and closes nothing then.
template <const ReaderKind& K>
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  const bool blocking = K.id == ClassId::FileReader;
  return call_guarded([&] {
    PyObject* bound[3] = {};
    bind_args(sig(K, blocking ? "__exit__" : "__aexit__", kExitParams), args, nargs, kw, bound);
    if (blocking) check_exc_type(bound[0]);
    check_receiver(self, K.id);
    PyObject* closed = road(K, close_op(turn_of(self, K)));
    if (!blocking) return closed;
    PyRef done = PyRef::steal(closed);
    return bool_from(false).release();
  });
}

// __aenter__ yields the reader through an awaitable; __enter__ returns it.
template <const ReaderKind& K>
PyObject* enter_method(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, K.id);
    if (K.id == ClassId::FileReader) return PyRef::borrow(self).release();
    return awaitable_of_self(self);
  });
}

template <const ReaderKind& K>
Py_ssize_t len_slot(PyObject* self) {
  return length(self, K);
}

template <const ReaderKind& K>
PyObject* repr_slot(PyObject* self) {
  return repr(self, K);
}

PyMethodDef kAsyncMethods[] = {
    fast("read", read_method<kAsyncReader>,
         "read($self, size=...)\n--\n\n"
         "Awaiting it yields `bytes`: at most `size` bytes from the current position.\n"
         "A size below 0 (the default) reads all remaining bytes; size 0 returns an\n"
         "empty `bytes`."),
    fast("seek", seek_method<kAsyncReader>,
         "seek($self, offset, whence=0)\n--\n\n"
         "Moves the position as `io` does (whence 0: from the start, 1: from the\n"
         "current position, 2: from the end); awaiting it yields the new absolute\n"
         "position."),
    {"tell", tell_method<kAsyncReader>, METH_NOARGS,
     "tell($self)\n--\n\n"
     "The logical position, at once and without I/O. It raises RuntimeError\n"
     "instead of waiting while another call is in flight."},
    fast("read_at", read_at_method<kAsyncReader>,
         "read_at($self, offset, length)\n--\n\n"
         "A positioned read: awaiting it yields at most `length` bytes from `offset`.\n"
         "It does not move the logical position."),
    {"close", close_method<kAsyncReader>, METH_NOARGS,
     "close($self)\n--\n\n"
     "Releases the underlying stream; awaiting it yields None. Calls made before\n"
     "it still run; later calls raise RuntimeError."},
    {"__aenter__", enter_method<kAsyncReader>, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    fast("__aexit__", exit_method<kAsyncReader>,
         "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kSyncMethods[] = {
    fast("read", read_method<kBlockingReader>, "read($self, size=...)\n--\n\n"),
    fast("seek", seek_method<kBlockingReader>, "seek($self, offset, whence=0)\n--\n\n"),
    {"tell", tell_method<kBlockingReader>, METH_NOARGS, "tell($self)\n--\n\n"},
    fast("read_at", read_at_method<kBlockingReader>, "read_at($self, offset, length)\n--\n\n"),
    {"close", close_method<kBlockingReader>, METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", enter_method<kBlockingReader>, METH_NOARGS, "__enter__($self)\n--\n\n"},
    fast("__exit__", exit_method<kBlockingReader>,
         "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

template <const ReaderKind& K>
ClassSpec reader_spec(const char* doc, PyMethodDef* methods) {
  ClassSpec s = basic_spec<StatePtr>(doc);
  s.slots.push_back({Py_tp_methods, methods});
  s.slots.push_back({Py_mp_length, reinterpret_cast<void*>(&len_slot<K>)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_slot<K>)});
  return s;
}

}  // namespace

ClassSpec async_file_reader_class_spec() {
  return reader_spec<kAsyncReader>(kAsyncFileReaderDoc, kAsyncMethods);
}

ClassSpec file_reader_class_spec() {
  return reader_spec<kBlockingReader>(kFileReaderDoc, kSyncMethods);
}

awaitable<OpenedStream> open_file_in_stream(std::shared_ptr<FileSystemContext> context,
                                            std::string path) {
  auto r = co_await KorvaneFileInStream::open(std::move(context), std::move(path));
  if (!r) co_return sdk_error_to_py_err(std::move(r).error());
  co_return std::move(r).value();
}

PyObject* new_file_reader(ReaderClass cls, std::unique_ptr<KorvaneFileInStream> stream) {
  ClassId id = cls == ReaderClass::Async ? ClassId::AsyncFileReader : ClassId::FileReader;
  return new_instance(id, std::make_shared<ReaderState>(std::move(stream)));
}

Operation open_file_op(std::shared_ptr<FileSystemContext> context, std::string path,
                       ReaderClass cls) {
  auto r = co_await open_file_in_stream(std::move(context), std::move(path));
  if (auto* e = std::get_if<PendingError>(&r)) co_return std::move(*e);
  co_return Outcome::convert([stream = std::move(std::get<0>(r)), cls]() mutable {
    return new_file_reader(cls, std::move(stream));
  });
}

Operation batch_open_file_op(std::shared_ptr<FileSystemContext> context,
                             std::vector<std::string> paths) {
  auto item = [context](std::string p) { return KorvaneFileInStream::open(context, std::move(p)); };
  auto r =
      co_await run_batch<std::unique_ptr<KorvaneFileInStream>>(std::move(paths), std::move(item));
  if (auto* e = std::get_if<PendingError>(&r)) co_return std::move(*e);
  // One hold of the lock for the whole list; a reader that cannot be made
  // releases the ones made before it, and the streams not yet wrapped go
  // with the outcome.
  co_return Outcome::convert([streams = std::move(std::get<0>(r))]() mutable {
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(streams.size()))));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     new_file_reader(ReaderClass::Async, std::move(streams[i])));
    }
    return list.release();
  });
}

}  // namespace korvane::py
