#pragma once

// The two roads from a Python method to the shared runtime, for the code
// that writes methods: the awaitable road (bridge.h) and the blocking road
// (blocking_road.h), and the fork check both make first (fork_guard.h).
// Behind them: each loop's channel (loop_channel.h, loop_registry.h) and the
// fallback delivery for loops that do not drain (fallback_delivery.h).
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

#include "blocking_road.h"
#include "bridge.h"
#include "fork_guard.h"
