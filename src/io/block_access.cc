#include "io/block_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block/mapper.h"
#include "block/snapshot.h"
#include "client/worker_pool.h"
#include "io/short_circuit_copy.h"
#include "io/worker_health.h"
#include "metrics_registry.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

using Level = log::Level;

constexpr std::string_view kFactoryTarget = "korvane_sdk::block::short_circuit::factory";
constexpr std::string_view kReadFailedEvent =
    "worker failed during block read, trying another worker";

bool is_auth_failure(const SdkError& error) {
  return error.is(SdkError::Kind::AuthenticationFailed);
}

// The cause with the block and the worker that nobody else could stand in
// for.
SdkError unreachable(std::int64_t block_id, std::string_view address, const SdkError& cause) {
  return cause.with_message(
      fmt::format("block {} cannot be read: worker {} is unreachable and no "
                  "other worker can serve it: {}",
                  block_id, address, cause.message()));
}

// A road without fail-over returns the failure of the one worker it reads
// from; the caller learns from the error which block and which worker.
SdkError from_worker(std::int64_t block_id, std::string_view address, const SdkError& cause) {
  return cause.with_message(fmt::format("block {} cannot be read from worker {}: {}", block_id,
                                        address, cause.message()));
}

}  // namespace

// The whole-file reader logs each decision under its own target.
const BlockRoad kFileReaderRoad{
    .target = "korvane_sdk::io::file_reader",
    .connect_auth_event = "authentication failed on connect, reconnecting",
    .connect_failed_event = "worker connection failed, trying another worker",
    .read_auth_event = "auth failed during block read, requesting single-flight reconnect",
    .read_auth_names_worker = true,
    .decisions = {{
        {.counted = true, .level = Level::kTrace, .text = "short-circuit read"},
        {.counted = true,
         .level = Level::kTrace,
         .text = "short-circuit skipped, reading over gRPC"},
        {.counted = true,
         .level = Level::kDebug,
         .text = "short-circuit open failed, falling back to gRPC"},
        {.counted = true,
         .level = Level::kDebug,
         .text = "short-circuit read failed, falling back to gRPC"},
        {.counted = true, .level = Level::kWarn, .text = "short-circuit read outside the block"},
    }},
};

// The stream counts every decision but a fallback after a failed read, and
// leaves a read outside the block to the factory's event.
const BlockRoad kFileInStreamRoad{
    .target = "korvane_sdk::io::file_in_stream",
    .connect_auth_event = "authentication failed on acquire, reconnecting with fresh credentials",
    .connect_failed_event = "worker connect failed, retrying",
    .read_auth_event = "auth failed on positioned read, requesting single-flight reconnect",
    .read_auth_names_worker = false,
    .retry_no_address = "retry worker has no address",
    .reroute_error_after_connect_failure = true,
    .decisions = {{
        {.counted = true},
        {.counted = true},
        {.counted = true,
         .level = Level::kDebug,
         .text = "short-circuit open failed, falling back to gRPC"},
        {.counted = false,
         .level = Level::kDebug,
         .text = "short-circuit read failed, falling back to gRPC"},
        {.counted = true,
         .level = Level::kWarn,
         .text = "short-circuit read outside the block",
         .target = kFactoryTarget},
    }},
};

// The sequential read opens a buffered reader; it asks the factory itself.
const BlockRoad kFileInStreamSequentialRoad = [] {
  BlockRoad road = kFileInStreamRoad;
  road.read_auth_event = "auth failed on block reader open, requesting single-flight reconnect";
  road.short_circuit = false;
  return road;
}();

// The Python positioned read: the direct road to the routed worker, with no
// short circuit and no fail-over (a caller of this low-level read sees the
// routed worker's own failure).
const BlockRoad kPositionedReadRoad{
    .target = "korvane_sdk::io::block_access",
    .no_address = "selected worker has no address",
    .retry_no_address = "selected worker has no address",
    .empty_host_is_local = true,
    .fail_over = false,
    .short_circuit = false,
};

