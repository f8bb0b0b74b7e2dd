#include "client/master.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "client/master_inquire.h"
#include "korvane/file.pb.h"
#include "rpc/stubs.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pf = pb::file;

constexpr std::string_view kTarget = "korvane_sdk::client::master";

// Permission bits sent with every directory creation.
constexpr int kDirOwnerBits = 8;
constexpr int kDirGroupBits = 6;
constexpr int kDirOtherBits = 6;

// Holds one unit of the client's in-flight count while an RPC is
// outstanding; also when the caller abandons the call mid-RPC.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::size_t>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t>& count_;
};

// The call layer completes a cancelled RPC normally (with CANCELLED). An
// abandoned call must not be counted or retried, so it stops here.
asio::awaitable<void> stop_if_abandoned() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Keeps `owner` alive until `op` has ended.
template <class T>
asio::awaitable<T> holding(std::shared_ptr<const void> owner, asio::awaitable<T> op) {
  T result = co_await std::move(op);
  owner.reset();
  co_return result;
}

std::int64_t elapsed_micros(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
}

template <class T>
std::string optional_display(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string operation_id_display(const std::optional<OperationId>& id) {
  if (!id) return "None";
  return fmt::format("Some(FsOpPId {{ most_significant_bits: {}, least_significant_bits: {} }})",
                     optional_display(id->most_significant_bits),
                     optional_display(id->least_significant_bits));
}

// The reply of one RPC; a non-OK status becomes an SdkError.
template <class Response>
Result<Response> lift(rpc::StatusOr<Response> reply) {
  if (!reply) return SdkError::from_status(reply.error());
  return std::move(reply).value();
}

}  // namespace

bool is_retriable(const SdkError& error) {
  switch (error.kind()) {
    case SdkError::Kind::AuthenticationFailed:
    case SdkError::Kind::Transport:
      return true;
    case SdkError::Kind::Grpc: {
      const int code = error.grpc_code().value_or(-1);
      return code == GrpcStatus::kDeadlineExceeded || code == GrpcStatus::kAborted ||
             code == GrpcStatus::kUnavailable;
    }
    default:
      return false;
  }
}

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

MasterClient::MasterClient(KorvaneConfig config, Connection first,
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
  rpc::ChannelOptions options;
  options.address = address;
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  auto made = co_await rpc::connect_channel(std::move(options));
  if (!made) {
    if (made.error().kind() == rpc::TransportError::Kind::kInvalidUri) {
      co_return SdkError::config("invalid master endpoint: " + std::string(made.error().text()));
    }
    co_return SdkError::from_transport(made.error());
  }
  Result<AuthenticatedChannel> auth = co_await authenticate_channel(
      std::move(made).value(), AuthSettings::from_config(config), span);
  if (!auth) co_return std::move(auth).error();
  co_return make_connection(std::move(address), std::move(auth).value());
}

asio::awaitable<Result<std::shared_ptr<MasterClient>>> MasterClient::connect(
    KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire) {
  Result<std::string> address = co_await inquire->get_primary_address();
  if (!address) co_return std::move(address).error();
  Result<Connection> connection = co_await connect_endpoint(*address, config);
  if (!connection) co_return std::move(connection).error();
  KLOG_DEBUG(kTarget, "connected to Korvane Master", log::text("addr", *address),
             log::display("auth_type", display_text(config.auth_type)));
  co_return std::make_shared<MasterClient>(std::move(config), std::move(connection).value(),
                                           std::move(inquire));
}

asio::awaitable<Result<void>> MasterClient::reconnect_impl(const log::Span* span) {
  co_await inquire_->reset_primary();
  Result<std::string> address = co_await inquire_->get_primary_address(span);
  if (!address) co_return std::move(address).error();
  Result<Connection> connection = co_await connect_endpoint(*address, config_, span);
  if (!connection) co_return std::move(connection).error();
  // Attempts still running on the old connection hold their own reference;
  // it goes (and its SASL session ends) when the last of them is done.
  Connection previous = slot_.exchange(std::move(connection).value());
  previous.reset();
  log::Span none;
  KLOG_DEBUG_IN(span != nullptr ? *span : none, kTarget,
                "reconnected to Korvane Master after failover", log::text("addr", *address));
  co_return Result<void>();
}

