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

std::uint64_t block_size_of(const pb::file::FileInfo& record) {
  return record.has_block_size_bytes() && record.block_size_bytes() > 0
             ? static_cast<std::uint64_t>(record.block_size_bytes())
             : kDefaultBlockSizeBytes;
}

// The cause, kept as it is for its kind and status, with the block and the
// worker that nobody else could stand in for.
SdkError unreachable(std::int64_t block_id, std::string_view address, const SdkError& cause) {
  std::string message = fmt::format(
      "block {} cannot be read: worker {} is unreachable and no other worker can serve it: {}",
      block_id, address, cause.message());
  if (const GrpcStatus* status = cause.status(); status != nullptr) {
    return SdkError::grpc(std::move(message), *status);
  }
  if (const rpc::TransportError* transport = cause.transport_error(); transport != nullptr) {
    return SdkError::transport(std::move(message), *transport);
  }
  return SdkError(cause.kind(), std::move(message));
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

namespace {

std::optional<std::int64_t> first_repeat(std::vector<std::int64_t> ids) {
  std::erase_if(ids, [](std::int64_t id) { return id <= 0; });
  std::sort(ids.begin(), ids.end());
  const auto at = std::adjacent_find(ids.begin(), ids.end());
  if (at == ids.end()) return std::nullopt;
  return *at;
}

// The ids block_id_at gives the file's blocks that block_ids leaves open
// (missing or not positive), beside the positive ids block_ids gives the
// others. Each list can be free of repeats while the two together name one
// block at two places: block_ids = [A, 0], file_block_infos = [A at offset
// 1 x the block size]. Only the blocks within the file's length count: no
// read asks for the others.
std::vector<std::int64_t> ids_of_blocks(const pb::file::FileInfo& record) {
  const std::uint64_t block_size = block_size_of(record);
  const std::uint64_t length =
      record.length() > 0 ? static_cast<std::uint64_t>(record.length()) : 0;
  const std::uint64_t blocks = length / block_size + (length % block_size != 0 ? 1 : 0);
  const auto listed = static_cast<std::uint64_t>(record.block_ids_size());
  auto open = [&](std::uint64_t i) {
    return i < blocks && (i >= listed || record.block_ids(static_cast<int>(i)) <= 0);
  };
  std::vector<std::uint64_t> holes;
  for (std::uint64_t i = 0; i < listed && i < blocks; ++i) {
    if (open(i)) holes.push_back(i);
  }
  for (int k = 0; k < record.file_block_infos_size(); ++k) {
    const pb::file::FileBlockInfo& info = record.file_block_infos(k);
    std::uint64_t i = static_cast<std::uint64_t>(k);
    if (info.has_offset()) {
      if (info.offset() < 0 || static_cast<std::uint64_t>(info.offset()) % block_size != 0)
        continue;
      i = static_cast<std::uint64_t>(info.offset()) / block_size;
    }
    if (i >= listed && open(i)) holes.push_back(i);
  }
  if (holes.empty()) return {};
  std::sort(holes.begin(), holes.end());
  holes.erase(std::unique(holes.begin(), holes.end()), holes.end());
  std::vector<std::int64_t> ids;
  for (std::uint64_t i = 0; i < listed && i < blocks; ++i) {
    if (!open(i)) ids.push_back(record.block_ids(static_cast<int>(i)));
  }
  // block_id_at's own rule, with the entries looked up by offset once: a
  // record of many entries would otherwise cost a scan of them per hole.
  std::unordered_map<std::int64_t, std::int64_t> first_at_offset;
  for (const pb::file::FileBlockInfo& info : record.file_block_infos()) {
    if (info.has_offset()) first_at_offset.try_emplace(info.offset(), info.block_info().block_id());
  }
  for (const std::uint64_t i : holes) {
    const auto offset = static_cast<std::int64_t>(i * block_size);
    if (auto at = first_at_offset.find(offset); at != first_at_offset.end()) {
      ids.push_back(at->second);
      continue;
    }
    if (i < static_cast<std::uint64_t>(record.file_block_infos_size())) {
      const auto& info = record.file_block_infos(static_cast<int>(i));
      if (!info.has_offset()) ids.push_back(info.block_info().block_id());
    }
  }
  return ids;
}

}  // namespace

Result<void> check_distinct_block_ids(const pb::file::FileInfo& record) {
  // A one-block file, the common small read, needs no copy or sort.
  if (record.block_ids_size() + record.file_block_infos_size() < 2) return {};
  std::optional<std::int64_t> repeated;
  if (record.block_ids_size() >= 2) {
    repeated = first_repeat({record.block_ids().begin(), record.block_ids().end()});
  }
  if (!repeated && record.file_block_infos_size() >= 2) {
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(record.file_block_infos_size()));
    for (const pb::file::FileBlockInfo& info : record.file_block_infos()) {
      ids.push_back(info.block_info().block_id());
    }
    repeated = first_repeat(std::move(ids));
  }
  if (!repeated) repeated = first_repeat(ids_of_blocks(record));
  if (repeated)
    return SdkError::internal(fmt::format("file record names block {} twice", *repeated));
  return {};
}

