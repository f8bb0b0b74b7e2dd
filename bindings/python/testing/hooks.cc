// Test-only operations of korvane._korvane_testing. They exercise the
// bridge, the guard, the error mapping and the value classes of
// korvane._korvane without a cluster, through the functions that shared
// object exports (see module.cc).

#include "hooks.h"

#include <pthread.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "args.h"
#include "batch.h"
#include "call_guard.h"
#include "convert.h"
#include "echo.h"
#include "error_indicator.h"
#include "errors.h"
#include "exit_guard.h"
#include "lock_state.h"
#include "log/log.h"
#include "loop_channel.h"
#include "os/memory.h"
#include "result_bytes.h"
#include "rt/asio_bridge.h"
#include "rt/event.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "runtime.h"
#include "status.h"
#include "types.h"

namespace korvane::py {
namespace {

namespace asio = boost::asio;

// ---- SDK errors by kind name ----

SdkError sdk_error(std::string_view kind, std::string message) {
  // The kind is looked up in the table kSdkErrorKinds, so a row added there works in every hook
  // that takes a kind. Grpc and Transport need their own branches because their errors are built
  // with an extra part; the other kinds carry only the message.
  for (const SdkErrorKindRow& row : kSdkErrorKinds) {
    const SdkError::Kind kk = row.kind;
    if (row.name != kind) continue;
    // The nested status has its own fixed text, separate from the caller's message, so both parts
    // of such an error can be told apart after the mapping.
    if (kk == SdkError::Kind::Grpc) {
      GrpcStatus status;
      status.code = GrpcStatus::kUnavailable;
      status.message = "connection refused";
      return SdkError::grpc(std::move(message), std::move(status));
    }
    if (kk == SdkError::Kind::Transport) {
      return SdkError::transport(std::move(message),
                                 rpc::TransportError(rpc::TransportError::Kind::kTransport));
    }
    return SdkError(kk, std::move(message));
  }
  // Reached when no row matched. The hooks build the error before they hand over an operation, so
  // a misspelt kind raises ValueError from the call itself, not from the await.
  throw PendingError{ExcClass::ValueError, "unknown SdkError kind '" + std::string(kind) + "'"};
}

// ---- what the sleeping operations went through, by token ----

std::mutex states_mutex;
// Holds the last state recorded for each token. Entries are not removed, so a token used again
// shows its old state until the new operation records one.
std::map<std::string, std::string> states;

// Runs on whatever thread drives the operation, which need not hold the interpreter lock, so the
// map has a mutex of its own. An empty token means that the caller gave none, and nothing is kept.
void record(const std::string& token, const char* state) {
  if (token.empty()) return;
  std::lock_guard lock(states_mutex);
  states[token] = state;
}

// The operations here take their arguments by value: a coroutine keeps its parameters in its own
// frame, and a reference could outlive the hook call that passed it.
Operation succeed_op(PyRef value) { co_return Outcome::object(std::move(value)); }

// Wraps the error in a Result so that it passes through sdk_outcome, the same step that status_op
// uses for a success.
Operation fail_op(SdkError error) { co_return sdk_outcome(Result<void>(std::move(error))); }

// The status stays a plain C++ value until the outcome is converted; new_uri_status, which
// make_uri_status calls directly, serves here as the converter.
Operation status_op(URIStatus status) {
  co_return sdk_outcome(Result<URIStatus>(std::move(status)), new_uri_status);
}

// Records "running" in its first step, then either "cancelled" or "completed". The last record
// comes before the operation ends, so whoever has seen the result also finds the final state
// through op_state.
Operation sleep_op(std::chrono::microseconds delay, PyRef value, std::string token) {
  record(token, "running");
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  try {
    // A cancelled wait ends with operation_aborted, which use_awaitable turns into a thrown
    // system_error; that is how the cancellation reaches the handler below.
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    record(token, "cancelled");
    // Thrown on after it is recorded: swallowing it would make a cancelled sleep look like a
    // normal end to whoever runs the operation.
    throw;
  }
  record(token, "completed");
  co_return Outcome::object(std::move(value));
}

// Waits until it is cancelled, recording "signalled" on whichever thread
// the cancellation reaches it, before the coroutine resumes to record
// "cancelled".
Operation wait_for_cancel_op(std::string token) {
  record(token, "running");
  // The handler shares ownership of the resumption because this function returns long before
  // anything completes it. The cancellation handler is the only place that does complete it.
  auto start = [token](rt::Resumption<bool> r) {
    auto resumption = std::make_shared<rt::Resumption<bool>>(std::move(r));
    resumption->on_cancel([token, resumption](asio::cancellation_type) {
      // Must come before complete(): that call lets the coroutine go on, perhaps on another
      // thread, and a later "signalled" could then overwrite its "cancelled".
      record(token, "signalled");
      resumption->complete(asio::error::operation_aborted, false);
    });
  };
  try {
    // Completing with operation_aborted makes this await throw, so a cancelled wait takes the same
    // path as a cancelled timer in sleep_op.
    co_await rt::suspend<bool>(start);
  } catch (const boost::system::system_error&) {
    record(token, "cancelled");
    throw;
  }
  co_return Outcome::none();
}

// Waits, then calls `fn()` from inside the operation, taking the interpreter
// lock there as operations that build Python objects themselves do.
Operation call_after_op(std::chrono::microseconds delay, PyRef fn) {
  // The wait runs without the interpreter lock; only the call of fn takes it. The result and the
  // error are declared outside the lambda because a lambda cannot co_return for the coroutine
  // around it.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  PyRef result;
  std::optional<PendingError> error;
  // with_gil reports whether the lambda ran at all. If it did not, neither result nor error has
  // been set, so this answer has to be looked at first.
  bool ran = with_gil([&] {
    result = PyRef::steal(PyObject_CallNoArgs(fn.get()));
    if (!result) {
      // The exception belongs to this thread's Python state and must not stay set once the lock is
      // given up. It is replaced by a fixed RuntimeError, so the callback's own exception type and
      // text do not reach the awaiter.
      PyErr_Clear();
      error = PendingError{ExcClass::RuntimeError, "the callback raised"};
    }
  });
  if (!ran) co_return PendingError{ExcClass::RuntimeError, "interpreter exiting"};
  if (error) co_return std::move(*error);
  co_return Outcome::object(std::move(result));
}

// The co_return after the throw is never reached, but it makes this function a coroutine. Without
// it the exception would leave the plain call, before there was any operation to hand to the
// bridge. The type is a plain runtime_error and not a PendingError, so it carries no Python
// exception class.
Operation fault_op(std::string message) {
  throw std::runtime_error(message);
  co_return Outcome::none();
}

// The operation itself succeeds; the failure comes later, when the outcome is turned into a Python
// object. The converter follows the C API rule: set an exception, then return null.
Operation conversion_error_op() {
  co_return Outcome::convert([]() -> PyObject* {
    PyErr_SetString(PyExc_ValueError, "conversion failed");
    return nullptr;
  });
}

// PyFloat_AsDouble returns -1.0 both for an error and for a real -1.0, so only a pending exception
// tells the two apart.
std::chrono::microseconds seconds_arg(PyObject* obj, const char* arg) {
  double s = PyFloat_AsDouble(obj);
  if (s == -1.0 && PyErr_Occurred()) rethrow_with_arg(arg);
  // The fraction below a microsecond is cut off, not rounded: 0.25 gives 250000 microseconds, and
  // 0.0000019 gives 1.
  return std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6));
}