UfsReadSource UfsReadSource::of(const pb::file::FileInfo& record) {
  UfsReadSource source;
  if (record.has_ufs_path()) source.ufs_path = record.ufs_path();
  if (record.has_block_size_bytes()) source.block_size = record.block_size_bytes();
  if (record.has_mount_id()) source.mount_id = record.mount_id();
  if (record.has_cacheable()) source.cacheable = record.cacheable();
  return source;
}

UfsReadSource UfsReadSource::of(const URIStatus& status) {
  return {status.ufs_path, status.block_size_bytes, status.mount_id, status.cacheable};
}

std::optional<pbb::UfsBlockReadOptions> ufs_read_options(const UfsReadSource& source,
                                                         std::uint64_t block_index,
                                                         std::optional<std::int32_t> read_setting) {
  if (source.ufs_path.empty()) return std::nullopt;
  pbb::UfsBlockReadOptions options;
  options.set_opt_string_1(std::string(source.ufs_path));
  const std::int64_t block_size =
      source.block_size.value_or(static_cast<std::int64_t>(kDefaultBlockSizeBytes));
  // Plain 64-bit product: the readers' layout checks keep it inside the file.
  options.set_opt_int64_2(static_cast<std::int64_t>(block_index) * block_size);
  options.set_opt_int64_3(block_size);
  if (read_setting) options.set_opt_int32_4(*read_setting);
  if (source.mount_id) options.set_opt_int64_5(*source.mount_id);
  options.set_opt_bool_6(source.cacheable.has_value() && !*source.cacheable);
  return options;
}

struct BlockAccess::Attempt {
  WorkerClient client;
  BlockLease lease;
  bool failed_over = false;
};

std::string worker_connect_address(const WorkerNetAddress& address, bool empty_host_is_local) {
  if (!empty_host_is_local || !address.has_host() || !address.host().empty()) {
    return worker_rpc_address(address);
  }
  WorkerNetAddress local = address;
  local.clear_host();
  return worker_rpc_address(local);
}

std::string BlockAccess::address_of(const WorkerInfo& worker) const {
  return worker_connect_address(worker.address(), road_.empty_host_is_local);
}

void BlockAccess::record(ShortCircuitDecision decision, std::int64_t block_id,
                         const ShortCircuitError* error) const {
  const DecisionEvent& row = road_.decisions[static_cast<std::size_t>(decision)];
  if (row.counted) metrics_counter(decision_row(decision).metric)->increment();
  if (row.text.empty()) return;
  const std::string_view target = row.target.empty() ? road_.target : row.target;
  if (error != nullptr) {
    KLOG_EVENT(row.level, target, row.text, log::display("block_id", block_id),
               log::display("error", error->to_string()));
  } else {
    KLOG_EVENT(row.level, target, row.text, log::display("block_id", block_id));
  }
}

// g++ 12 inlines Asio's frame allocation into some coroutine ramps but not
// the matching deallocation, and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Result<std::optional<std::size_t>>> BlockAccess::try_short_circuit(
    std::int64_t block_id, std::int64_t logical_length, std::uint64_t offset_in_block,
    std::span<std::byte> dst) {
  const ShortCircuitCopy attempt = co_await copy_through_short_circuit(
      services_.short_circuit.get(), true, block_id, logical_length, offset_in_block, dst);
  record(attempt.decision, block_id, attempt.error ? &*attempt.error : nullptr);
  switch (attempt.decision) {
    case ShortCircuitDecision::Hit:
      co_return attempt.copied;
    case ShortCircuitDecision::SemanticError:
      co_return short_circuit_out_of_range("short-circuit read", block_id, offset_in_block,
                                           dst.size(), attempt.block_length);
    default:
      co_return std::nullopt;
  }
}

asio::awaitable<Result<std::size_t>> BlockAccess::read_block(std::int64_t block_id,
                                                             std::int64_t logical_length,
                                                             std::uint64_t offset_in_block,
                                                             std::span<std::byte> dst,
                                                             const Read& read) {
  if (road_.short_circuit) {
    const ShortCircuitReaderFactory* factory = services_.short_circuit.get();
    if (factory == nullptr || factory->disabled()) {
      // The factory's first answer, known without a wait: off by default,
      // so most reads take this road, where three nested coroutines cost
      // more than the check.
      record(ShortCircuitDecision::Skipped, block_id, nullptr);
    } else {
      Result<std::optional<std::size_t>> local =
          co_await try_short_circuit(block_id, logical_length, offset_in_block, dst);
      if (!local) co_return std::move(local).error();
      if (local->has_value()) co_return **local;
    }
  }
  Result<Served> served = co_await this->read(block_id, read);
  if (!served) co_return std::move(served).error();
  co_return served->bytes;
}

