#pragma once
// The awaitable road: an operation started from a Python method and awaited
// through the running asyncio loop's own future.
//
// run_as_awaitable starts the operation at once (its first step, up to its
// first wait, right on the calling thread) and returns a future of the event
// loop running on the calling thread, already done when the operation ended
// in that first step; cancelling the future cancels the operation (its next
// co_await throws). The operation's later steps run on
// that loop's thread too, between its waits, woken through an eventfd the
// loop watches (on the runtime instead when the loop's thread is busy with
// the steps of many operations); its timers, I/O and child tasks stay on the
// runtime (loop_channel.h). Results become Python objects on the loop's thread;
// runtime threads never take the interpreter lock for them. A loop that
// stops draining has its steps run on the runtime and its results delivered
// by the fallback delivery job (fallback_delivery.h).

#include <boost/asio/awaitable.hpp>

#include "outcome.h"
#include "py.h"

namespace korvane::py {

using Operation = boost::asio::awaitable<Outcome>;

// Starts `op` and returns the loop's future (a new reference). With no
// running loop on the thread, asyncio's RuntimeError is raised and `op` is
// dropped without having run. Lock held; throws PyErrOccurred or
// PendingError for the caller's call_guarded.
PyObject* run_as_awaitable(Operation op);

// The awaitable of an __aenter__: it yields `self`. Lock held; throws as
// run_as_awaitable.
PyObject* awaitable_of_self(PyObject* self);

}  // namespace korvane::py
