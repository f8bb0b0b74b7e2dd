/*
 * Runs the metadata calls of the master client over one replaceable authenticated connection. A
 * public operation takes a reference to the client and starts its _impl coroutine, which opens a
 * span, builds the request once and wraps it in an attempt that can be run again on whichever
 * connection it is handed. The retry rule runs the attempts, reconnects through the inquire client
 * and reports failures to the error counters. The connection slot, the configuration and the
 * counter cells are shared by all calls on a client, so an attempt works on its own connection
 * reference.
 */
#include "client/master.h"

#include <fmt/format.h>

#include <chrono>
#include <type_traits>

#include "client/master_inquire.h"
#include "client/retry_loop.h"
#include "korvane/file.pb.h"
#include "rpc/stubs.h"
#include "rt/keep_alive.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pf = pb::file;

constexpr std::string_view kTarget = "korvane_sdk::client::master";

constexpr RetryTexts kRetryTexts{
    .target = kTarget,
    .retrying = "retriable error; will reconnect and retry",
    .reconnect_failed = "reconnect failed; will retry reconnect on next attempt",
    .reconnect_error = "master reconnect failed: ",
};

// Whole microseconds, rounded down: 2,500 ns gives 2. A start that is not in the past gives 0, so
// a latency counter is not lowered.
std::int64_t elapsed_micros(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
}

template <class T>
std::string optional_display(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The doubled braces are fmt's escape for literal ones. With the high half 7 and the low half
// absent, the text is "Some(FsOpPId { most_significant_bits: Some(7), least_significant_bits: None
// })"; without an id it is just "None".
std::string operation_id_display(const std::optional<OperationId>& id) {
  if (!id) return "None";
  return fmt::format("Some(FsOpPId {{ most_significant_bits: {}, least_significant_bits: {} }})",
                     optional_display(id->most_significant_bits),
                     optional_display(id->least_significant_bits));
}

// ---------------------------------------------------------------------------
// Attempts: one RPC with a request built once by master_requests, and the
// reading of its reply. Built outside the co_await that runs them: a lambda
// written inside a co_await expression loses its captures twice under g++ 12
// (asio_bridge.h, trap 5).

template <class Response, class Request>
using Stub = rpc::Unary<Response> (*)(const rpc::Channel&, const Request&);

// The reply carries nothing the client reads.
struct NoValue {
  template <class Response>
  Result<void> operator()(Response&&) const {
    return {};
  }
};

// The reply's FileInfo, which it must have.
struct RequiredFileInfo {
  template <class Response>
  Result<pf::FileInfo> operator()(Response&& reply) const {
    // The RPC itself has succeeded by now, so this error does not mean that the master refused the
    // request: a create_file that ends here may have made the file.
    if (!reply.has_file_info()) return SdkError::missing_field("file_info");
    return std::move(*reply.mutable_file_info());
  }
};

// The value type follows from the reader: NoValue makes an attempt of Result<void>,
// RequiredFileInfo one of Result<FileInfo>. The reader runs on successful replies alone; a failed
// call returns its own error first.
template <class Response, class Request, class Read>
auto unary_attempt(Stub<Response, Request> stub, Request request, Read read) {
  using T = typename std::invoke_result_t<Read, Response&&>::value_type;
  // The closure owns the request and passes it by const reference, so each run sends the same
  // message. The coroutine reads its captures through the closure object, which therefore has to
  // outlive every run it starts. The connection comes by value and stays in the coroutine frame
  // until the RPC is over, even if the slot is given another one meanwhile.
  return [stub, request = std::move(request), read](ConnectionRef c) -> asio::awaitable<Result<T>> {
    Result<Response> reply = from_call(co_await stub(c->channel, request));
    if (!reply) co_return std::move(reply).error();
    co_return read(std::move(reply).value());
  };
}

// The attempt, noting in `trace` (when given) a failure after which the
// master may have applied the request.
template <class Attempt>
auto traced_attempt(Attempt attempt, MutationTrace* trace) {
  // The trace is borrowed: it must stay valid until the last attempt has ended. A null trace skips
  // the note and changes nothing else.
  return [attempt = std::move(attempt), trace](ConnectionRef c) -> asio::awaitable<Result<void>> {
    Result<void> outcome = co_await attempt(std::move(c));
    // The flag is set here and not cleared by a later attempt. If a first delete fails with a
    // retriable error and the second is told that the path does not exist, maybe_applied is still
    // true, and the caller can see that the first one may have done the work.
    if (!outcome && trace != nullptr && is_retriable(outcome.error())) trace->maybe_applied = true;
    co_return outcome;
  };
}

// A listing: an attempt gathers every message of the stream, and a stream
// that breaks fails the attempt as a whole (a retry lists from the start).
auto listing_attempt(pf::ListStatusPRequest request) {
  return [request = std::move(request)](
             ConnectionRef c) -> asio::awaitable<Result<std::vector<pf::FileInfo>>> {
    auto stream = rpc::list_status(c->channel, request);
    // The request time-out bounds the wait for the response head only, so
    // that a long listing may take as long as it keeps sending. A master that
    // stalls after the head would hold the listing forever: every wait for
    // the next batch gets the same bound, and running out of it fails the
    // attempt as an expired call does (the retry rule then applies).
    const auto& idle = c->channel.options().request_timeout;
    // Local to one attempt, so a retry starts with an empty list and entries received before a
    // stream broke do not appear twice.
    std::vector<pf::FileInfo> infos;
    for (;;) {
      // The deadline is computed afresh for each batch. With a time-out of 30 s, batches arriving
      // every 20 s can go on for hours, while a single gap of more than 30 s ends the attempt.
      auto next = co_await stream.next_until(rt::deadline_after(idle));
      if (next.timed_out()) co_return SdkError::from_status(rpc::deadline_exceeded());
      Result<std::optional<pf::ListStatusPResponse>> item = from_call(std::move(*next));
      if (!item) co_return std::move(item).error();
      // An item without a message is the regular end of the stream. A listing that ends without
      // any message is a success with an empty vector, not an error.
      if (!item->has_value()) break;
      for (pf::FileInfo& info : *(*item)->mutable_file_infos()) infos.push_back(std::move(info));
    }
    co_return infos;
  };
}

}  // namespace