// A null pointer is how bind reports an optional argument that was left out, so a missing value
// and an explicit None give the same result.
PyRef value_or_none(PyObject* obj) { return PyRef::borrow(obj ? obj : Py_None); }

// Returns a reference to one of two shared constants, so nothing is copied or owned here. Without
// the argument the korvane texts apply; a name other than the two raises ValueError before any
// operation is built.
const GuardTexts& family_texts(PyObject* obj) {
  if (!obj) return kKorvaneGuardTexts;
  std::string_view f = to_string_view(obj, "family");
  if (f == "korvane") return kKorvaneGuardTexts;
  if (f == "streaming") return kStreamingGuardTexts;
  throw PendingError{ExcClass::ValueError, "family must be 'korvane' or 'streaming'"};
}

// ---- the bridge ----

constexpr SignatureOf<1> kSucceed{nullptr, "succeed", {{{"value", false, true}}}};
// The pattern of most hooks: bind sorts the arguments by the signature, the conversions run, and
// the operation is handed to a road. call_guarded surrounds it all, so a C++ exception thrown on
// the way becomes a Python one.
PyObject* succeed(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [v] = bind(kSucceed, a, n, kw);
    return run_as_awaitable(succeed_op(PyRef::borrow(v)));
  });
}

// raise_sdk_error binds with this signature too, so a change to these arguments changes both
// hooks.
constexpr SignatureOf<2> kFail{
    nullptr, "fail", {{{"kind", false, true}, {"message", false, true}}}};
