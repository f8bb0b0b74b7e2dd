#pragma once

#include <system_error>

namespace korvane::rpc::detail {

// Keeps gRPC's shared callback completion queue alive for the rest of the
// process. On this platform gRPC 1.51 runs every callback call on one
// process-wide queue with its own polling threads, reference-counted by the
// channels and servers that use it; when the count drops to zero the queue
// and its threads are torn down, and re-created by the next channel. That
// teardown races with the queue's own threads (AddressSanitizer reports a
// double free inside gRPC when all channels of a process are dropped and new
// ones made), and rebuilding the threads costs time on every reconnect after
// an idle spell. A channel that is never destroyed and has made one callback
// call holds a reference forever. Idempotent and cheap after the first call.
// Before that call succeeded it makes sure a few descriptors are free (gRPC
// aborts the process when it starts short of them) and returns the errno of
// the refusal (EMFILE, ENFILE) without touching gRPC; a later call tries again.
std::error_code anchor_callback_queue();

// Turns off Abseil's lock-order checking for the whole process. The system's
// Abseil checks the order of every mutex gRPC takes (building a graph of
// lock pairs), a debugging aid that costs each call of a client several
// percent of its CPU; the checks never stop anything in a release build, so
// nothing is lost. Idempotent and cheap after the first call.
void quiet_lock_order_checks();

}  // namespace korvane::rpc::detail
