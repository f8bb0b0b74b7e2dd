#pragma once
// The completion queue of unary calls, polled by a thread of its own.
//
// gRPC's callback API runs each finished call's callback on one of its
// shared "nexting" threads, a hand-off on top of the one that resumes the
// caller. A completion queue with a thread waiting on it delivers the
// finished call straight to that thread, which may also read the socket
// itself: about a tenth less client CPU per unary call with 64 in flight
// (bench_context). With few in flight that thread is one hop too many, so
// unary calls use the queue only while many are in flight (call.cc);
// streaming calls stay on the callback API.

namespace korvane::rpc::detail {

class QueueThread;

// What a unary call leaves on the queue: run once on the queue's thread with
// gRPC's `ok`, as a reaction (rt::ReactionScope: a step it completes for a
// shared executor runs there next). It must not block: every unary call of
// the process shares the thread. gRPC holds the tag until then; the tag
// keeps itself alive.
class QueueTag {
 public:
  virtual void run(bool ok) = 0;

 protected:
  ~QueueTag() = default;
};

// The process's queue, built on first use and never shut down (like the
// runtime); hand a call's tag to gRPC on `unary_queue().expect()`. Its
// thread polls only while calls on it are in flight. A child made by fork()
// gets a queue of its own on its first use: the parent's thread does not
// exist there.
QueueThread& unary_queue();

// Whether the calling thread is the queue's own.
bool on_unary_queue_thread() noexcept;

}  // namespace korvane::rpc::detail