PyObject* fail(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [k, m] = bind(kFail, a, n, kw);
    return run_as_awaitable(fail_op(sdk_error(to_string_view(k, "kind"), to_string(m, "message"))));
  });
}

// After the name, the first flag marks a keyword-only argument and the second a required one. So
// seconds is required, value may be left out, and token is optional and must be given by name, as
// the text signature in kMethods says.
constexpr SignatureOf<3> kSleep{
    nullptr,
    "sleep",
    {{{"seconds", false, true}, {"value", false, false}, {"token", true, false}}}};
PyObject* sleep(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [s, v, t] = bind(kSleep, a, n, kw);
    auto delay = seconds_arg(s, "seconds");
    // A token left out becomes the empty string, which record ignores; such a sleep leaves no
    // trace for op_state.
    std::string token = t ? to_string(t, "token") : std::string();
    return run_as_awaitable(sleep_op(delay, value_or_none(v), std::move(token)));
  });
}

constexpr SignatureOf<1> kWaitForCancel{nullptr, "wait_for_cancel", {{{"token", false, true}}}};
PyObject* wait_for_cancel(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [t] = bind(kWaitForCancel, a, n, kw);
    return run_as_awaitable(wait_for_cancel_op(to_string(t, "token")));
  });
}

// Where new operations run their later steps: "load" (as the loop's load
// says), "loop" or "runtime".
constexpr SignatureOf<1> kPlaceSteps{nullptr, "place_steps", {{{"where", false, true}}}};
// The setting outlives the call, so a test that changes it has to put "load" back if later tests
// rely on that. An unknown word raises ValueError and leaves the setting as it was.
PyObject* place_steps(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&]() -> PyObject* {
    auto [w] = bind(kPlaceSteps, a, n, kw);
    const std::string where = to_string(w, "where");
    if (where == "load") {
      set_steps_placement(StepsPlacement::by_load);
    } else if (where == "loop") {
      set_steps_placement(StepsPlacement::loop);
    } else if (where == "runtime") {
      set_steps_placement(StepsPlacement::runtime);
    } else {
      throw PendingError{ExcClass::ValueError, "where must be 'load', 'loop' or 'runtime'"};
    }
    Py_RETURN_NONE;
  });
}

constexpr SignatureOf<1> kState{nullptr, "op_state", {{{"token", false, true}}}};
PyObject* op_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&]() -> PyObject* {
    auto [t] = bind(kState, a, n, kw);
    std::string token = to_string(t, "token");
    // Held while the Python string is made, so the entry cannot change midway. This cannot
    // deadlock with the interpreter lock, because record asks for nothing else while it holds the
    // mutex.
    std::lock_guard lock(states_mutex);
    auto it = states.find(token);
    // None means that no operation has recorded this token yet, which includes one that was
    // created but has not taken its first step.
    if (it == states.end()) Py_RETURN_NONE;
    return str_from(it->second).release();
  });
}

constexpr SignatureOf<2> kCallAfter{
    nullptr, "call_after", {{{"seconds", false, true}, {"fn", false, true}}}};
PyObject* call_after(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [s, f] = bind(kCallAfter, a, n, kw);
    return run_as_awaitable(call_after_op(seconds_arg(s, "seconds"), PyRef::borrow(f)));
  });
}

constexpr SignatureOf<1> kFault{nullptr, "fault", {{{"message", false, true}}}};
PyObject* fault(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // Only a bad argument raises from this call. The fault itself is thrown when the operation runs,
  // so it goes through the bridge.
  return call_guarded([&] {
    auto [m] = bind(kFault, a, n, kw);
    return run_as_awaitable(fault_op(to_string(m, "message")));
  });
}

PyObject* conversion_error(PyObject*, PyObject*) {
  return call_guarded([&] { return run_as_awaitable(conversion_error_op()); });
}

// ---- the blocking roads ----

constexpr SignatureOf<2> kBlock{nullptr, "block", {{{"value", false, true}, {"family", true}}}};
PyObject* block(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [v, f] = bind(kBlock, a, n, kw);
    // Chosen before the operation is built, so a bad family raises without anything having run.
    const GuardTexts& texts = family_texts(f);
    return guarded_block_on(succeed_op(PyRef::borrow(v)), texts);
  });
}

constexpr SignatureOf<2> kBlockFail{
    nullptr, "block_fail", {{{"kind", false, true}, {"message", false, true}}}};
