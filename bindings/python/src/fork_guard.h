#pragma once
// Fork. gRPC 1.51 cannot be carried into a forked child: its threads are gone
// and its fork support (GRPC_ENABLE_FORK_SUPPORT with the prefork handlers)
// refuses to engage while a completion-queue thread waits inside gRPC, which
// ours always does; tried anyway, the child's first call hung and the parent
// aborted ("Closure already scheduled"). So a child of a process that had
// started the runtime or initialised gRPC refuses at once instead of hanging;
// a child forked before either works with a fresh runtime.

#include <sys/types.h>

namespace korvane::rt {
class Runtime;
}  // namespace korvane::rt

namespace korvane::py {

// Throws RuntimeError (naming the 'spawn' and 'forkserver' start methods)
// in a process forked from one that had started the runtime or initialised
// gRPC: their threads did not survive the fork, and waiting on them would
// hang.
void check_runtime_usable();

// check_runtime_usable(), then the shared runtime, built if needed, with
// this process recorded as its owner so that children forked from now on
// refuse. Both roads call it before they touch the runtime; so does code
// that reaches gRPC or the runtime outside them.
rt::Runtime& mark_runtime_in_use();

// This process's id (cached; refreshed in a forked child). Objects that must
// not cross a fork (clients) record it at creation and compare it on use;
// C++ objects can use rt::process_generation() instead.
pid_t current_pid() noexcept;

}  // namespace korvane::py