// Looks the counters up once per client, so that a call just adds to cells it already has. The
// latency cells hold sums: two calls of 300 and 500 us leave 800 beside an ops count of 2, a mean
// of 400.
MasterClient::Cells MasterClient::Cells::registered() {
  Cells c;
  c.get_status_ops = metrics_counter(metric::kGetStatusOps);
  c.get_status_latency_us = metrics_counter(metric::kGetStatusLatencyUs);
  c.list_status_ops = metrics_counter(metric::kListStatusOps);
  c.list_status_latency_us = metrics_counter(metric::kListStatusLatencyUs);
  c.create_file_ops = metrics_counter(metric::kCreateFileOps);
  c.create_dir_ops = metrics_counter(metric::kCreateDirOps);
  c.delete_ops = metrics_counter(metric::kDeleteOps);
  c.rename_ops = metrics_counter(metric::kRenameOps);
  c.rpc_errors_total = metrics_counter(metric::kRpcErrorsTotal);
  c.rpc_auth_errors = metrics_counter(metric::kRpcAuthErrors);
  c.rpc_unavailable_errors = metrics_counter(metric::kRpcUnavailableErrors);
  return c;
}

// Connection inside this class is the shared reference, not the record itself. The client is given
// one that is already authenticated, so the slot is filled before the first operation can run.
MasterClient::MasterClient(Private, KorvaneConfig config, Connection first,
                           std::shared_ptr<MasterInquireClient> inquire)
    : config_(std::move(config)),
      slot_(std::move(first)),
      inquire_(std::move(inquire)),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)),
      cells_(Cells::registered()) {}

// ---------------------------------------------------------------------------
// Connecting