PyObject* block_fail(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // The same operation as in fail, ended on the calling thread, so one error can be compared
  // across the awaitable and the blocking road.
  return call_guarded([&] {
    auto [k, m] = bind(kBlockFail, a, n, kw);
    return guarded_block_on(fail_op(sdk_error(to_string_view(k, "kind"), to_string(m, "message"))),
                            kKorvaneGuardTexts);
  });
}

// With keep_lock, on the road that keeps the interpreter lock.
constexpr SignatureOf<4> kBlockSleep{nullptr,
                                     "block_sleep",
                                     {{{"seconds", false, true},
                                       {"value", false, false},
                                       {"token", true, false},
                                       {"keep_lock", true, false}}}};
PyObject* block_sleep(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [s, v, t, k] = bind(kBlockSleep, a, n, kw);
    auto delay = seconds_arg(s, "seconds");
    std::string token = t ? to_string(t, "token") : std::string();
    Operation op = sleep_op(delay, value_or_none(v), std::move(token));
    // The pointer is tested first because it is null when keep_lock was not given; only a given
    // value is converted.
    if (k && to_bool(k, "keep_lock")) return block_on_keep_gil(std::move(op));
    return guarded_block_on(std::move(op), kKorvaneGuardTexts);
  });
}

constexpr SignatureOf<1> kBlockPlain{nullptr, "block_plain", {{{"value", false, true}}}};
// The same operation as in block, but on the road that keeps the interpreter lock, so comparing
// the two shows what the guarded road adds.
PyObject* block_plain(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&] {
    auto [v] = bind(kBlockPlain, a, n, kw);
    return block_on_keep_gil(succeed_op(PyRef::borrow(v)));
  });
}

// Calls `fn()` on a runtime worker thread (inside the runtime), holding the
// lock there, and hands back its result or exception.
PyObject* call_inside_runtime(PyObject*, PyObject* fn) {
  return call_guarded([&]() -> PyObject* {
    // Checked before shared_runtime() is touched, so that an unusable runtime is reported as an
    // exception here.
    check_runtime_usable();
    rt::Runtime& r = rt::shared_runtime();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    PyObject* result = nullptr;
    PyRef error;
    // The caller's reference is the only one known to exist, and other Python code may run once
    // the lock is let go; this one keeps fn alive until the worker has called it.
    Py_INCREF(fn);
    // The worker thread needs the interpreter lock to call fn. Waiting for it below with the lock
    // still held would deadlock.
    PyThreadState* saved = let_go_of_lock();
    // The posted work captures this function's locals by reference. That holds only because the
    // function does not go on until done is set, so an early return between the post and the wait
    // must not be added.
    asio::post(r.executor(), [&] {
      with_gil([&] {
        result = PyObject_CallNoArgs(fn);
        // A Python exception belongs to the thread that raised it. It is taken off the worker here
        // and set again on the calling thread once that thread has its lock back.
        if (!result) error = take_error();
      });
      // The notify happens under the mutex on purpose: the waiter cannot leave its wait before the
      // mutex is free, so the condition variable on its stack still exists when notify_all runs.
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      // The predicate covers a worker that finished before this wait began, as well as spurious
      // wakeups.
      cv.wait(lock, [&] { return done; });
    }
    // Must precede the release of fn and the restoring of the error, since both touch Python
    // state.
    take_lock_back(saved);
    Py_DECREF(fn);
    if (!result) restore_error(std::move(error));
    return result;
  });
}

// ---- errors and value classes ----

PyObject* raise_sdk_error(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // Applies the error mapping directly, with no operation, road or running loop, so a fault in the
  // mapping can be told from one in the bridge.
  return call_guarded([&]() -> PyObject* {
    auto [k, m] = bind(kFail, a, n, kw);
    throw sdk_error_to_py_err(sdk_error(to_string_view(k, "kind"), to_string(m, "message")));
  });
}

// ---- the URIStatus test builder: keyword arguments named after the fields ----

void from_python(PyObject* v, const char* name, std::int64_t& field) { field = to_i64(v, name); }
// The integer, bool and string overloads do not accept None specially; the conversion they call
// decides. status_from picks the overload from the member's type, so a field of a new type needs a
// new overload.
void from_python(PyObject* v, const char* name, std::int32_t& field) { field = to_i32(v, name); }
void from_python(PyObject* v, const char* name, bool& field) { field = to_bool(v, name); }
void from_python(PyObject* v, const char* name, std::string& field) { field = to_string(v, name); }

// None leaves the field unset.
void from_python(PyObject* v, const char* name, std::optional<std::string>& field) {
  if (v != Py_None) field = to_string(v, name);
}

void from_python(PyObject* v, const char* name, std::vector<std::int64_t>& field) {
  const std::string what = std::string(name) + " must be a sequence";
  // PySequence_Fast takes any iterable and returns a list or tuple, so a generator works as well.
  // For other objects it raises TypeError with the text built above.
  PyRef seq = PyRef::steal(check(PySequence_Fast(v, what.c_str())));
  for (Py_ssize_t i = 0; i < PySequence_Size(seq.get()); ++i) {
    PyRef item = PyRef::steal(check(PySequence_GetItem(seq.get(), i)));
    // A bad item throws out of the loop with the field half filled; the status being built is then
    // dropped with it.
    field.push_back(to_i64(item.get(), name));
  }
}

// A dict from str to bytes.
void from_python(PyObject* v, const char* name,
                 std::unordered_map<std::string, std::string>& field) {
  // Needed because PyDict_Next on something that is not a dict just reports the end, and the
  // argument would pass for an empty map.
  if (!PyDict_Check(v)) throw_cast_error(v, "dict", name);
  Py_ssize_t pos = 0;
  PyObject *k, *value;
  while (PyDict_Next(v, &pos, &k, &value)) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) throw_py_error();
    // The length is passed on because bytes may contain zeros: b"a\0b" is stored as three bytes,
    // where a C string would stop after one.
    field[to_string(k, name)] = std::string(data, static_cast<std::size_t>(size));
  }
}