asio::awaitable<Result<BlockAccess::Served>> BlockAccess::read(std::int64_t block_id,
                                                               const Read& read) {
  Result<Attempt> attempt = co_await acquire(block_id);
  if (!attempt) co_return std::move(attempt).error();
  co_return co_await run(block_id, std::move(attempt).value(), std::nullopt, read);
}

asio::awaitable<Result<BlockAccess::Served>> BlockAccess::recover(std::int64_t block_id,
                                                                  BlockLease lease, SdkError error,
                                                                  const Read& read) {
  // The client is only the slot's generation here: the failure decides
  // what happens before anything is read with it again.
  Attempt attempt{WorkerClient(lease.address, nullptr), std::move(lease), false};
  co_return co_await run(block_id, std::move(attempt), std::move(error), read);
}

asio::awaitable<Result<BlockAccess::Attempt>> BlockAccess::acquire(std::int64_t block_id) {
  Result<WorkerInfo> worker = snapshot_.select_worker_with_address(block_id, road_.no_address);
  if (!worker) co_return std::move(worker).error();
  std::string address = address_of(*worker);
  WorkerClientPool& pool = *services_.worker_pool;
  Result<WorkerClient> client = co_await acquire_client(address);
  // A road may answer a refused connect that leaves no other worker with the
  // routing's error; a reconnect after rejected credentials keeps its own.
  bool routing_error_wins = road_.reroute_error_after_connect_failure;
  if (!client && is_auth_failure(client.error())) {
    routing_error_wins = false;
    if (!road_.connect_auth_event.empty()) {
      KLOG_DEBUG(road_.target, road_.connect_auth_event, log::text("worker", address),
                 log::display("error", client.error()));
    }
    client = co_await pool.reconnect(address);
    if (!client && !worker_gone(client.error()))
      co_return failure(block_id, address, client.error());
  }
  BlockLease lease{worker->address(), std::move(address), 0};
  if (!client) {
    // A worker that cannot be connected is gone for this operation,
    // whatever the failure says.
    note(lease, client.error(), Blame::kWorker);
    if (!road_.fail_over) co_return failure(block_id, lease.address, client.error());
    co_return co_await fail_over(block_id, lease, client.error(), {}, routing_error_wins);
  }
  lease.generation = client->generation();
  co_return Attempt{std::move(client).value(), std::move(lease), false};
}

bool BlockAccess::another_worker_answers(const std::string& address) const {
  const WorkerClientPool& pool = *services_.worker_pool;
  for (const WorkerInfo& worker : snapshot_.workers()) {
    if (!worker.has_address() || snapshot_.is_worker_failed(worker.address())) continue;
    const std::string other = address_of(worker);
    if (other != address && !pool.silent(other, WorkerDirection::kRead)) return true;
  }
  return false;
}

asio::awaitable<Result<WorkerClient>> BlockAccess::acquire_client(const std::string& address) {
  WorkerClientPool& pool = *services_.worker_pool;
  // Routed to a worker remembered silent: on a road that routes around, no
  // other worker could serve (the snapshot follows the memory), and the
  // worker is asked now rather than failed from memory. A road that never
  // routes around asks only when the cluster has no other worker left to
  // answer; otherwise its caller gets the memory's answer at once, as a
  // caller that could have read elsewhere.
  const bool ask_now = pool.silent(address, WorkerDirection::kRead) &&
                       (road_.fail_over || !another_worker_answers(address));
  co_return co_await pool.acquire_for(address, WorkerDirection::kRead, ask_now);
}

