#pragma once

// MasterClient: the client of the primary master's file-system service over
// one authenticated connection, with the retry and failover rule that every
// metadata call runs under.
//
// Connection lifetime: the slot holds the current connection; each attempt
// takes its own reference to the connection it starts on and keeps it until
// its RPC has completed, so a reconnect by one call never ends the SASL
// session (or the channel) under calls still running on the old connection.
// The old connection goes when its last attempt is done.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authenticator.h"
#include "client/connection.h"
#include "config/korvane_config.h"
#include "error.h"
#include "log/log.h"
#include "metrics_registry.h"
#include "rpc/channel.h"
#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::file {
class FileInfo;
class CreateFilePOptions;
}  // namespace com::drelna::vey::korvane::grpc::file

namespace korvane {

class MasterInquireClient;

// The SDK's delete options, in this order; passed to the master unchanged.
struct DeleteOptions {
  bool recursive = false;
  bool unchecked = false;
  bool korvane_only = false;
};

// The identifier of a writing operation, sent with the completion of its
// file (an FsOpPId on the wire: two optional 64-bit halves).
struct OperationId {
  std::optional<std::int64_t> most_significant_bits;
  std::optional<std::int64_t> least_significant_bits;
};

// At most MAX_RETRIES + 1 = 3 attempts per call.
inline constexpr std::uint32_t MAX_RETRIES = 2;

// AuthenticationFailed, Transport, and Grpc with DEADLINE_EXCEEDED, ABORTED
// or UNAVAILABLE allow another attempt; everything else is final.
bool is_retriable(const SdkError& error);

class MasterClient : public std::enable_shared_from_this<MasterClient> {
 public:
  using Connection = ConnectionRef;

  // One attempt: given the connection current when it starts, builds its
  // request anew, makes one RPC and yields the value or an error.
  template <class T>
  using Attempt = std::function<boost::asio::awaitable<Result<T>>(Connection)>;

  // Discovers the primary, connects and authenticates the first connection.
  static boost::asio::awaitable<Result<std::shared_ptr<MasterClient>>> connect(
      KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire);

  // "http://" + address, the configured time-outs, then authentication.
  // `span`: the caller's span, if any, for the authentication's events.
  static boost::asio::awaitable<Result<Connection>> connect_endpoint(
      std::string address, const KorvaneConfig& config, const log::Span* span = nullptr);

  // Re-discovers the primary and swaps a new connection into the slot. On
  // failure the slot keeps its connection. `span`: the span of the call that
  // reconnects; discovery and authentication log inside it.
  boost::asio::awaitable<Result<void>> reconnect(const log::Span* span = nullptr);

  // The retry rule (see is_retriable): reconnect before attempts 2 and 3,
  // no pause, the in-flight count around every RPC, the error counters.
  template <class T>
  boost::asio::awaitable<Result<T>> call_with_retry(std::string_view op, const log::Span& span,
                                                    Attempt<T> attempt);

  // --- metadata calls ---
  // Arguments are taken by value: the operations are lazy coroutines, and
  // each keeps its own copies for all of its attempts.
  boost::asio::awaitable<Result<pb::file::FileInfo>> get_status(std::string path);
  boost::asio::awaitable<Result<std::vector<pb::file::FileInfo>>> list_status(std::string path,
                                                                              bool recursive);
  boost::asio::awaitable<Result<void>> create_directory(std::string path, bool recursive);
  boost::asio::awaitable<Result<void>> delete_with_options(std::string path, DeleteOptions options);
  boost::asio::awaitable<Result<void>> rename(std::string src, std::string dst);
  boost::asio::awaitable<Result<void>> remove_blocks(std::vector<std::int64_t> block_ids);
  boost::asio::awaitable<Result<pb::file::FileInfo>> create_file(
      std::string path, pb::file::CreateFilePOptions options);
  boost::asio::awaitable<Result<void>> complete_file(std::string path,
                                                     std::optional<std::int64_t> ufs_length,
                                                     std::optional<OperationId> operation_id);
  boost::asio::awaitable<Result<void>> schedule_async_persistence(
      std::string path, std::optional<std::int64_t> persistence_wait_time);

  // --- state ---
  Connection connection() const { return slot_.load(); }
  std::size_t in_flight() const { return in_flight_->load(std::memory_order_relaxed); }
  const KorvaneConfig& config() const { return config_; }
  const std::shared_ptr<MasterInquireClient>& inquire() const { return inquire_; }

  // Built by connect(); public for make_shared.
  MasterClient(KorvaneConfig config, Connection first,
               std::shared_ptr<MasterInquireClient> inquire);

 private:
  // The metric cells, registered in this order when the client is built.
  struct Cells {
    MetricCellRef get_status_ops, get_status_latency_us, list_status_ops, list_status_latency_us,
        create_file_ops, create_dir_ops, delete_ops, rename_ops, rpc_errors_total, rpc_auth_errors,
        rpc_unavailable_errors;
    static Cells registered();
  };

  // The calls themselves; the public wrappers keep the client alive until
  // the operation has ended, even if its caller lets go of the client.
  boost::asio::awaitable<Result<void>> reconnect_impl(const log::Span* span);
  boost::asio::awaitable<Result<pb::file::FileInfo>> get_status_impl(std::string path);
  boost::asio::awaitable<Result<std::vector<pb::file::FileInfo>>> list_status_impl(std::string path,
                                                                                   bool recursive);
  boost::asio::awaitable<Result<void>> create_directory_impl(std::string path, bool recursive);
  boost::asio::awaitable<Result<void>> delete_with_options_impl(std::string path,
                                                                DeleteOptions options);
  boost::asio::awaitable<Result<void>> rename_impl(std::string src, std::string dst);
  boost::asio::awaitable<Result<void>> remove_blocks_impl(std::vector<std::int64_t> block_ids);
  boost::asio::awaitable<Result<pb::file::FileInfo>> create_file_impl(
      std::string path, pb::file::CreateFilePOptions options);
  boost::asio::awaitable<Result<void>> complete_file_impl(std::string path,
                                                          std::optional<std::int64_t> ufs_length,
                                                          std::optional<OperationId> operation_id);
  boost::asio::awaitable<Result<void>> schedule_async_persistence_impl(
      std::string path, std::optional<std::int64_t> persistence_wait_time);

  boost::asio::awaitable<Result<void>> run_with_retry(std::string_view op, const log::Span& span,
                                                      Attempt<void> attempt);
  void count_failure(const SdkError& error);

  KorvaneConfig config_;
  ConnectionSlot slot_;
  std::shared_ptr<MasterInquireClient> inquire_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  Cells cells_;
};

template <class T>
boost::asio::awaitable<Result<T>> MasterClient::call_with_retry(std::string_view op,
                                                                const log::Span& span,
                                                                Attempt<T> attempt) {
  if constexpr (std::is_void_v<T>) {
    co_return co_await run_with_retry(op, span, std::move(attempt));
  } else {
    std::optional<T> value;
    Result<void> done = co_await run_with_retry(
        op, span,
        [&value, &attempt](Connection connection) -> boost::asio::awaitable<Result<void>> {
          Result<T> r = co_await attempt(std::move(connection));
          if (!r) co_return std::move(r).error();
          value.emplace(std::move(r).value());
          co_return Result<void>();
        });
    if (!done) co_return std::move(done).error();
    co_return std::move(*value);
  }
}

}  // namespace korvane