// ---------------------------------------------------------------------------
// The retry rule

void MasterClient::count_failure(const SdkError& error) {
  cells_.rpc_errors_total->increment();
  if (error.is(SdkError::Kind::AuthenticationFailed)) {
    cells_.rpc_auth_errors->increment();
  } else if (error.is(SdkError::Kind::Transport) || error.grpc_code() == GrpcStatus::kUnavailable) {
    cells_.rpc_unavailable_errors->increment();
  }
}

asio::awaitable<Result<void>> MasterClient::run_with_retry(std::string_view op,
                                                           const log::Span& span,
                                                           Attempt<void> attempt) {
  std::optional<SdkError> last_error;
  for (std::uint32_t n = 0; n <= MAX_RETRIES; ++n) {
    if (n > 0) {
      Result<void> reconnected = co_await reconnect_impl(&span);
      if (!reconnected) {
        const std::string text = reconnected.error().to_string();
        KLOG_WARN_IN(span, kTarget, "reconnect failed; will retry reconnect on next attempt",
                     log::text("op", op), log::display("attempt", n + 1),
                     log::display("error", text));
        last_error = SdkError::internal("master reconnect failed: " + text);
        continue;
      }
    }

    Result<void> outcome;
    {
      InFlight hold(*in_flight_);
      outcome = co_await attempt(slot_.load());
      co_await stop_if_abandoned();
    }
    if (outcome) co_return outcome;

    SdkError error = std::move(outcome).error();
    count_failure(error);
    if (!is_retriable(error) || n >= MAX_RETRIES) co_return error;
    KLOG_WARN_IN(span, kTarget, "retriable error; will reconnect and retry", log::text("op", op),
                 log::display("attempt", n + 1), log::display("max", MAX_RETRIES),
                 log::display("error", error.to_string()));
    last_error = std::move(error);
  }
  // Only reached when the reconnect before the last attempt failed.
  co_return std::move(*last_error);
}

// ---------------------------------------------------------------------------
// Metadata calls