std::optional<std::int64_t> block_id_at(const pb::file::FileInfo& record,
                                        std::uint64_t block_index) {
  if (block_index < static_cast<std::uint64_t>(record.block_ids_size())) {
    const std::int64_t id = record.block_ids(static_cast<int>(block_index));
    if (id > 0) return id;
  }
  // Entries normally carry their offset in the file; one without it stands
  // at its position.
  const auto offset = static_cast<std::int64_t>(block_index * block_size_of(record));
  for (const pb::file::FileBlockInfo& info : record.file_block_infos()) {
    if (!info.has_offset() || info.offset() != offset) continue;
    if (info.block_info().block_id() > 0) return info.block_info().block_id();
    return std::nullopt;
  }
  if (block_index < static_cast<std::uint64_t>(record.file_block_infos_size())) {
    const auto& info = record.file_block_infos(static_cast<int>(block_index));
    if (!info.has_offset() && info.block_info().block_id() > 0) return info.block_info().block_id();
  }
  return std::nullopt;
}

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

bool worker_gone(const SdkError& error) {
  if (error.is(SdkError::Kind::Transport)) return true;
  // A stream that received nothing for its stall bound (or a call without
  // a response head for the request time-out) is a silent worker.
  const std::optional<int> code = error.grpc_code();
  return code == GrpcStatus::kUnavailable || code == GrpcStatus::kDeadlineExceeded;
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
  Result<WorkerInfo> worker = snapshot_.select_worker_for_block(block_id);
  if (!worker) co_return std::move(worker).error();
  if (!worker->has_address()) co_return SdkError::internal(std::string(road_.no_address));
  std::string address = address_of(*worker);
  WorkerClientPool& pool = *services_.worker_pool;
  Result<WorkerClient> client = co_await pool.acquire(address);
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
    if (!client && !worker_gone(client.error())) co_return std::move(client).error();
  }
  BlockLease lease{worker->address(), std::move(address), 0};
  if (!client && !road_.fail_over) co_return std::move(client).error();
  if (!client) {
    co_return co_await fail_over(block_id, lease, client.error(), {}, routing_error_wins);
  }
  lease.generation = client->generation();
  co_return Attempt{std::move(client).value(), std::move(lease), false};
}

void BlockAccess::forget(const BlockLease& gone) const {
  // This operation routes around the worker for the failure's time-to-live;
  // every user of the pool connects afresh to it.
  snapshot_.mark_worker_failed(gone.worker);
  services_.worker_pool->invalidate(gone.address);
}

asio::awaitable<Result<BlockAccess::Attempt>> BlockAccess::fail_over(std::int64_t block_id,
                                                                     const BlockLease& failed,
                                                                     const SdkError& cause,
                                                                     std::string_view event,
                                                                     bool routing_error_wins) {
  forget(failed);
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
  Result<WorkerClient> client = co_await services_.worker_pool->acquire(address);
  if (!client) co_return std::move(client).error();
  BlockLease lease{second->address(), std::move(address), client->generation()};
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
    if (!worker_gone(error)) co_return error;
    if (!road_.fail_over) {
      // Not routed around; but the next user of this worker must not be
      // handed the dead client.
      services_.worker_pool->invalidate(attempt.lease.address);
      co_return error;
    }
    if (attempt.failed_over) {
      // No third worker; but the next user of this one must not be handed
      // the dead client.
      forget(attempt.lease);
      co_return error;
    }
    Result<Attempt> next = co_await fail_over(block_id, attempt.lease, error, kReadFailedEvent);
    if (!next) co_return std::move(next).error();
    attempt = std::move(next).value();
  }
}

#pragma GCC diagnostic pop

}  // namespace korvane