asio::awaitable<Result<MasterClient::Connection>> MasterClient::connect_endpoint(
    std::string address, const KorvaneConfig& config, const log::Span* span) {
  // Not a coroutine: the channel options and auth settings are derived from config before this
  // returns, so config need not outlive the call. The span is still used while the operation runs
  // and must.
  return connect_authenticated(channel_options(std::move(address), config),
                               AuthSettings::from_config(config), "master", span);
}

// Takes references and uses them after suspending, so the caller has to keep all three alive until
// it completes; connect and reconnect_impl do so by awaiting it in place. If no address is found,
// no connection is tried.
asio::awaitable<Result<ConnectionRef>> connect_primary_master(MasterInquireClient& inquire,
                                                              const KorvaneConfig& config,
                                                              const log::Span* span) {
  Result<std::string> address = co_await inquire.get_primary_address(span);
  if (!address) co_return std::move(address).error();
  co_return co_await MasterClient::connect_endpoint(std::move(address).value(), config, span);
}

asio::awaitable<Result<std::shared_ptr<MasterClient>>> MasterClient::connect(
    KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire) {
  Result<Connection> connection = co_await connect_primary_master(*inquire, config);
  if (!connection) co_return std::move(connection).error();
  // Logged before the return below, which moves both config and the connection away.
  KLOG_DEBUG(kTarget, "connected to Korvane Master", log::text("addr", (*connection)->address),
             log::display("auth_type", display_text(config.auth_type)));
  co_return std::make_shared<MasterClient>(Private(), std::move(config),
                                           std::move(connection).value(), std::move(inquire));
}

asio::awaitable<Result<void>> MasterClient::reconnect_impl(const log::Span* span) {
  co_await inquire_->reset_primary();
  Result<Connection> connection = co_await connect_primary_master(*inquire_, config_, span);
  if (!connection) {
    // The slot keeps a connection even when reconnecting fails. One whose channel has failed is
    // replaced by a record without a session, so later attempts still have something to run on and
    // get an error from it rather than a null reference.
    co_await let_go_if_failed(slot_);
    co_return std::move(connection).error();
  }
  // A copy, because the connection is moved into the slot before the address is logged.
  const std::string address = (*connection)->address;
  // Attempts still running on the old connection hold their own reference;
  // it goes (and its SASL session ends) when the last of them is done.
  Connection previous = slot_.exchange(std::move(connection).value());
  previous.reset();
  KLOG_DEBUG_IN(log::Span::or_none(span), kTarget, "reconnected to Korvane Master after failover",
                log::text("addr", address));
  co_return Result<void>();
}

// ---------------------------------------------------------------------------
// The retry rule

void MasterClient::count_failure(const SdkError& error) {
  // Every failure passed in adds to the total and to at most one of the other two. Two
  // kUnavailable statuses and one "not found" status give total 3, unavailable 2, auth 0.
  // Transport errors count as unavailable too, although they may carry no gRPC status.
  cells_.rpc_errors_total->increment();
  if (error.is(SdkError::Kind::AuthenticationFailed)) {
    cells_.rpc_auth_errors->increment();
  } else if (error.is(SdkError::Kind::Transport) || error.grpc_code() == GrpcStatus::kUnavailable) {
    cells_.rpc_unavailable_errors->increment();
  }
}

// The steps capture this and the span by reference and run after this function has returned. Both
// must live until the returned operation is done: the public wrappers hold the client, and each
// _impl keeps its span in its own coroutine frame. An attempt reports success or an error here; a
// value it reads has to leave by another way.
asio::awaitable<Result<void>> MasterClient::run_with_retry(
    std::string_view op, const log::Span& span,
    std::function<asio::awaitable<Result<void>>()> attempt) {
  RetrySteps steps;
  steps.reconnect = [this, &span] { return reconnect_impl(&span); };
  steps.attempt = std::move(attempt);
  steps.failed = [this](const SdkError& error) { count_failure(error); };
  return retry_with_reconnect(op, &span, kRetryTexts, std::move(steps));
}

// ---------------------------------------------------------------------------
// Metadata calls: span, retry rule, counters.