// Fields that are not given keep their defaults; unknown keys are ignored.
URIStatus status_from(PyObject* kwargs) {
  URIStatus s;
  // Python passes null, not an empty dict, when the call has no keyword arguments.
  if (!kwargs) return s;
  for_each_uri_status_field([&](const auto& f) {
    // The pointer is borrowed from the dict and is used only while the dict is alive. Passing the
    // member by reference selects the from_python overload at compile time.
    if (PyObject* v = PyDict_GetItemString(kwargs, f.name)) from_python(v, f.name, s.*f.member);
  });
  return s;
}

PyObject* make_uri_status(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    // Without this check positional arguments would be dropped silently, because only the keyword
    // dict is read.
    if (PyTuple_Size(args) != 0)
      throw PendingError{ExcClass::TypeError, "fields are keyword arguments"};
    return new_uri_status(status_from(kwargs));
  });
}

PyObject* async_uri_status(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    if (PyTuple_Size(args) != 0)
      throw PendingError{ExcClass::TypeError, "fields are keyword arguments"};
    // The fields are converted during the call, so a wrong type raises at once; only building the
    // Python object is left to the awaitable.
    return run_as_awaitable(status_op(status_from(kwargs)));
  });
}

PyObject* make_uri_status_list(PyObject*, PyObject* items) {
  return call_guarded([&] {
    PyRef seq = PyRef::steal(check(PySequence_Fast(items, "a sequence of dicts is expected")));
    // Shared ownership, because the list object made at the end takes over the whole vector of C++
    // values. [{}, {}] gives a list of two statuses with default fields.
    auto vec = std::make_shared<std::vector<URIStatus>>();
    for (Py_ssize_t i = 0; i < PySequence_Size(seq.get()); ++i) {
      PyRef item = PyRef::steal(check(PySequence_GetItem(seq.get(), i)));
      vec->push_back(status_from(item.get()));
    }
    return new_uri_status_list(std::move(vec));
  });
}

// ---- logging ----

class NullSink final : public log::Sink {
 public:
  // Events are dropped, so the sink matters only by holding the place of the default one.
  void write(const log::EventView&, const log::Filter&) override {}
};

PyObject* install_other_subscriber(PyObject*, PyObject*) {
  // Returns install_default's own answer, so a test can see whether this sink was accepted.
  return PyBool_FromLong(log::install_default(log::Filter::all(), std::make_unique<NullSink>()));
}

constexpr SignatureOf<3> kEmit{
    nullptr,
    "emit_log",
    {{{"level", false, true}, {"target", false, true}, {"message", false, true}}}};
