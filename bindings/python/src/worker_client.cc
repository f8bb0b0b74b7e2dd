// AsyncWorkerClient and WorkerClient (the contract is in worker_client.h),
// and the acquire_worker_for_block operation of the file-system clients.

#include "worker_client.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "call_guard.h"
#include "class_docs.h"
#include "client/worker.h"
#include "client/worker_pool.h"
#include "config/duration.h"
#include "config_class.h"
#include "context.h"
#include "convert.h"
#include "errors.h"
#include "io/reader.h"
#include "io/worker_health.h"
#include "positioned_read.h"
#include "py_calls.h"
#include "pyref.h"
#include "quote.h"
#include "rt/async_mutex.h"
#include "rt/runtime.h"
#include "rt/thread_mark.h"
#include "runtime.h"
#include "types.h"

namespace korvane::py {
namespace {

using boost::asio::awaitable;

constexpr std::int64_t kDefaultChunkSize = 1 << 20;
constexpr std::uint64_t kDefaultConnectTimeoutMs = 10000;

constexpr const char* kConnectSimpleWarning =
    "connect_simple is deprecated \u2014 use connect() with proper Config for production use";

// ---- the value behind both classes ----

struct SlotState {
  SlotState(WorkerClient c, std::weak_ptr<WorkerClientPool> p)
      : client(std::move(c)), pool(std::move(p)) {}
  // A client that crossed fork() belongs to the parent: dropping the last
  // share of its connection in the child tears down a gRPC channel whose
  // threads stayed in the parent, and waits on locks that one of them may
  // have held at the fork. A child lets go of it without destroying it.
  ~SlotState() {
    if (rt::process_generation() != generation && client) {
      (void)std::make_unique<WorkerClient>(std::move(*client)).release();
    }
  }
  SlotState(const SlotState&) = delete;
  SlotState& operator=(const SlotState&) = delete;

