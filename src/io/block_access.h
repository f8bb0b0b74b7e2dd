#pragma once

// BlockAccess: how every read road reaches the bytes of one block. The
// whole-file and range reader, the file input stream (sequential and
// read_at) and the Python positioned read all go through it; what differs
// between them (log target and texts, which short-circuit decisions they
// count, how a worker without a host is addressed) is a BlockRoad, never a
// copy of the steps.
//
// One block read (read), in order:
//   1. the short circuit, when the road tries it (try_short_circuit): the
//      factory's decision for the block, counted and logged as the road's
//      row for it says; a Hit returns the bytes copied, a read outside the
//      block is InvalidArgument "short-circuit read out of range on block
//      {id}: off={o} len={l} block_size={n}" (no fallback); every other
//      decision goes on to a worker.
//   2. the worker: routed on the operation's snapshot (its error returned);
//      a record without address: Internal `no_address`. A pooled client of
//      "host:port" (worker_rpc_address) is acquired:
//        AuthenticationFailed: DEBUG `connect_auth_event` {worker, error},
//          one unconditional pool reconnect (a failure that means the worker
//          is gone fails over as below; any other is returned);
//        any other failure: fail-over (below) with WARN
//          `connect_failed_event`.
//   3. the road's read on the client. AuthenticationFailed (once per call):
//      DEBUG `read_auth_event` {block_id, worker (when the road names it),
//      stale_generation, error}, reconnect_stale of the worker actually read
//      with its client's generation, the read once more. A failure that
//      means the worker is gone (worker_gone) fails over with WARN
//      "worker failed during block read, trying another worker" {block_id,
//      worker, error}. Anything else is returned as it is.
//
// Fail-over, at most once per call and only on a road that allows it
// (without it, steps 2 and 3 return the failure as they got it): the
// worker is marked failed in the snapshot (for the snapshot's failure
// time-to-live, 60 s), every pooled
// client of its address is dropped (the next user connects afresh instead
// of reusing a channel in gRPC's reconnect backoff), the block is routed
// again and the client of that worker acquired (its failure returned as is:
// no third worker; a worker that goes away there too is marked and its
// clients dropped all the same). When the routing gives no worker, the cause
// is returned (after a refused connect, not a reconnect after rejected
// credentials, the routing's error on a road that asks for it);
// when it gives the same one again, a cause that means the worker is gone
// fails the call with its kind (and status) and the message "block {id}
// cannot be read: worker {host:port} is unreachable and no other worker can
// serve it: {cause's message}", any other cause is returned as it is.
//
// Waits are the callers': connect and read are bounded by the client's
// time-outs; dropping the call releases the acquisition and the read.
//
// Thread safety: a BlockAccess belongs to one operation (it shares that
// operation's snapshot); the pool and factory it uses are shared.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "block/layout.h"
#include "block/router.h"
#include "block/short_circuit/factory.h"
#include "client/worker.h"
#include "error.h"
#include "io/worker_health.h"
#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "log/log.h"
#include "uri_status.h"

namespace korvane {

class WorkerClientPool;
class WorkerSnapshot;
class ShortCircuitReaderFactory;

// The services a block read uses, and nothing else of the context.
struct BlockServices {
  std::shared_ptr<WorkerClientPool> worker_pool;
  // Null: short-circuit reads are off.
  std::shared_ptr<ShortCircuitReaderFactory> short_circuit;
};

// How one short-circuit decision shows on a road.
struct DecisionEvent {
  bool counted = true;  // its Client.ShortCircuitDecision* counter
  log::Level level = log::Level::kDebug;
  std::string_view text = {};    // empty: no event
  std::string_view target = {};  // empty: the road's target
};

// What a read road keeps of its own; events with an empty text are not
// logged.
struct BlockRoad {
  std::string_view target = {};
  std::string_view connect_auth_event = {};
  std::string_view connect_failed_event = {};
  std::string_view read_auth_event = {};
  bool read_auth_names_worker = true;
  std::string_view no_address = "worker has no address";
  std::string_view retry_no_address = "worker has no address";
  // An empty host reaches the local worker, as an absent one does.
  bool empty_host_is_local = false;
  // When the worker first routed to cannot be connected and routing the
  // block again fails, whether the caller gets the routing's error (it
  // tells that no worker is left) rather than the connection's. Not after
  // rejected credentials: the reconnect's failure is returned then.
  bool reroute_error_after_connect_failure = false;
  // Whether a worker that is gone is routed around (the fail-over below);
  // without it, its failure is returned as it came, nothing is marked
  // failed, and only a worker gone during the read has its pooled clients
  // dropped.
  bool fail_over = true;
  // Whether the road tries the short circuit at all, and how each decision
  // (in ShortCircuitDecision order) is counted and logged.
  bool short_circuit = true;
  std::array<DecisionEvent, 5> decisions{};
};

// The roads of this library.
extern const BlockRoad kFileReaderRoad;
extern const BlockRoad kFileInStreamRoad;            // read_at
extern const BlockRoad kFileInStreamSequentialRoad;  // read
extern const BlockRoad kPositionedReadRoad;

// What the UFS read options of a file's blocks are made of; an absent
// number is one the record did not set.
struct UfsReadSource {
  std::string_view ufs_path;
  std::optional<std::int64_t> block_size;
  std::optional<std::int64_t> mount_id;
  std::optional<bool> cacheable;

