#pragma once

namespace korvane::py {

// Releases every reference queued by threads that dropped a PyRef without the
// interpreter lock. Call with the lock held; cheap when the queue is empty.
void drain_releases() noexcept;

// Set once interpreter finalisation starts: from then on references released
// without the lock are leaked instead of queued (nobody will drain them).
void stop_release_queue() noexcept;

// In a forked child: a fresh queue (the parent's may be locked by a thread
// that does not exist here).
void reset_release_queue_after_fork() noexcept;

}  // namespace korvane::py