PyObject* emit_log(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return call_guarded([&]() -> PyObject* {
    auto [l, t, m] = bind(kEmit, a, n, kw);
    auto level = log::parse_level(to_string_view(l, "level"));
    // Checked before the target is stored, so an unknown level adds nothing to the map below.
    if (!level) throw PendingError{ExcClass::ValueError, "unknown level"};
    // Targets are kept as views for the life of the process.
    static std::mutex mu;
    // The map is never freed, so the views stay valid even while the process shuts down. A
    // std::map also keeps its strings in place when others are inserted, which a vector of strings
    // would not.
    static std::map<std::string, std::string>* targets = new std::map<std::string, std::string>;
    std::string target = to_string(t, "target");
    std::string_view tv;
    {
      std::lock_guard lock(mu);
      // An existing entry is kept, so emitting twice with the target "a" stores one string and
      // both events view it. The view may be used after the mutex is released because entries are
      // not changed or erased.
      tv = targets->try_emplace(target, target).first->second;
    }
    log::event(*level, tv, to_string(m, "message"),
               {log::text("detail", "a \"quoted\" value"), log::display("n", 7)});
    Py_RETURN_NONE;
  });
}

PyObject* runtime_settings(PyObject*, PyObject*) {
  return call_guarded([&] {
    check_runtime_usable();
    const rt::RuntimeSettings& s = rt::shared_runtime().settings();
    // The "n" format reads a Py_ssize_t from a variadic call, where nothing converts the
    // arguments, so the casts are required.
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(s.worker_threads),
                         static_cast<Py_ssize_t>(s.max_blocking_threads));
  });
}

PyObject* start_echo_server(PyObject*, PyObject*) {
  return call_guarded([] {
    mark_runtime_in_use();  // gRPC is about to start: a later fork must refuse
    int port = 0;
    PyThreadState* saved = let_go_of_lock();
    port = start_echo();
    take_lock_back(saved);
    return PyLong_FromLong(port);
  });
}

// Copies the payload out while the lock is held, so the operation can use it on any thread without
// touching the Python object. The explicit length keeps zero bytes.
std::string bytes_arg(PyObject* obj, const char* arg) {
  if (!PyBytes_Check(obj)) throw_cast_error(obj, "bytes", arg);
  return std::string(PyBytes_AsString(obj), static_cast<std::size_t>(PyBytes_Size(obj)));
}

PyObject* echo(PyObject*, PyObject* payload) {
  // A payload that is not bytes raises here. The test for a started server is inside echo_op, so
  // calling this before start_echo_server fails only once the operation runs.
  return call_guarded([&] { return run_as_awaitable(echo_op(bytes_arg(payload, "payload"))); });
}

PyObject* block_echo(PyObject*, PyObject* payload) {
  return call_guarded(
      [&] { return guarded_block_on(echo_op(bytes_arg(payload, "payload")), kKorvaneGuardTexts); });
}

// The name of the thread that ran the echo call's next step once its reply
// was in: where the bridge placed the operation's later steps.
Operation echo_thread_op(std::string payload) {
  Outcome reply = co_await echo_op(std::move(payload));
  if (reply.is_error()) co_return reply;
  // Linux limits a thread name to 16 bytes with its terminator, so the longest name fits.
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  // The name is read above, on the thread that resumed the operation, and copied into the
  // converter. Reading it inside the converter would name the thread that builds the Python object
  // instead.
  co_return Outcome::convert(
      [name = std::string(name.data())] { return PyUnicode_FromString(name.c_str()); });
}

PyObject* echo_thread(PyObject*, PyObject* payload) {
  return call_guarded(
      [&] { return run_as_awaitable(echo_thread_op(bytes_arg(payload, "payload"))); });
}

// The echo call as a task on the shared runtime, awaited by the blocking
// road: the runtime's own thread hand-offs without the bridge's (the
// benchmark's reference between the two roads).
Operation echo_spawned_op(std::string payload) {
  // The caller waits only for the join, while the echo's own steps run as a separate task. An
  // error of the echo comes back as its outcome and is passed on unchanged.
  co_return co_await rt::spawn(rt::shared_runtime(), echo_op(std::move(payload))).join();
}

PyObject* block_echo_spawned(PyObject*, PyObject* payload) {
  return call_guarded([&] {
    return guarded_block_on(echo_spawned_op(bytes_arg(payload, "payload")), kKorvaneGuardTexts);
  });
}

// ---- the batch runner, stepped by hand ----

asio::awaitable<Result<int>> gated_item(std::shared_ptr<rt::Event> gate,
                                        std::shared_ptr<std::size_t> started, int value) {
  // A plain counter is enough, since one thread steps the private context. It counts the items
  // whose body began, not those that ended.
  ++*started;
  co_await gate->wait();
  co_return value;
}

