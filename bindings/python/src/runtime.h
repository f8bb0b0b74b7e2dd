#pragma once

// The two roads from a Python method to the shared runtime.
//
// Asynchronous methods hand their operation to run_as_awaitable, which starts
// it at once (its first step, up to its first wait, right on the calling
// thread) and returns a future of the event loop running on the calling
// thread; cancelling the future cancels the operation (its next co_await
// throws). The operation's later steps run on that loop's thread too, between
// its waits, woken through an eventfd the loop watches; its timers, I/O and
// child tasks stay on the runtime (loop_channel.h). Results become Python
// objects on the loop's thread; runtime threads never take the interpreter
// lock for them (see runtime.cc).
//
// Blocking methods hand their operation to guarded_block_on, which refuses
// inside the runtime and inside a running event loop, then runs the operation
// on the calling thread with the lock released.
//
// Every function here is called with the interpreter lock held and throws
// PyErrOccurred (or PendingError) for its caller's call_guarded.
//
// A method, in the order every method checks things (bind, receiver,
// conversions in signature order, handle, then the road):
//
//   constexpr SignatureOf<1> kGetStatus{"AsyncKorvane", "get_status", {{{"path", false, true}}}};
//
//   PyObject* get_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//     return call_guarded([&] {
//       auto [path_obj] = bind(kGetStatus, args, nargs, kw);
//       check_receiver(self, ClassId::AsyncKorvane);
//       std::string path = to_string(path_obj, "path");
//       auto fs = /* the client's handle copy; RuntimeError when closed */;
//       return run_as_awaitable(get_status_op(std::move(fs), std::move(path)));
//     });
//   }
//
//   Operation get_status_op(std::shared_ptr<BaseFileSystem> fs, std::string path) {
//     co_return sdk_outcome(co_await fs->get_status(path), new_uri_status);  // errors.h
//   }
//
// An operation's steps run on the loop's thread, usually with the interpreter
// lock held: they must not block (argument checks, starting I/O and handling
// its results; waits are co_awaited). Work that blocks goes to the blocking
// pool; timers and I/O objects made from the coroutine's executor live on the
// runtime; a step may take the lock briefly (with_gil, exit_guard.h).
//
// Operations own everything they use (argument copies, handle copies): they
// may outlive the call, the client object and a cancelled future. A PyRef
// captured by an operation may be dropped on any thread (see pyref.h).

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "outcome.h"
#include "py.h"

namespace korvane::py {

using Operation = boost::asio::awaitable<Outcome>;

// Starts `op` and returns the loop's future (a new reference). With no
// running loop on the thread, asyncio's RuntimeError is raised and `op` is
// dropped without having run.
PyObject* run_as_awaitable(Operation op);

// The refusal texts of one family of blocking classes.
struct GuardTexts {
  const char* inside_runtime;
  const char* inside_loop;
};
extern const GuardTexts kKorvaneGuardTexts;    // Korvane
extern const GuardTexts kStreamingGuardTexts;  // FileReader, FileWriter

// Refuses (RuntimeError) on a thread inside the runtime, then on a thread
// with a running asyncio loop; otherwise runs `op` to completion on this
// thread with the lock released and returns its value (a new reference).
PyObject* guarded_block_on(Operation op, const GuardTexts& texts);

// Runs `op` to completion on this thread without checks, keeping the lock
// (the blocking WorkerClient's road).
PyObject* block_on_keep_gil(Operation op);

// asyncio's get_running_loop() as a method call on `asyncio`: a new reference
// to the loop, or null with the call's exception fetched into *error.
PyObject* call_get_running_loop(PyObject* asyncio, PyRef* error);

// warnings.warn(message, category, stacklevel) on the given module; the
// call's result (new reference) or null with the Python error set.
PyObject* warnings_warn(PyObject* warnings, const char* message, PyObject* category,
                        int stacklevel);

// Throws RuntimeError (naming the 'spawn' and 'forkserver' start methods)
// in a process forked from one that had started the runtime or initialised
// gRPC: their threads did not survive the fork, and gRPC 1.51 cannot be made
// to work in such a child, so waiting on them would hang. Both roads call it
// before they touch the runtime.
void check_runtime_usable();

// check_runtime_usable(), then builds the shared runtime if needed and
// records this process as its owner, so that children forked from now on
// refuse. For code that reaches gRPC or the runtime outside the two roads.
void mark_runtime_in_use();

// This process's id (cached; refreshed in a forked child). Objects that must
// not cross a fork (clients) record it at creation and compare it on use;
// C++ objects can use rt::process_generation() instead.
pid_t current_pid() noexcept;

// In a forked child: fresh completion queues and loop channels.
void reset_bridge_after_fork() noexcept;

}  // namespace korvane::py