asio::awaitable<Result<pf::FileInfo>> MasterClient::get_status_impl(std::string path) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "get_status", log::text("path", path));
  const auto start = std::chrono::steady_clock::now();
  Result<pf::FileInfo> result = co_await call_with_retry<pf::FileInfo>(
      "get_status", span, [&path](Connection c) -> asio::awaitable<Result<pf::FileInfo>> {
        pf::GetStatusPRequest request;
        request.set_path(path);
        request.mutable_options();
        Result<pf::GetStatusPResponse> reply = lift(co_await rpc::get_status(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        if (!reply->has_file_info()) co_return SdkError::missing_field("file_info");
        co_return std::move(*reply->mutable_file_info());
      });
  cells_.get_status_ops->increment();
  cells_.get_status_latency_us->add(elapsed_micros(start));
  co_return result;
}

asio::awaitable<Result<std::vector<pf::FileInfo>>> MasterClient::list_status_impl(std::string path,
                                                                                  bool recursive) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "list_status", log::display("recursive", recursive),
                                  log::text("path", path));
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<pf::FileInfo>> result = co_await call_with_retry<std::vector<pf::FileInfo>>(
      "list_status", span,
      [&path, recursive](Connection c) -> asio::awaitable<Result<std::vector<pf::FileInfo>>> {
        pf::ListStatusPRequest request;
        request.set_path(path);
        pf::ListStatusPOptions* options = request.mutable_options();
        if (recursive) options->set_opt_int32_2(2);
        options->set_recursive(recursive);
        auto stream = rpc::list_status(c->channel, request);
        std::vector<pf::FileInfo> infos;
        for (;;) {
          rpc::StatusOr<std::optional<pf::ListStatusPResponse>> item = co_await stream.next();
          if (!item) co_return SdkError::from_status(item.error());
          if (!item->has_value()) break;
          for (pf::FileInfo& info : *(*item)->mutable_file_infos())
            infos.push_back(std::move(info));
        }
        co_return infos;
      });
  cells_.list_status_ops->increment();
  cells_.list_status_latency_us->add(elapsed_micros(start));
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::create_directory_impl(std::string path,
                                                                  bool recursive) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "create_directory", log::display("recursive", recursive),
                                  log::display("path", path));
  Result<void> result = co_await call_with_retry<void>(
      "create_directory", span, [&path, recursive](Connection c) -> asio::awaitable<Result<void>> {
        pf::CreateDirectoryPRequest request;
        request.set_path(path);
        pf::CreateDirectoryPOptions* options = request.mutable_options();
        options->set_recursive(recursive);
        options->set_allow_exists(true);
        pf::PModeBits* mode = options->mutable_mode();
        mode->set_owner_bits(kDirOwnerBits);
        mode->set_group_bits(kDirGroupBits);
        mode->set_other_bits(kDirOtherBits);
        Result<pf::CreateDirectoryPResponse> reply =
            lift(co_await rpc::create_directory(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        co_return Result<void>();
      });
  cells_.create_dir_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::delete_with_options_impl(std::string path,
                                                                     DeleteOptions flags) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "delete_with_options", log::display("path", path));
  Result<void> result = co_await call_with_retry<void>(
      "delete_with_options", span, [&path, flags](Connection c) -> asio::awaitable<Result<void>> {
        pf::RemovePRequest request;
        request.set_path(path);
        pf::RemovePOptions* options = request.mutable_options();
        options->set_recursive(flags.recursive);
        options->set_korvane_only(flags.korvane_only);
        options->set_unchecked(flags.unchecked);
        Result<pf::RemovePResponse> reply = lift(co_await rpc::remove(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        co_return Result<void>();
      });
  cells_.delete_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::rename_impl(std::string src, std::string dst) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "rename", log::text("src", src), log::text("dst", dst));
  Result<void> result = co_await call_with_retry<void>(
      "rename", span, [&src, &dst](Connection c) -> asio::awaitable<Result<void>> {
        pf::RenamePRequest request;
        request.set_src(src);
        request.set_dst(dst);
        request.mutable_options();
        Result<pf::RenamePResponse> reply = lift(co_await rpc::rename(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        co_return Result<void>();
      });
  cells_.rename_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::remove_blocks_impl(
    std::vector<std::int64_t> block_ids) {
  log::Span span =
      KLOG_INFO_SPAN(kTarget, "remove_blocks", log::display("block_count", block_ids.size()));
  if (block_ids.empty()) co_return Result<void>();
  co_return co_await call_with_retry<void>(
      "remove_blocks", span, [&block_ids](Connection c) -> asio::awaitable<Result<void>> {
        pf::RemoveBlocksPRequest request;
        request.mutable_block_ids()->Add(block_ids.begin(), block_ids.end());
        Result<pf::RemoveBlocksPResponse> reply =
            lift(co_await rpc::remove_blocks(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        co_return Result<void>();
      });
}

asio::awaitable<Result<pf::FileInfo>> MasterClient::create_file_impl(
    std::string path, pf::CreateFilePOptions options) {
  log::Span span = KLOG_INFO_SPAN(kTarget, "create_file", log::text("path", path));
  Result<pf::FileInfo> result = co_await call_with_retry<pf::FileInfo>(
      "create_file", span,
      [&path, &options](Connection c) -> asio::awaitable<Result<pf::FileInfo>> {
        pf::CreateFilePRequest request;
        request.set_path(path);
        *request.mutable_options() = options;
        Result<pf::CreateFilePResponse> reply =
            lift(co_await rpc::create_file(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        if (!reply->has_file_info()) co_return SdkError::missing_field("file_info");
        co_return std::move(*reply->mutable_file_info());
      });
  cells_.create_file_ops->increment();
  co_return result;
}

asio::awaitable<Result<void>> MasterClient::complete_file_impl(
    std::string path, std::optional<std::int64_t> ufs_length,
    std::optional<OperationId> operation_id) {
  log::Span span = KLOG_INFO_SPAN(
      kTarget, "complete_file", log::display("ufs_length", optional_display(ufs_length)),
      log::display("operation_id", operation_id_display(operation_id)), log::text("path", path));
  co_return co_await call_with_retry<void>(
      "complete_file", span,
      [&path, ufs_length, &operation_id](Connection c) -> asio::awaitable<Result<void>> {
        pf::CompleteFilePRequest request;
        request.set_path(path);
        pf::CompleteFilePOptions* options = request.mutable_options();
        if (ufs_length) options->set_ufs_length(*ufs_length);
        if (operation_id) {
          pf::FsOpPId* id = options->mutable_common_options()->mutable_operation_id();
          if (operation_id->most_significant_bits)
            id->set_most_significant_bits(*operation_id->most_significant_bits);
          if (operation_id->least_significant_bits) {
            id->set_least_significant_bits(*operation_id->least_significant_bits);
          }
        }
        Result<pf::CompleteFilePResponse> reply =
            lift(co_await rpc::complete_file(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        co_return Result<void>();
      });
}

asio::awaitable<Result<void>> MasterClient::schedule_async_persistence_impl(
    std::string path, std::optional<std::int64_t> wait_time) {
  log::Span span = KLOG_INFO_SPAN(
      kTarget, "schedule_async_persistence",
      log::display("persistence_wait_time", optional_display(wait_time)), log::text("path", path));
  co_return co_await call_with_retry<void>(
      "schedule_async_persistence", span,
      [&path, wait_time](Connection c) -> asio::awaitable<Result<void>> {
        pf::ScheduleAsyncPersistencePRequest request;
        request.set_path(path);
        pf::ScheduleAsyncPersistencePOptions* options = request.mutable_options();
        if (wait_time) options->set_persistence_wait_time(*wait_time);
        Result<pf::ScheduleAsyncPersistencePResponse> reply =
            lift(co_await rpc::schedule_async_persistence(c->channel, request));
        if (!reply) co_return std::move(reply).error();
        co_return Result<void>();
      });
}

// ---------------------------------------------------------------------------
// Public operations: each holds the client for as long as it runs.

asio::awaitable<Result<void>> MasterClient::reconnect(const log::Span* span) {
  return holding(shared_from_this(), reconnect_impl(span));
}
asio::awaitable<Result<pf::FileInfo>> MasterClient::get_status(std::string path) {
  return holding(shared_from_this(), get_status_impl(std::move(path)));
}
asio::awaitable<Result<std::vector<pf::FileInfo>>> MasterClient::list_status(std::string path,
                                                                             bool recursive) {
  return holding(shared_from_this(), list_status_impl(std::move(path), recursive));
}
asio::awaitable<Result<void>> MasterClient::create_directory(std::string path, bool recursive) {
  return holding(shared_from_this(), create_directory_impl(std::move(path), recursive));
}
asio::awaitable<Result<void>> MasterClient::delete_with_options(std::string path,
                                                                DeleteOptions options) {
  return holding(shared_from_this(), delete_with_options_impl(std::move(path), options));
}
asio::awaitable<Result<void>> MasterClient::rename(std::string src, std::string dst) {
  return holding(shared_from_this(), rename_impl(std::move(src), std::move(dst)));
}
asio::awaitable<Result<void>> MasterClient::remove_blocks(std::vector<std::int64_t> block_ids) {
  return holding(shared_from_this(), remove_blocks_impl(std::move(block_ids)));
}
asio::awaitable<Result<pf::FileInfo>> MasterClient::create_file(std::string path,
                                                                pf::CreateFilePOptions options) {
  return holding(shared_from_this(), create_file_impl(std::move(path), std::move(options)));
}
asio::awaitable<Result<void>> MasterClient::complete_file(std::string path,
                                                          std::optional<std::int64_t> ufs_length,
                                                          std::optional<OperationId> operation_id) {
  return holding(shared_from_this(), complete_file_impl(std::move(path), ufs_length, operation_id));
}
asio::awaitable<Result<void>> MasterClient::schedule_async_persistence(
    std::string path, std::optional<std::int64_t> wait_time) {
  return holding(shared_from_this(), schedule_async_persistence_impl(std::move(path), wait_time));
}

}  // namespace korvane