  const std::uint64_t generation = rt::process_generation();
  rt::AsyncMutex mutex;
  std::optional<WorkerClient> client;  // empty once closed, for good
  // The pool that handed the client out; empty for a connection of its own.
  // Weak: the object keeps no part of a closed context alive.
  std::weak_ptr<WorkerClientPool> pool;
};
using WorkerSlot = std::shared_ptr<SlotState>;

struct WorkerValue {
  std::string addr;
  WorkerSlot slot;
};

WorkerValue& value_of_worker(PyObject* self) { return value_of<WorkerValue>(self); }

// A copy of the client (sharing its connection), or nothing once closed.
awaitable<std::optional<WorkerClient>> copy_client(SlotState& slot) {
  rt::AsyncMutex::Guard guard = co_await slot.mutex.lock();
  co_return slot.client;
}

awaitable<std::optional<WorkerClient>> take_client(SlotState& slot) {
  rt::AsyncMutex::Guard guard = co_await slot.mutex.lock();
  co_return std::exchange(slot.client, std::nullopt);
}

// ---- the two classes ----

// Docstrings of one class's methods, each starting with its text signature.
struct WorkerDocs {
  const char* connect;
  const char* connect_simple;
  const char* read;
  const char* close;
  const char* enter;
  const char* exit;
};

constexpr WorkerDocs kAsyncDocs{
    .connect =
        "connect(addr, config)\n--\n\n"
        "Awaiting it yields a new `AsyncWorkerClient` with its own connection to\n"
        "the worker at `addr` (\"host:port\"), authenticated as `config` says. Only\n"
        "the connection and authentication settings of `config` are used.",
    .connect_simple =
        "connect_simple(addr, connect_timeout_ms=10000)\n--\n\n"
        "Deprecated: awaiting it yields a new `AsyncWorkerClient` whose\n"
        "connection is not authenticated. Issues a DeprecationWarning when\n"
        "called; use `connect` with a proper `Config` instead.",
    .read =
        "read_block_positioned($self, block_id, offset, length, chunk_size=...)\n--\n\n"
        "Awaiting it yields `length` bytes of the block from byte `offset` of the\n"
        "block, asked of the worker in chunks of `chunk_size` bytes (default\n"
        "1 MiB). A worker that sends fewer bytes fails the read; there is no\n"
        "short result. A zero `length` yields b\"\" without contacting the worker.",
    .close =
        "close($self)\n--\n\n"
        "Releases this object's client; awaiting it yields None. Reads already\n"
        "under way finish; later reads raise RuntimeError. A pooled connection\n"
        "stays with the pool. Calling it again does nothing.",
    .enter = "__aenter__($self)\n--\n\n",
    .exit = "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n",
};

constexpr WorkerDocs kBlockingDocs{
    .connect =
        "connect(addr, config)\n--\n\n"
        "Returns a new `WorkerClient` with its own connection to the worker at\n"
        "`addr` (\"host:port\"), authenticated as `config` says. Only the\n"
        "connection and authentication settings of `config` are used.",
    .connect_simple =
        "connect_simple(addr, connect_timeout_ms=10000)\n--\n\n"
        "Deprecated: returns a new `WorkerClient` whose connection is not\n"
        "authenticated. Issues a DeprecationWarning when called; use `connect`\n"
        "with a proper `Config` instead.",
    .read =
        "read_block_positioned($self, block_id, offset, length, chunk_size=...)\n--\n\n"
        "Returns `length` bytes of the block from byte `offset` of the block,\n"
        "asked of the worker in chunks of `chunk_size` bytes (default 1 MiB). A\n"
        "worker that sends fewer bytes fails the read; there is no short result.\n"
        "A zero `length` returns b\"\" without contacting the worker.",
    .close =
        "close($self)\n--\n\n"
        "Releases this object's client. Later reads raise RuntimeError; calling\n"
        "it again does nothing.",
    .enter = "__enter__($self)\n--\n\n",
    .exit =
        "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
        "Closes the client and returns None, so an exception of the block\n"
        "propagates.",
};

struct WorkerKind {
  ClassId id;
  const char* name;
  const char* closed_text;
  bool awaitable;
  PyObject* (*road)(Operation op);
  const WorkerDocs* docs;
};

// WorkerClient's road: the calling thread waits with the interpreter lock
// kept. A runtime thread must not block on the runtime's own work.
PyObject* keep_gil_road(Operation op) {
  if (rt::inside_runtime()) {
    throw PendingError{ExcClass::InternalFault,
                       "WorkerClient cannot block a thread of the asynchronous runtime; use "
                       "AsyncWorkerClient there"};
  }
  return block_on_keep_gil(std::move(op));
}

constexpr WorkerKind kAsyncKind{.id = ClassId::AsyncWorkerClient,
                                .name = "AsyncWorkerClient",
                                .closed_text = "AsyncWorkerClient is closed",
                                .awaitable = true,
                                .road = run_as_awaitable,
                                .docs = &kAsyncDocs};
constexpr WorkerKind kBlockingKind{.id = ClassId::WorkerClient,
                                   .name = "WorkerClient",
                                   .closed_text = "WorkerClient is closed",
                                   .awaitable = false,
                                   .road = keep_gil_road,
                                   .docs = &kBlockingDocs};

PyObject* new_worker_object(const WorkerKind& kind, std::string addr, WorkerClient client,
                            std::weak_ptr<WorkerClientPool> pool = {}) {
  return new_instance(kind.id,
                      WorkerValue{std::move(addr),
                                  std::make_shared<SlotState>(std::move(client), std::move(pool))});
}

// ---- operations ----

Outcome connected(const WorkerKind* kind, std::string addr, Result<WorkerClient> r) {
  if (!r) return sdk_error_to_py_err(std::move(r).error());
  return Outcome::convert([kind, addr = std::move(addr), c = std::move(r).value()]() mutable {
    return new_worker_object(*kind, std::move(addr), std::move(c));
  });
}

Operation connect_op(const WorkerKind* kind, std::string addr, KorvaneConfig config) {
  auto r = co_await WorkerClient::connect(addr, std::move(config));
  co_return connected(kind, std::move(addr), std::move(r));
}

Operation connect_simple_op(const WorkerKind* kind, std::string addr, Duration timeout) {
  auto r = co_await WorkerClient::connect_simple(addr, timeout);
  co_return connected(kind, std::move(addr), std::move(r));
}

// The one copy of the block data on the Python side. The SDK gathers the
// chunks as they arrived (growing with what came, never reserving the asked
// length, so a huge length cannot exhaust memory up front); the bytes object
// is sized by what was received.
PyObject* bytes_of(rpc::SliceBytes data) {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size()));
  if (b) data.copy_to(reinterpret_cast<std::byte*>(PyBytes_AsString(b)));
  return b;
}

