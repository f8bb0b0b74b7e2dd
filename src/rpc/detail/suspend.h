#pragma once

// Suspending a coroutine until a gRPC callback completes it. Include only from
// .cc files: it pulls in Asio's machinery. The completion itself goes through
// rt::ForeignCompletion (rt/asio_bridge.h), which posts to the awaiting
// coroutine's executor and keeps its context's work tracked meanwhile.

#include <grpcpp/support/status.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <utility>

#include "rpc/detail/deadline_watch.h"
#include "rt/asio_bridge.h"

namespace korvane::rpc::detail {

// How every awaited operation of the call layer completes: an error code
// (operation_aborted when the awaiting coroutine was cancelled, then thrown
// by co_await) and the operation's value. The call layer's name for
// rt::Resumption; the suspension itself is rt::suspend.
template <class T>
using Completion = rt::Resumption<T>;
using rt::suspend;

// Whether a cancellation request asks to stop a call that has started.
// Total cancellation alone is not honoured: a started call cannot be undone
// without side effects, and Asio only issues it where none are allowed.
inline bool stops_call(boost::asio::cancellation_type type) {
  using boost::asio::cancellation_type;
  return (type & (cancellation_type::terminal | cancellation_type::partial)) !=
         cancellation_type::none;
}

// A suspended operation: its completion, and an id by which a cancellation
// hook finds out whether this operation is still the one pending (a hook
// stays installed on the coroutine's slot after the operation completed).
template <class T>
class Parked {
 public:
  Parked() = default;
  Parked(std::uint64_t id, Completion<T> done) : id_(id), done_(std::move(done)) {}

  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return static_cast<bool>(done_); }

  // A deadline that ends this wait; disarmed when the wait ends first.
  void bound_by(ArmedDeadline deadline) { deadline_ = std::move(deadline); }

  // Each completes at most once; later calls do nothing.
  void complete(T value) { end({}, std::move(value)); }
  // The awaiting coroutine was cancelled: co_await throws operation_aborted.
  void abort(T placeholder) { end(boost::asio::error::operation_aborted, std::move(placeholder)); }
  // The wait's deadline passed: co_await throws timed_out.
  void time_out(T placeholder) { end(boost::asio::error::timed_out, std::move(placeholder)); }

 private:
  void end(boost::system::error_code ec, T value) {
    deadline_.disarm();
    done_.complete(ec, std::move(value));
  }

  std::uint64_t id_ = 0;
  Completion<T> done_;
  ArmedDeadline deadline_;
};

inline grpc::Status cancelled_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
}

}  // namespace korvane::rpc::detail
