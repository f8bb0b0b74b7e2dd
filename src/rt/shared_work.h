#pragma once
// Work that the calling thread shares with the blocking pool: pieces of one
// job (the copy of a large range, the page reads of one batch) taken in order
// by whoever comes first.
//
// The calling thread takes pieces itself from the start; up to `helpers`
// blocking threads are asked to take pieces beside it. A helper that comes
// late finds nothing left and leaves at once, so a busy machine costs the
// posts and never a wait for a thread to be scheduled: the caller then does
// every piece alone. The call returns once every piece has run; the caller
// waits only for pieces that a helper has already begun.
//
// The caller blocks for the whole job: call it where blocking is allowed for
// that long (a blocking-pool job), or for pieces that are only CPU work (a
// copy), where the caller is busy for the job anyway.

#include <cstddef>
#include <functional>

namespace korvane::rt {

// Runs piece(i) once for every i in [0, count). An exception from a piece
// ends the pieces not yet taken and is rethrown here once the pieces already
// taken have run.
void run_shared(std::size_t count, std::size_t helpers,
                const std::function<void(std::size_t)>& piece);

}  // namespace korvane::rt