// A batch of `count` items, each waiting for its own gate, run on a private
// context stepped from here: the window fills, item 0 is let through, and
// the batch is cancelled after item 0 has ended but before the batch has
// looked at that end. Then every gate opens and the context runs out.
// Returns (items started, whether the batch ended).
PyObject* batch_cancelled_after_an_end(PyObject*, PyObject* count_arg) {
  return call_guarded([&] {
    const auto count = static_cast<std::size_t>(to_u64(count_arg, "count"));
    std::vector<std::shared_ptr<rt::Event>> gates;
    // One gate for each item, at the item's own value: item 2 waits on gates[2]. This is why the
    // items are numbered from 0.
    for (std::size_t i = 0; i < count; ++i) gates.push_back(std::make_shared<rt::Event>());
    auto started = std::make_shared<std::size_t>(0);
    std::vector<int> items(count);
    std::iota(items.begin(), items.end(), 0);
    auto item = [gates, started](int i) {
      return gated_item(gates[static_cast<std::size_t>(i)], started, i);
    };
    asio::io_context context;
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(context, run_batch<int>(std::move(items), std::move(item)),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr, BatchResult<int>) { ended = true; }));
    // Runs until nothing is ready: the items that the batch has started are now waiting at their
    // gates.
    context.poll();
    if (!gates.empty()) gates[0]->set();  // queues item 0's last step
    // Posted behind item 0's queued step. The context runs its queue in order on this one thread,
    // so the item ends first and the cancel arrives before any step that its end queues behind it.
    asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
    context.poll();
    for (auto& gate : gates) gate->set();
    // A context that has run out of work is stopped, and run() would return at once; restart
    // clears that state.
    context.restart();
    context.run();
    PyRef out = PyRef::steal(check(PyTuple_New(2)));
    // PyTuple_SetItem takes over the reference, even when it fails, hence release().
    PyTuple_SetItem(out.get(), 0, uint_from(*started).release());
    PyTuple_SetItem(out.get(), 1, bool_from(ended).release());
    return out.release();
  });
}

PyObject* noop(PyObject*, PyObject*) {
  return call_guarded([] { Py_RETURN_NONE; });
}

// Switches the huge-page advice of fresh result buffers (on by default), so
// that a benchmark can measure a read with and without it.
PyObject* set_huge_page_advice(PyObject*, PyObject* enabled) {
  return call_guarded([&] {
    os::set_huge_page_advice(to_bool(enabled, "enabled"));
    Py_RETURN_NONE;
  });
}

// A whole-file read gathered into its result object, delivered while
// something that took the read's memory (an io_uring read that outlived its
// timed-out waiter) still holds it, and writes there after the delivery.
// With `retried`, that read belonged to a first attempt, and the delivered
// object is the one a second attempt allocated. Returns the delivered object.
PyObject* read_result_with_a_late_write(PyObject*, PyObject* args) {
  return call_guarded([&]() -> PyObject* {
    PyObject* payload = nullptr;
    int retried = 0;
    // The "p" format accepts any object and stores its truth value as an int. The payload is a
    // borrowed reference, which the argument tuple keeps alive.
    if (!PyArg_ParseTuple(args, "Op", &payload, &retried)) throw_py_error();
    const std::string data = bytes_arg(payload, "payload");
    auto target = std::make_shared<ResultBytes>();
    const FileBufferAllocator allocate = ResultBytes::allocator(target);
    Result<FileBufferAllocation> allocated = allocate(data.size());
    if (!allocated) throw PendingError{ExcClass::RuntimeError, allocated.error().to_string()};
    // Both are taken from the first allocation, before a retry replaces it. The owner has to be
    // held as well, or the memory behind late_place could be freed before the write.
    std::byte* late_place = allocated->data;
    std::shared_ptr<void> late_hold = allocated->owner;
    if (retried) {
      allocated = allocate(data.size());
      if (!allocated) throw PendingError{ExcClass::RuntimeError, allocated.error().to_string()};
    }
    std::memcpy(allocated->data, data.data(), data.size());
    PyObject* delivered = ResultBytes::to_python(
        std::move(target), FileBytes(std::move(allocated).value(), data.size()));
    // If the delivered object shared this memory, its content would change after delivery, for
    // example from b"abc" to b"XXX". The caller compares the returned object with its payload to
    // find out.
    std::memset(late_place, 'X', data.size());
    // Released only after the write, because until then it may be all that keeps that memory
    // alive.
    late_hold.reset();
    return delivered;
  });
}

