#pragma once

// WorkerRouter: which worker serves a block.
//
// The router holds the worker list the worker manager last reported, a
// consistent-hash ring built from it (XXH3-64, seed 0, virtual nodes per
// worker) and the identity of the worker that runs on this host. A block goes
// to the local worker while that worker has an address; otherwise its id is
// hashed onto the ring and the first worker at or after that point serves it,
// wrapping past the end.
//
// Sharing: one router per file-system context, held by shared pointer. The
// list and the ring are immutable and replaced as a whole by pointer, so
// selections take no lock and never wait for an update; a selection that
// races an update may pair the new list with the old ring (or the reverse),
// which the index check of the ring walk keeps safe.
//
// Readers and writers do not route on the router: each takes a
// WorkerSnapshot (block/snapshot.h) that adds its own failed workers.
//
// Local-worker detection reads the host name, resolves worker host names and
// test-binds sockets: blocking work that must not stall a runtime thread. It
// runs only inside update_workers, on the runtime's blocking pool; selection
// only reads its stored result and never resolves anything.
//
// Exact texts:
//   select on an empty list     NoWorkerAvailable "no workers registered"
//   no worker on the ring       NoWorkerAvailable "no suitable worker for block_id=<id>"
//   DEBUG "detected local worker" {host, worker_id}
//   DEBUG "worker list refreshed" {count}
//   WARN  "worker list refresh failed, keeping stale list: <error>"
//   WARN  "virtual_node_num capped" {worker_id, virtual_node_num, cap}
// Log target: korvane_sdk::block::router.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "korvane/block.pb.h"
#include "rpc/pb.h"

namespace korvane {

class WorkerManagerClient;
class WorkerSnapshot;

using WorkerInfo = pb::block::WorkerInfo;
using WorkerNetAddress = pb::file::WorkerNetAddress;
// A worker list in the master's order; immutable once shared.
using WorkerList = std::vector<WorkerInfo>;

// The monotonic clock of routing; injected by tests.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// One point of the ring: the hash and the worker's position in the list the
// ring was built from.
struct RingPoint {
  std::uint64_t hash = 0;
  std::size_t worker = 0;
  friend bool operator==(const RingPoint&, const RingPoint&) = default;
};
// Sorted by hash (ascending, unsigned); points of equal hash stay in the
// order they were made (workers in list order, then virtual-node number).
using HashRing = std::vector<RingPoint>;

// Points of a worker without `virtual_node_num`.
inline constexpr std::int64_t kDefaultVirtualNodes = 100;
// Most points made for one worker: a huge count would exhaust memory.
inline constexpr std::int64_t kMaxVirtualNodes = 10000;
inline constexpr std::int32_t kDefaultWorkerRpcPort = 9203;

// "host:port" to connect to: an absent host is "127.0.0.1", an absent port
// 9203; an empty host stays empty; an IPv6 literal gets its brackets
// ("[::1]:9203").
std::string worker_rpc_address(const WorkerNetAddress& address);
// "host:port" naming the worker in failure records and logs: an absent host
// is "unknown", an absent port 0.
std::string worker_key(const WorkerNetAddress& address);

// The bytes hashed for virtual node `v` of a worker: the worker's id (its
// list position when it has none) as 8 bytes little-endian, ':' and v as 4
// bytes little-endian.
std::array<unsigned char, 13> ring_point_key(std::int64_t worker_id, std::uint32_t v);
// XXH3-64 of the block id's 8 little-endian bytes.
std::uint64_t block_hash(std::int64_t block_id);
// The ring of a list; WARN (and capped points) for a worker whose
// virtual_node_num exceeds kMaxVirtualNodes; a negative count makes no point.
HashRing build_ring(const WorkerList& workers);
// Tells lists apart by what routing reads (host, id, RPC port, raw
// virtual_node_num), independent of order; 0 for an empty list.
std::uint64_t worker_list_fingerprint(const WorkerList& workers);

// What local-worker detection asks of the system. The default answers from
// gethostname, the resolver and UDP test binds; tests inject their own.
class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // This host's name, or nullopt when it cannot be read or is not UTF-8.
  virtual std::optional<std::string> host_name() const = 0;
  // True when `host` resolves to an address that a UDP socket can bind.
  // Blocking (name resolution): called on the blocking pool only.
  virtual bool is_local_address(const std::string& host) const = 0;
};
std::shared_ptr<const HostInfo> system_host_info();