Operation read_op(WorkerSlot slot, const char* closed_text, std::int64_t block_id,
                  std::int64_t offset, std::int64_t length, std::int64_t chunk_size) {
  std::optional<WorkerClient> client = co_await copy_client(*slot);
  if (!client) co_return PendingError{ExcClass::RuntimeError, closed_text};
  std::string addr = client->addr();
  // Bounded by the client's read bound: a silent worker fails the read
  // instead of holding it for the request time-out.
  auto r = co_await GrpcBlockReader::positioned_read(std::move(*client), block_id, offset, length,
                                                     chunk_size);
  // What the failure says of the worker reaches the pool that handed the
  // client out, as on every road: a refused session or a lost connection
  // is not handed to the next acquire, a silent worker is not waited on by
  // the next connect. Nothing routes this read, so nothing is marked.
  if (!r) {
    if (std::shared_ptr<WorkerClientPool> pool = slot->pool.lock()) {
      note_worker_failure(*pool, nullptr, {addr}, r.error(), WorkerDirection::kRead);
    }
  }
  co_return sdk_outcome(std::move(r), bytes_of);
}

Operation empty_bytes_op() {
  co_return Outcome::convert([] { return PyBytes_FromStringAndSize(nullptr, 0); });
}

Operation close_op(WorkerSlot slot) {
  std::optional<WorkerClient> taken = co_await take_client(*slot);
  taken.reset();  // this object's copy only: other copies keep the connection
  co_return Outcome::none();
}

// ---- methods ----

constexpr Param kConnectParams[] = {{"addr", false, true}, {"config", false, true}};
constexpr Param kConnectSimpleParams[] = {{"addr", false, true}, {"connect_timeout_ms"}};
constexpr Param kReadParams[] = {
    {"block_id", false, true}, {"offset", false, true}, {"length", false, true}, {"chunk_size"}};

template <std::size_t N>
void bind_params(const WorkerKind& kind, const char* method, const Param (&params)[N],
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  bind_args(Signature{kind.name, method, params, N}, args, nargs, kwnames, out);
}

[[noreturn]] void refuse_empty_addr(const WorkerKind& kind, const char* method) {
  throw PendingError{ExcClass::ValueError,
                     std::string(kind.name) + "." + method + ": addr must not be empty"};
}

// Raises whatever the warnings machinery raises (a filter may turn the
// warning into an error), so that no connection is attempted then.
void warn_connect_simple_deprecated() {
  PyRef warnings = PyRef::steal(check(PyImport_ImportModule("warnings")));
  PyRef builtins = PyRef::steal(check(PyImport_ImportModule("builtins")));
  PyRef category =
      PyRef::steal(check(PyObject_GetAttrString(builtins.get(), "DeprecationWarning")));
  PyRef done =
      PyRef::steal(check(warnings_warn(warnings.get(), kConnectSimpleWarning, category.get(), 2)));
}

template <const WorkerKind& K>
PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    PyObject* bound[2] = {};
    bind_params(K, "connect", kConnectParams, args, nargs, kwnames, bound);
    std::string addr = to_string(bound[0], "addr");
    KorvaneConfig config = config_arg(bound[1]);
    if (addr.empty()) refuse_empty_addr(K, "connect");
    return K.road(connect_op(&K, std::move(addr), std::move(config)));
  });
}

template <const WorkerKind& K>
PyObject* connect_simple(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    PyObject* bound[2] = {};
    bind_params(K, "connect_simple", kConnectSimpleParams, args, nargs, kwnames, bound);
    std::string addr = to_string(bound[0], "addr");
    std::uint64_t timeout_ms =
        bound[1] ? to_u64(bound[1], "connect_timeout_ms") : kDefaultConnectTimeoutMs;
    if (addr.empty()) refuse_empty_addr(K, "connect_simple");
    warn_connect_simple_deprecated();
    return K.road(connect_simple_op(&K, std::move(addr), duration_from_ms(timeout_ms)));
  });
}

template <const WorkerKind& K>
PyObject* read_block_positioned(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* bound[4] = {};
    bind_params(K, "read_block_positioned", kReadParams, args, nargs, kwnames, bound);
    check_receiver(self, K.id);
    std::int64_t block_id = to_i64(bound[0], "block_id");
    std::int64_t offset = to_i64(bound[1], "offset");
    std::int64_t length = to_i64(bound[2], "length");
    std::int64_t chunk_size = bound[3] ? to_i64(bound[3], "chunk_size") : kDefaultChunkSize;
    if (offset < 0) throw PendingError{ExcClass::ValueError, "offset must be non-negative"};
    if (length < 0) throw PendingError{ExcClass::ValueError, "length must be non-negative"};
    if (chunk_size <= 0) throw PendingError{ExcClass::ValueError, "chunk_size must be positive"};
    // Nothing to fetch: no lock, no worker, also on a closed object.
    if (length == 0) {
      if (!K.awaitable) return check(PyBytes_FromStringAndSize(nullptr, 0));
      return K.road(empty_bytes_op());
    }
    return K.road(
        read_op(value_of_worker(self).slot, K.closed_text, block_id, offset, length, chunk_size));
  });
}