// The detour through void (*)() avoids the compiler's warning about casting between unlike
// function types. Nothing checks the real signature any more, so the flags in the table must match
// it: Python picks the call form from them.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The part of each text before the "--" line becomes the function's __text_signature__. It is
// written by hand, so it has to be changed together with the matching SignatureOf. The null row
// ends the table.
PyMethodDef kMethods[] = {
    {"succeed", FASTCALL(succeed), METH_FASTCALL | METH_KEYWORDS, "succeed(value)\n--\n\n"},
    {"fail", FASTCALL(fail), METH_FASTCALL | METH_KEYWORDS, "fail(kind, message)\n--\n\n"},
    {"sleep", FASTCALL(sleep), METH_FASTCALL | METH_KEYWORDS,
     "sleep(seconds, value=None, *, token=None)\n--\n\n"},
    {"op_state", FASTCALL(op_state), METH_FASTCALL | METH_KEYWORDS, "op_state(token)\n--\n\n"},
    {"wait_for_cancel", FASTCALL(wait_for_cancel), METH_FASTCALL | METH_KEYWORDS,
     "wait_for_cancel(token)\n--\n\n"},
    {"place_steps", FASTCALL(place_steps), METH_FASTCALL | METH_KEYWORDS,
     "place_steps(where)\n--\n\n"},
    {"call_after", FASTCALL(call_after), METH_FASTCALL | METH_KEYWORDS,
     "call_after(seconds, fn)\n--\n\n"},
    {"fault", FASTCALL(fault), METH_FASTCALL | METH_KEYWORDS, "fault(message)\n--\n\n"},
    {"conversion_error", conversion_error, METH_NOARGS, "conversion_error()\n--\n\n"},
    {"block", FASTCALL(block), METH_FASTCALL | METH_KEYWORDS,
     "block(value, *, family='korvane')\n--\n\n"},
    {"block_fail", FASTCALL(block_fail), METH_FASTCALL | METH_KEYWORDS,
     "block_fail(kind, message)\n--\n\n"},
    {"block_sleep", FASTCALL(block_sleep), METH_FASTCALL | METH_KEYWORDS,
     "block_sleep(seconds, value=None, *, token=None, keep_lock=False)\n--\n\n"},
    {"block_plain", FASTCALL(block_plain), METH_FASTCALL | METH_KEYWORDS,
     "block_plain(value)\n--\n\n"},
    {"call_inside_runtime", call_inside_runtime, METH_O, "call_inside_runtime(fn)\n--\n\n"},
    {"raise_sdk_error", FASTCALL(raise_sdk_error), METH_FASTCALL | METH_KEYWORDS,
     "raise_sdk_error(kind, message)\n--\n\n"},
    {"make_uri_status",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_uri_status)),
     METH_VARARGS | METH_KEYWORDS, "make_uri_status(**fields)\n--\n\n"},
    {"async_uri_status",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(async_uri_status)),
     METH_VARARGS | METH_KEYWORDS, "async_uri_status(**fields)\n--\n\n"},
    {"make_uri_status_list", make_uri_status_list, METH_O, "make_uri_status_list(items)\n--\n\n"},
    {"install_other_subscriber", install_other_subscriber, METH_NOARGS,
     "install_other_subscriber()\n--\n\n"},
    {"emit_log", FASTCALL(emit_log), METH_FASTCALL | METH_KEYWORDS,
     "emit_log(level, target, message)\n--\n\n"},
    {"runtime_settings", runtime_settings, METH_NOARGS, "runtime_settings()\n--\n\n"},
    {"noop", noop, METH_NOARGS, "noop()\n--\n\n"},
    {"batch_cancelled_after_an_end", batch_cancelled_after_an_end, METH_O,
     "batch_cancelled_after_an_end(count)\n--\n\n"},
    {"set_huge_page_advice", set_huge_page_advice, METH_O, "set_huge_page_advice(enabled)\n--\n\n"},
    {"start_echo_server", start_echo_server, METH_NOARGS, "start_echo_server()\n--\n\n"},
    {"echo", echo, METH_O, "echo(payload)\n--\n\n"},
    {"block_echo", block_echo, METH_O, "block_echo(payload)\n--\n\n"},
    {"echo_thread", echo_thread, METH_O, "echo_thread(payload)\n--\n\n"},
    {"block_echo_spawned", block_echo_spawned, METH_O, "block_echo_spawned(payload)\n--\n\n"},
    {"read_result_with_a_late_write", read_result_with_a_late_write, METH_VARARGS,
     "read_result_with_a_late_write(payload, retried)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table has static storage, as Python requires: function objects keep pointers to its rows.
PyMethodDef* hook_methods() { return kMethods; }

}  // namespace korvane::py