  // As the master's record has them.
  static UfsReadSource of(const pb::file::FileInfo& record);
  // Every number present, an unset one read as 0 or false.
  static UfsReadSource of(const URIStatus& status);
};

// The UFS read options of a block: absent without a UFS path (or with an
// empty one); else the path, field 2 = block_index x field 3, field 3 = the
// block size (64 MiB when absent), field 4 = `read_setting` when given,
// field 5 = the mount id when present, field 6 = true exactly when
// cacheable is present and false.
std::optional<pb::block::UfsBlockReadOptions> ufs_read_options(
    const UfsReadSource& source, std::uint64_t block_index,
    std::optional<std::int32_t> read_setting = std::nullopt);

// The "host:port" to connect to (worker_rpc_address); with
// `empty_host_is_local` an empty host counts as absent, so that it reaches
// the local worker as a missing one does.
std::string worker_connect_address(const WorkerNetAddress& address, bool empty_host_is_local);

// The worker a read went to, so that a later failure of the same read (a
// stream read chunk by chunk) is handled like one inside read().
struct BlockLease {
  WorkerNetAddress worker;
  std::string address;  // "host:port"
  std::uint64_t generation = 0;
};

class BlockAccess {
 public:
  // The road's read of the block on a client: the bytes it produced.
  using Read = std::function<boost::asio::awaitable<Result<std::size_t>>(const WorkerClient&)>;

  struct Served {
    std::size_t bytes = 0;
    BlockLease lease;
  };

  // `snapshot` must outlive the access.
  BlockAccess(const BlockRoad& road, BlockServices services, const WorkerSnapshot& snapshot)
      : road_(road), services_(std::move(services)), snapshot_(snapshot) {}

  // The short circuit (when the road tries it), else read() on a worker.
  // `dst` receives the short-circuit bytes; the worker read writes where
  // `read` says.
  boost::asio::awaitable<Result<std::size_t>> read_block(std::int64_t block_id,
                                                         std::int64_t logical_length,
                                                         std::uint64_t offset_in_block,
                                                         std::span<std::byte> dst,
                                                         const Read& read);

  // The short-circuit attempt alone: the bytes copied, nullopt to read on
  // a worker, or the out-of-range error.
  boost::asio::awaitable<Result<std::optional<std::size_t>>> try_short_circuit(
      std::int64_t block_id, std::int64_t logical_length, std::uint64_t offset_in_block,
      std::span<std::byte> dst);

  // Steps 2 and 3 of the table above.
  boost::asio::awaitable<Result<Served>> read(std::int64_t block_id, const Read& read);

  // A read that went on after read() returned (a stream's next chunk)
  // failed on `lease` with `error`: handled as step 3 would have, with a
  // fresh budget (one reconnect, one fail-over); `read` starts over.
  boost::asio::awaitable<Result<Served>> recover(std::int64_t block_id, BlockLease lease,
                                                 SdkError error, const Read& read);

  const BlockServices& services() const { return services_; }

 private:
  struct Attempt;
  boost::asio::awaitable<Result<Attempt>> acquire(std::int64_t block_id);
  // The pool's client of `address`; of a worker the pool remembers as
  // silent for reads, once the pool has heard from it (hear_now).
  boost::asio::awaitable<Result<WorkerClient>> acquire_client(const std::string& address);
  // Whether a worker other than `address` is neither failed in the snapshot
  // nor remembered silent for reads.
  bool another_worker_answers(const std::string& address) const;
  // `routing_error_wins`: a second routing that finds no worker returns its
  // own error instead of `cause`.
  boost::asio::awaitable<Result<Attempt>> fail_over(std::int64_t block_id, const BlockLease& failed,
                                                    const SdkError& cause, std::string_view event,
                                                    bool routing_error_wins = false);
  boost::asio::awaitable<Result<Served>> run(std::int64_t block_id, Attempt attempt,
                                             std::optional<SdkError> failure, const Read& read);
  // What the failure says of the leased worker, acted on (io/worker_health.h;
  // a road without fail-over marks nothing in the snapshot).
  WorkerVerdict note(const BlockLease& lease, const SdkError& error,
                     Blame blame = Blame::kByKind) const;
  // The error the caller gets: as it came, or, on a road without fail-over,
  // naming the block and the worker.
  SdkError failure(std::int64_t block_id, std::string_view address, const SdkError& error) const;
  std::string address_of(const WorkerInfo& worker) const;
  void record(ShortCircuitDecision decision, std::int64_t block_id,
              const ShortCircuitError* error) const;

  const BlockRoad& road_;
  BlockServices services_;
  const WorkerSnapshot& snapshot_;
};

}  // namespace korvane