WorkerVerdict BlockAccess::note(const BlockLease& lease, const SdkError& error, Blame blame) const {
  // A road without fail-over marks nothing: it never routes around.
  const WorkerSnapshot* snapshot = road_.fail_over ? &snapshot_ : nullptr;
  return note_worker_failure(*services_.worker_pool, snapshot, {lease.address, &lease.worker},
                             error, WorkerDirection::kRead, blame);
}

SdkError BlockAccess::failure(std::int64_t block_id, std::string_view address,
                              const SdkError& error) const {
  return road_.fail_over ? error : from_worker(block_id, address, error);
}

asio::awaitable<Result<BlockAccess::Attempt>> BlockAccess::fail_over(std::int64_t block_id,
                                                                     const BlockLease& failed,
                                                                     const SdkError& cause,
                                                                     std::string_view event,
                                                                     bool routing_error_wins) {
  if (event.empty()) {
    if (!road_.connect_failed_event.empty()) {
      KLOG_WARN(road_.target, road_.connect_failed_event, log::text("worker", failed.address),
                log::display("error", cause));
    }
  } else {
    KLOG_WARN(road_.target, event, log::display("block_id", block_id),
              log::text("worker", failed.address), log::display("error", cause));
  }
  Result<WorkerInfo> second = snapshot_.select_worker_for_block(block_id);
  if (!second) {
    if (routing_error_wins) co_return std::move(second).error();
    co_return cause;
  }
  if (!second->has_address()) co_return SdkError::internal(std::string(road_.retry_no_address));
  std::string address = address_of(*second);
  // Nobody else can serve the block: a worker that is gone is named with
  // the block; any other refusal is returned as the worker gave it.
  if (address == failed.address) {
    co_return worker_gone(cause) ? unreachable(block_id, failed.address, cause) : cause;
  }
  Result<WorkerClient> client = co_await acquire_client(address);
  BlockLease lease{second->address(), std::move(address), 0};
  if (!client) {
    // No third worker; but this one is judged like the first.
    note(lease, client.error(), Blame::kWorker);
    co_return std::move(client).error();
  }
  lease.generation = client->generation();
  co_return Attempt{std::move(client).value(), std::move(lease), true};
}

asio::awaitable<Result<BlockAccess::Served>> BlockAccess::run(std::int64_t block_id,
                                                              Attempt attempt,
                                                              std::optional<SdkError> failure,
                                                              const Read& read) {
  bool reconnected = false;
  for (;;) {
    if (!failure) {
      Result<std::size_t> got = co_await read(attempt.client);
      if (got) co_return Served{*got, std::move(attempt.lease)};
      failure = std::move(got).error();
    }
    SdkError error = *std::exchange(failure, std::nullopt);
    if (is_auth_failure(error) && !reconnected) {
      reconnected = true;
      const std::uint64_t stale = attempt.lease.generation;
      if (!road_.read_auth_event.empty()) {
        if (road_.read_auth_names_worker) {
          KLOG_DEBUG(road_.target, road_.read_auth_event, log::display("block_id", block_id),
                     log::text("worker", attempt.lease.address),
                     log::display("stale_generation", stale), log::display("error", error));
        } else {
          KLOG_DEBUG(road_.target, road_.read_auth_event, log::display("block_id", block_id),
                     log::display("stale_generation", stale), log::display("error", error));
        }
      }
      // The worker actually read: after a fail-over, the second one.
      Result<WorkerClient> fresh =
          co_await services_.worker_pool->reconnect_stale(attempt.lease.address, stale);
      if (fresh) {
        attempt.lease.generation = fresh->generation();
        attempt.client = std::move(fresh).value();
        continue;
      }
      error = std::move(fresh).error();
    }
    // Marked failed (on a road that routes around it), its pooled clients
    // dropped or its silence remembered, as the error says.
    const WorkerVerdict verdict = note(attempt.lease, error);
    // Only a worker that is gone is routed around, once.
    if (!worker_gone(verdict) || !road_.fail_over || attempt.failed_over) {
      co_return this->failure(block_id, attempt.lease.address, error);
    }
    Result<Attempt> next = co_await fail_over(block_id, attempt.lease, error, kReadFailedEvent);
    if (!next) co_return std::move(next).error();
    attempt = std::move(next).value();
  }
}

#pragma GCC diagnostic pop

}  // namespace korvane
