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
#include <variant>
#include <vector>

#include "client/connection.h"
#include "client/master_requests.h"
#include "client/retry_rule.h"
#include "config/korvane_config.h"
#include "error.h"
#include "log/log.h"
#include "metrics_registry.h"
#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc::file {
class FileInfo;
class CreateFilePOptions;
}  // namespace com::drelna::vey::korvane::grpc::file

namespace korvane {

class MasterInquireClient;

// What a change of the namespace tells a caller that keeps state derived
// from it (the file-information cache, the writer's close), besides its
// result: whether an attempt failed with a retriable error. Such an attempt
// may have reached the master and taken effect, its answer lost; a failed
// call's error then does not show that nothing changed. The caller's
// object, written by the call while it runs.
struct MutationTrace {
  bool maybe_applied = false;
};

// Asks `inquire` for the primary's address and connects to it with
// MasterClient::connect_endpoint: the first connect of the master and
// worker-manager clients, and every reconnect. Either step's error is
// returned unchanged. `span`: the caller's span, if any.
boost::asio::awaitable<Result<ConnectionRef>> connect_primary_master(
    MasterInquireClient& inquire, const KorvaneConfig& config, const log::Span* span = nullptr);

class MasterClient : public std::enable_shared_from_this<MasterClient> {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Connection = ConnectionRef;

  // One attempt: given the connection current when it starts, makes one RPC
  // with the call's request and yields the value or an error.
  template <class T>
  using Attempt = std::function<boost::asio::awaitable<Result<T>>(Connection)>;

  // Discovers the primary, connects and authenticates the first connection.
  static boost::asio::awaitable<Result<std::shared_ptr<MasterClient>>> connect(
      KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire);

  // connect_authenticated with the configured time-outs and authentication,
  // its malformed address worded "invalid master endpoint: ...".
  // `span`: the caller's span, if any, for the authentication's events.
  static boost::asio::awaitable<Result<Connection>> connect_endpoint(
      std::string address, const KorvaneConfig& config, const log::Span* span = nullptr);

  // Re-discovers the primary and swaps a new connection into the slot. On
  // failure the slot keeps its connection, but lets go of it if it has
  // failed (let_go_if_failed, connection.h): calls on it are refused as
  // before, and an idle client does not knock on a master that is down.
  // `span`: the span of the call that reconnects; discovery and
  // authentication log inside it.
  boost::asio::awaitable<Result<void>> reconnect(const log::Span* span = nullptr);

  // The retry rule (retry_rule.h) through the shared loop (retry_loop.h):
  // reconnect before attempts 2 and 3, no pause, the in-flight count around
  // every RPC, the error counters.
  // An abandoned call stops at its next suspension: no further attempt, no
  // counter, its in-flight count given back.
  template <class T>
  boost::asio::awaitable<Result<T>> call_with_retry(std::string_view op, const log::Span& span,
                                                    Attempt<T> attempt);

  // --- metadata calls ---
  // Arguments are taken by value: the operations are lazy coroutines, and
  // each keeps its own copies for all of its attempts. Each runs in an INFO
  // span named after it, under the retry rule; each operation holds the
  // client until it has ended.
  //
  // Idempotency: a retried attempt sends the same request again, with no
  // token by which the master could tell a repeat from a new request (only
  // complete_file carries the writer's operation id). When an attempt took
  // effect but its reply was lost (a dropped connection, a deadline), the
  // retry meets the state that attempt left, and the master's answer to it
  // is what the caller gets. What each call can then return is said below.

  // Read only: a retry reads again.
  boost::asio::awaitable<Result<pb::file::FileInfo>> get_status(std::string path);
  // Read only: a retry lists again from the start; nothing of a broken
  // stream reaches the result.
  boost::asio::awaitable<Result<std::vector<pb::file::FileInfo>>> list_status(std::string path,
                                                                              bool recursive);
  // Every attempt asks the master to accept an existing directory
  // (allow_exists), so a retry that finds the directory the lost attempt made
  // succeeds; it returns AlreadyExists only where a file holds the path.
  boost::asio::awaitable<Result<void>> create_directory(std::string path, bool recursive);
  // A retry after a lost reply finds the path gone: NotFound, although the
  // delete took effect. `trace`, when given, learns whether that may be so.
  boost::asio::awaitable<Result<void>> delete_with_options(std::string path, DeleteOptions options,
                                                           MutationTrace* trace = nullptr);
  // A retry after a lost reply finds the source gone: NotFound for `src`,
  // although the rename took effect (a master that checks the destination
  // first would answer AlreadyExists for `dst`). `trace` as for a delete.
  boost::asio::awaitable<Result<void>> rename(std::string src, std::string dst,
                                              MutationTrace* trace = nullptr);
  // A retry asks again for blocks the lost attempt removed; the master's
  // answer for blocks it no longer holds is returned as it is.
  boost::asio::awaitable<Result<void>> remove_blocks(std::vector<std::int64_t> block_ids);
  // A retry after a lost reply finds the file the lost attempt created:
  // AlreadyExists, and the caller does not get that file's FileInfo.
  boost::asio::awaitable<Result<pb::file::FileInfo>> create_file(
      std::string path, pb::file::CreateFilePOptions options);
  // A retry repeats the completion with the same operation id, by which the
  // master can recognise it; a master that does not may answer that the
  // file is already completed (a FAILED_PRECONDITION status). `trace` as for
  // a delete.
  boost::asio::awaitable<Result<void>> complete_file(std::string path,
                                                     std::optional<std::int64_t> ufs_length,
                                                     std::optional<OperationId> operation_id,
                                                     MutationTrace* trace = nullptr);
  // A retry schedules the persistence again; the master's answer for a file
  // already scheduled or persisted is returned as it is.
  boost::asio::awaitable<Result<void>> schedule_async_persistence(
      std::string path, std::optional<std::int64_t> persistence_wait_time);