template <const WorkerKind& K>
PyObject* close(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, K.id);
    return K.road(close_op(value_of_worker(self).slot));
  });
}

// __exit__ and __aexit__: the arguments are bound and ignored.
template <const WorkerKind& K, const char* Name>
PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] {
    PyObject* bound[3] = {};
    bind_params(K, Name, kExitParams, args, nargs, kwnames, bound);
    check_receiver(self, K.id);
    return K.road(close_op(value_of_worker(self).slot));
  });
}

PyObject* enter(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, kBlockingKind.id);
    return PyRef::borrow(self).release();
  });
}

PyObject* aenter(PyObject* self, PyObject*) {
  return call_guarded([&] {
    check_receiver(self, kAsyncKind.id);
    return awaitable_of_self(self);
  });
}

template <const WorkerKind& K>
PyObject* repr(PyObject* self) {
  return call_guarded([&] {
    check_receiver(self, K.id);
    std::string text = std::string(K.name) + "(addr=" + quote(value_of_worker(self).addr) + ")";
    return str_from(text).release();
  });
}

PyObject* get_addr(PyObject* self, void*) {
  return call_guarded([&] { return str_from(value_of_worker(self).addr).release(); });
}

PyGetSetDef kGetset[] = {
    {"addr", get_addr, nullptr, "The worker address, as given or as the pool recorded it.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- method tables ----

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyCFunction fast(Fast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

constexpr int kFastFlags = METH_FASTCALL | METH_KEYWORDS;

constexpr char kExitName[] = "__exit__";
constexpr char kAexitName[] = "__aexit__";

// One class's method table: the same methods, the class's own docstrings and
// context-manager pair.
template <const WorkerKind& K>
PyMethodDef* methods() {
  const WorkerDocs& d = *K.docs;
  static PyMethodDef defs[] = {
      {"connect", fast(connect<K>), kFastFlags | METH_STATIC, d.connect},
      {"connect_simple", fast(connect_simple<K>), kFastFlags | METH_STATIC, d.connect_simple},
      {"read_block_positioned", fast(read_block_positioned<K>), kFastFlags, d.read},
      {"close", close<K>, METH_NOARGS, d.close},
      {K.awaitable ? "__aenter__" : "__enter__", K.awaitable ? aenter : enter, METH_NOARGS,
       d.enter},
      {K.awaitable ? kAexitName : kExitName,
       fast(K.awaitable ? exit<K, kAexitName> : exit<K, kExitName>), kFastFlags, d.exit},
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

ClassSpec worker_spec(const char* doc, PyMethodDef* methods, reprfunc repr_fn) {
  ClassSpec s = basic_spec<WorkerValue>(doc);
  s.slots.push_back({Py_tp_methods, methods});
  s.slots.push_back({Py_tp_getset, kGetset});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr_fn)});
  return s;
}

// ---- acquire_worker_for_block ----

Operation acquire_worker_op(std::shared_ptr<FileSystemContext> context, std::int64_t block_id) {
  Result<std::string, PendingError> address =
      routed_worker_address(context->router()->worker_snapshot(), block_id);
  if (!address) co_return std::move(address).error();
  std::shared_ptr<WorkerClientPool> pool = context->worker_pool();
  Result<WorkerClient> client = co_await pool->acquire(*address);
  if (!client) co_return sdk_error_to_py_err(std::move(client).error());
  co_return Outcome::convert(
      [c = std::move(client).value(), p = std::weak_ptr<WorkerClientPool>(pool)]() mutable {
        return new_async_worker_client(std::move(c), std::move(p));
      });
}

}  // namespace

PyObject* new_async_worker_client(WorkerClient client, std::weak_ptr<WorkerClientPool> pool) {
  std::string addr = client.addr();
  return new_worker_object(kAsyncKind, std::move(addr), std::move(client), std::move(pool));
}

Operation start_acquire_worker_for_block(const FsCall& call) {
  std::int64_t block_id = to_i64(call.args[0], call.params[0].name);
  return acquire_worker_op(call.handle().context, block_id);
}

ClassSpec async_worker_client_class_spec() {
  return worker_spec(kAsyncWorkerClientDoc, methods<kAsyncKind>(), repr<kAsyncKind>);
}

ClassSpec worker_client_class_spec() {
  return worker_spec(kWorkerClientDoc, methods<kBlockingKind>(), repr<kBlockingKind>);
}

}  // namespace korvane::py