asio::awaitable<Result<pf::FileInfo>> MasterClient::get_status_impl(std::string path) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "get_status", log::text("path", path));
  // Taken before the retry rule starts, so the latency covers all attempts, reconnects and waits
  // between them. A call that needs three attempts adds one to the ops count, and a call that
  // fails in the end is counted as well.
  const auto start = std::chrono::steady_clock::now();
  Result<pf::FileInfo> result = co_await call_with_retry<pf::FileInfo>(
      "get_status", span,
      unary_attempt(&rpc::get_status, get_status_request(path), RequiredFileInfo()));
  cells_.get_status_ops->increment();
  cells_.get_status_latency_us->add(elapsed_micros(start));
  co_return result;
}

asio::awaitable<Result<std::vector<pf::FileInfo>>> MasterClient::list_status_impl(std::string path,
                                                                                  bool recursive) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "list_status", log::display("recursive", recursive),
                                  log::text("path", path));
  const auto start = std::chrono::steady_clock::now();
  // The whole listing is one attempt to the retry rule: the caller gets all entries or an error,
  // not a partial list.
  Result<std::vector<pf::FileInfo>> result = co_await call_with_retry<std::vector<pf::FileInfo>>(
      "list_status", span, listing_attempt(list_status_request(path, recursive)));
  cells_.list_status_ops->increment();
  cells_.list_status_latency_us->add(elapsed_micros(start));
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::create_directory_impl(std::string path,
                                                                  bool recursive) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "create_directory", log::display("recursive", recursive),
                                  log::display("path", path));
  Result<void> result = co_await call_with_retry<void>(
      "create_directory", span,
      unary_attempt(&rpc::create_directory, create_directory_request(path, recursive), NoValue()));
  // Counted whatever the outcome, so this is the number of calls made, not of directories created.
  cells_.create_dir_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::delete_with_options_impl(std::string path,
                                                                     DeleteOptions options,
                                                                     MutationTrace* trace) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "delete_with_options", log::display("path", path));
  // The trace wraps the single attempt, inside the retry rule. Around the whole call it would see
  // the final outcome alone and miss a retriable failure that a later attempt followed.
  Result<void> result = co_await call_with_retry<void>(
      "delete_with_options", span,
      traced_attempt(unary_attempt(&rpc::remove, remove_request(path, options), NoValue()), trace));
  cells_.delete_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::rename_impl(std::string src, std::string dst,
                                                        MutationTrace* trace) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "rename", log::text("src", src), log::text("dst", dst));
  // As for deletion, the trace notes each attempt: a rename that was applied but whose reply was
  // lost can make the next attempt fail because src is gone.
  Result<void> result = co_await call_with_retry<void>(
      "rename", span,
      traced_attempt(unary_attempt(&rpc::rename, rename_request(src, dst), NoValue()), trace));
  cells_.rename_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::remove_blocks_impl(
    std::vector<std::int64_t> block_ids) {
  log::Span span =
      KLOG_INFO_SPAN(kTarget, "remove_blocks", log::display("block_count", block_ids.size()));
  // Nothing to remove is a success without an RPC. The span is already open, so such a call still
  // shows up there with a block_count of 0.
  if (block_ids.empty()) co_return Result<void>();
  co_return co_await call_with_retry<void>(
      "remove_blocks", span,
      unary_attempt(&rpc::remove_blocks, remove_blocks_request(block_ids), NoValue()));
}

asio::awaitable<Result<pf::FileInfo>> MasterClient::create_file_impl(
    std::string path, pf::CreateFilePOptions options) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "create_file", log::text("path", path));
  Result<pf::FileInfo> result = co_await call_with_retry<pf::FileInfo>(
      "create_file", span,
      unary_attempt(&rpc::create_file, create_file_request(path, options), RequiredFileInfo()));
  cells_.create_file_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::complete_file_impl(
    std::string path, std::optional<std::int64_t> ufs_length,
    std::optional<OperationId> operation_id, MutationTrace* trace) {
  log::Span span = KLOG_INFO_SPAN(
      kTarget, "complete_file", log::display("ufs_length", optional_display(ufs_length)),
      log::display("operation_id", operation_id_display(operation_id)), log::text("path", path));
  // The request is built once, outside the retry rule, so a repeated attempt carries the same
  // operation id and length as the first.
  co_return co_await call_with_retry<void>(
      "complete_file", span,
      traced_attempt(
          unary_attempt(&rpc::complete_file, complete_file_request(path, ufs_length, operation_id),
                        NoValue()),
          trace));
}