  // --- state ---
  Connection connection() const { return slot_.load(); }
  std::size_t in_flight() const { return in_flight_->load(std::memory_order_relaxed); }
  const KorvaneConfig& config() const { return config_; }
  const std::shared_ptr<MasterInquireClient>& inquire() const { return inquire_; }

  // Only connect() builds a client (the key is private).
  MasterClient(Private, KorvaneConfig config, Connection first,
               std::shared_ptr<MasterInquireClient> inquire);

 private:
  // The metric cells, registered in this order when the client is built.
  struct Cells {
    MetricCellRef get_status_ops, get_status_latency_us, list_status_ops, list_status_latency_us,
        create_file_ops, create_dir_ops, delete_ops, rename_ops, rpc_errors_total, rpc_auth_errors,
        rpc_unavailable_errors;
    static Cells registered();
  };

  // The calls themselves, wrapped by the public operations in rt::keep_alive.
  boost::asio::awaitable<Result<void>> reconnect_impl(const log::Span* span);
  boost::asio::awaitable<Result<pb::file::FileInfo>> get_status_impl(std::string path);
  boost::asio::awaitable<Result<std::vector<pb::file::FileInfo>>> list_status_impl(std::string path,
                                                                                   bool recursive);
  boost::asio::awaitable<Result<void>> create_directory_impl(std::string path, bool recursive);
  boost::asio::awaitable<Result<void>> delete_with_options_impl(std::string path,
                                                                DeleteOptions options,
                                                                MutationTrace* trace);
  boost::asio::awaitable<Result<void>> rename_impl(std::string src, std::string dst,
                                                   MutationTrace* trace);
  boost::asio::awaitable<Result<void>> remove_blocks_impl(std::vector<std::int64_t> block_ids);
  boost::asio::awaitable<Result<pb::file::FileInfo>> create_file_impl(
      std::string path, pb::file::CreateFilePOptions options);
  boost::asio::awaitable<Result<void>> complete_file_impl(std::string path,
                                                          std::optional<std::int64_t> ufs_length,
                                                          std::optional<OperationId> operation_id,
                                                          MutationTrace* trace);
  boost::asio::awaitable<Result<void>> schedule_async_persistence_impl(
      std::string path, std::optional<std::int64_t> persistence_wait_time);

  // The retry rule over one attempt, which runs on the connection current
  // when it starts and keeps its own value. A plain function returning the
  // loop's awaitable: one coroutine less per call.
  boost::asio::awaitable<Result<void>> run_with_retry(
      std::string_view op, const log::Span& span,
      std::function<boost::asio::awaitable<Result<void>>()> attempt);
  void count_failure(const SdkError& error);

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
  // The attempt and the value of the one that succeeded (none for T = void),
  // reached through one pointer: a lambda of two pointers fits inside
  // std::function without an allocation.
  struct Call {
    Attempt<T>& attempt;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  } call{attempt, std::nullopt};
  // One attempt, as the retry rule sees it. Named before the co_await
  // (rt/asio_bridge.h, trap 5).
  auto one = [this, &call]() -> boost::asio::awaitable<Result<void>> {
    InFlight hold(*in_flight_);
    Result<T> r = co_await call.attempt(slot_.load());
    if (!r) co_return std::move(r).error();
    if constexpr (std::is_void_v<T>) {
      call.value.emplace();
    } else {
      call.value.emplace(std::move(r).value());
    }
    co_return Result<void>();
  };
  Result<void> done = co_await run_with_retry(op, span, std::move(one));
  if (!done) co_return std::move(done).error();
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return std::move(*call.value);
  }
}

}  // namespace korvane