// "localhost", "127.0.0.1", "::1", then the host name and its part before
// the first '.', when the host name can be read.
std::vector<std::string> local_host_names(const HostInfo& host);

struct RouterOptions {
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  std::shared_ptr<const HostInfo> host = system_host_info();
  // How long a snapshot keeps a worker failed.
  std::chrono::nanoseconds failure_ttl = std::chrono::seconds(60);
  // Minimum age of the last refresh before refresh_if_due fetches again.
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(30);
};

// What a selection sees: one list, one ring, one local worker id. The three
// may come from different updates.
struct RoutingView {
  std::shared_ptr<const WorkerList> workers;
  std::shared_ptr<const HashRing> ring;
  std::optional<std::int64_t> local_worker_id;
};

// The selection rule, shared by the router and its snapshots: the local
// worker when it is eligible, else the first eligible worker on the ring,
// else the first worker on the ring at all. `failed`, when given, tells
// whether a worker is failed (workers without an address are never eligible).
Result<WorkerInfo> route_block(const RoutingView& view, std::int64_t block_id,
                               const std::function<bool(const WorkerNetAddress&)>* failed);

class WorkerRouter : public std::enable_shared_from_this<WorkerRouter> {
 public:
  explicit WorkerRouter(RouterOptions options = {});
  WorkerRouter(const WorkerRouter&) = delete;
  WorkerRouter& operator=(const WorkerRouter&) = delete;

  // A copy of the worker that serves `block_id`. Never waits and never
  // detects: it uses the local worker the last rebuilding update found (none
  // before the first one).
  Result<WorkerInfo> select_worker(std::int64_t block_id) const;

  // Takes a fetched list. An unchanged fingerprint (on a non-empty router)
  // only moves the refresh time. Otherwise the local worker is detected over
  // the new list on the runtime's blocking pool, then the local worker, the
  // list and the ring are stored, in that order (a selection never sees the
  // new list without its detection), and the refresh time moves. Until then
  // selections keep routing on the previous state. Updates must not overlap
  // (the context runs them one after another). Cancellation while the
  // detection is still queued throws operation_aborted and stores nothing;
  // a detection that has started runs to its end and is stored.
  boost::asio::awaitable<void> update_workers(WorkerList workers);

  // Fetches the list when the last refresh is refresh_interval old or older;
  // a failed fetch keeps the old list and waits one full interval.
  using WorkerListFetch = std::function<boost::asio::awaitable<Result<WorkerList>>()>;
  boost::asio::awaitable<void> refresh_if_due(const WorkerListFetch& fetch);
  boost::asio::awaitable<void> refresh_if_due(WorkerManagerClient& client);

  // The local worker's id; nullopt while undetected or when none runs here.
  std::optional<std::int64_t> local_worker_id() const;

  // The per-operation copy (three loads, no copy of any record).
  WorkerSnapshot worker_snapshot() const;

  RoutingView view() const;
  std::chrono::nanoseconds failure_ttl() const { return options_.failure_ttl; }
  const MonotonicClock& clock() const { return options_.clock; }

  // Detection over a list: the id of the first worker whose host is one of
  // this host's names or a bindable address; 0 for none (or a local worker
  // without id). Blocking: update_workers runs it on the blocking pool.
  std::int64_t detect_local_worker(const WorkerList& workers) const;

 private:
  // local_ holds kUndetected (no rebuilding update yet), 0 (none) or the
  // local worker's id (> 0).
  static constexpr std::int64_t kUndetected = INT64_MIN;

  RouterOptions options_;
  std::atomic<std::shared_ptr<const WorkerList>> workers_;
  std::atomic<std::shared_ptr<const HashRing>> ring_;
  std::atomic<std::int64_t> local_{kUndetected};
  mutable std::mutex refresh_mu_;  // guards last_refresh_ only
  std::chrono::steady_clock::time_point last_refresh_;
};

}  // namespace korvane