asio::awaitable<Result<void>> MasterClient::schedule_async_persistence_impl(
    std::string path, std::optional<std::int64_t> wait_time) {
  log::Span span = KLOG_INFO_SPAN(
      kTarget, "schedule_async_persistence",
      log::display("persistence_wait_time", optional_display(wait_time)), log::text("path", path));
  co_return co_await call_with_retry<void>(
      "schedule_async_persistence", span,
      unary_attempt(&rpc::schedule_async_persistence,
                    schedule_async_persistence_request(path, wait_time), NoValue()));
}

// ---------------------------------------------------------------------------
// Public operations: each holds the client for as long as it runs.

asio::awaitable<Result<void>> MasterClient::reconnect(const log::Span* span) {
  // shared_from_this needs a client owned by a shared_ptr, as connect makes it. The reference is
  // taken when the operation is created, not when it first runs, so the caller may drop its own
  // before awaiting; the _impl coroutine itself holds just a raw this.
  return rt::keep_alive(shared_from_this(), reconnect_impl(span));
}
asio::awaitable<Result<pf::FileInfo>> MasterClient::get_status(std::string path) {
  // An asio coroutine does not start until it is awaited. The _impl methods therefore take their
  // arguments by value: the path waits in the coroutine frame and not in a caller's variable that
  // may be gone.
  return rt::keep_alive(shared_from_this(), get_status_impl(std::move(path)));
}
asio::awaitable<Result<std::vector<pf::FileInfo>>> MasterClient::list_status(std::string path,
                                                                             bool recursive) {
  return rt::keep_alive(shared_from_this(), list_status_impl(std::move(path), recursive));
}
asio::awaitable<Result<void>> MasterClient::create_directory(std::string path, bool recursive) {
  return rt::keep_alive(shared_from_this(), create_directory_impl(std::move(path), recursive));
}
asio::awaitable<Result<void>> MasterClient::delete_with_options(std::string path,
                                                                DeleteOptions options,
                                                                MutationTrace* trace) {
  // keep_alive is given the client alone. The trace remains the caller's and has to outlive the
  // operation, here and in rename and complete_file.
  return rt::keep_alive(shared_from_this(),
                        delete_with_options_impl(std::move(path), options, trace));
}
asio::awaitable<Result<void>> MasterClient::rename(std::string src, std::string dst,
                                                   MutationTrace* trace) {
  return rt::keep_alive(shared_from_this(), rename_impl(std::move(src), std::move(dst), trace));
}
asio::awaitable<Result<void>> MasterClient::remove_blocks(std::vector<std::int64_t> block_ids) {
  return rt::keep_alive(shared_from_this(), remove_blocks_impl(std::move(block_ids)));
}
asio::awaitable<Result<pf::FileInfo>> MasterClient::create_file(std::string path,
                                                                pf::CreateFilePOptions options) {
  return rt::keep_alive(shared_from_this(), create_file_impl(std::move(path), std::move(options)));
}
asio::awaitable<Result<void>> MasterClient::complete_file(std::string path,
                                                          std::optional<std::int64_t> ufs_length,
                                                          std::optional<OperationId> operation_id,
                                                          MutationTrace* trace) {
  return rt::keep_alive(shared_from_this(),
                        complete_file_impl(std::move(path), ufs_length, operation_id, trace));
}
asio::awaitable<Result<void>> MasterClient::schedule_async_persistence(
    std::string path, std::optional<std::int64_t> wait_time) {
  return rt::keep_alive(shared_from_this(),
                        schedule_async_persistence_impl(std::move(path), wait_time));
}

}  // namespace korvane
