#pragma once
// An in-process fake cluster: masters and workers as real gRPC servers on
// 127.0.0.1, with an in-memory namespace, block store and UFS, recording of
// every call, and fault scripts. Tests drive it through this class; the
// executable korvane-fake-cluster exposes the same through a control channel.
//
// Servers are named "master0".."masterN-1" and "worker0".."workerM-1";
// "master" and "worker" name every server of the role where a method says
// so. Worker i registers with id i+1. Master 0 starts as the primary.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_cluster/faults.h"
#include "fake_cluster/records.h"
#include "fake_cluster/sessions.h"
#include "korvane/block.pb.h"
#include "korvane/file.pb.h"

namespace korvane::fake {

class ClusterCore;
class FakeServer;
class Relay;

struct ClusterOptions {
  int masters = 1;
  int workers = 1;
  // Calls other than authenticate and getServiceVersion need a channel-id
  // that an open, unexpired SASL session on the same server authenticated.
  bool require_auth = false;
  // The host the workers advertise in their records.
  std::string worker_host = "127.0.0.1";
  size_t list_batch_size = 100;
  bool list_empty_messages = false;
  // Where block files for local reads go; empty: a new temporary directory,
  // removed with the cluster.
  std::filesystem::path data_dir;
  // Each worker behind a relay (relay.h) on its public port, so that it can
  // be frozen: alive on TCP, silent. Off by default: the relay costs a copy
  // and a thread hand-off each way, which benchmarks would measure, and the
  // gRPC server sees the relay's address as every call's peer.
  bool freezable_workers = false;
};

struct StoredBlock {
  int64_t id = 0;
  int64_t size = 0;
  int worker = -1;  // index of the worker that committed it
};

class FakeCluster {
 public:
  using FileInfo = ::com::drelna::vey::korvane::grpc::file::FileInfo;
  using WorkerInfo = ::com::drelna::vey::korvane::grpc::block::WorkerInfo;

  // Starts every server. Throws std::runtime_error when one cannot listen.
  explicit FakeCluster(ClusterOptions options = {});
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;
  ~FakeCluster();

  // --- servers ---
  int master_count() const;
  int worker_count() const;
  std::string master_address(int i) const;  // "127.0.0.1:<port>"
  std::string worker_address(int i) const;
  std::vector<std::string> master_addresses() const;
  std::vector<std::string> worker_addresses() const;
  // The master addresses joined by ",", as a master list or "kvn://" URI takes them.
  std::string masters_joined() const;
  int64_t worker_id(int i) const { return i + 1; }

  int primary() const;
  void set_primary(int i);

  // Stop listening (calls in flight are cancelled) and start again on the
  // same port. Names are "master0", "worker1", ...
  void stop(const std::string& server);
  void start(const std::string& server);
  void restart(const std::string& server);
  bool running(const std::string& server) const;
  std::vector<std::string> server_names() const;

  // --- frozen workers (ClusterOptions::freezable_workers) ---
  // A frozen worker is a process that no longer runs (SIGSTOP, a long GC
  // pause) while the kernel still serves its sockets: TCP connects complete
  // into its listen backlog and bytes sent to it sit in kernel buffers, but
  // no byte comes back (no HTTP/2 settings, no ping answer, no response head,
  // data or window update), and its gRPC server sees nothing new, not even a
  // client's cancellation. A thaw lets all of that through; calls in flight
  // go on where they were. stop() also ends a freeze (a kill ends a SIGSTOP),
  // and freeze() leaves a stopped worker stopped and unfrozen. Names are
  // "worker0", ... or "worker" for every worker; a server without a relay (a
  // master, or any server when freezable_workers is off) throws
  // std::invalid_argument.
  //
  // What a gRPC client makes of it: a call on a connection made before the
  // freeze waits for its deadline; a new connection's handshake never gets
  // the server's SETTINGS, and the channel gives the connect up after its
  // connect time-out (20 s by default), failing its waiting calls with
  // UNAVAILABLE.
  void freeze(const std::string& server);
  // Freezes, and the kernel drops every new connect to the worker (no SYN is
  // answered: a host powered off, or behind a router that drops packets); a
  // client's connect ends by its own time-out or the kernel's (relay.h).
  // thaw() ends both.
  void black_hole(const std::string& server);
  void thaw(const std::string& server);
  // "worker": whether every worker is frozen. A server without a relay is not.
  bool frozen(const std::string& server) const;
  // Connects the kernel completed that the worker's relay has not taken yet:
  // while frozen, those made since the freeze. A way to wait until a client
  // has reached a frozen worker. "worker": the sum over the workers.
  size_t queued_connections(const std::string& server) const;

  // --- fault scripts ---
  // Throws std::invalid_argument for a kFreeze fault that no server could
  // carry out (freezable workers off, or a fault for masters), and for a
  // question fault on a method other than ReadBlock and WriteBlock.
  void add_fault(Fault fault);
  void clear_faults();
  // Lets every call held by a "hold" fault go on.
  void release_held();
  std::vector<Fault> faults() const;

  // --- recording ---
  std::vector<CallRecord> records(const RecordFilter& filter = {}) const;
  std::vector<CallRecord> records(const std::string& method, const std::string& server = {}) const;
  void clear_records();
  MethodCounters counters(const std::string& method, const std::string& server = {}) const;
  size_t connections(const std::string& server) const;
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_done(const RecordFilter& filter, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void keep_request_bytes(bool keep);

  // --- authentication ---
  std::vector<SessionInfo> sessions() const;
  size_t expire_sessions(const std::string& server = {});
  void set_require_auth(bool required);

  // --- worker manager ---
  // The registered workers (one record per worker, whether running or not).
  std::vector<WorkerInfo> registered_workers() const;
  void set_worker_list(std::vector<WorkerInfo> workers);
  void clear_worker_list();
  // Lists a worker ("worker0", ...) at `host` from now on: its record in the
  // registered workers (what GetWorkerInfoList reports unless scripted) and
  // in its blocks' locations names that host, with its id and ports as they
  // were. It still listens on 127.0.0.1, so a client that follows the list
  // meets whatever the network does at `host` (a neighbour that never
  // answers, say). Throws std::out_of_range for a name that is not one worker.
  void advertise(const std::string& server, const std::string& host);

  // --- listing ---
  void set_list_batching(size_t batch_size, bool empty_messages);

  // --- namespace and data ---
  // Creates a complete file (and its parents) whose blocks the given worker holds.
  FileInfo put_file(const std::string& path, const std::string& data, int64_t block_size = 64 << 20,
                    int worker = 0);
  void mkdir(const std::string& path);
  // Completes an incomplete file as a CompleteFile without a UFS length
  // would: a call the master applies late, behind its client's back.
  void complete_file(const std::string& path);
  std::optional<FileInfo> status(const std::string& path) const;
  std::vector<FileInfo> list(const std::string& path, bool recursive = false) const;
  // A file's content from its cached blocks, else from its UFS copy.
  std::optional<std::string> read_file(const std::string& path) const;
  std::optional<std::string> block(int64_t id) const;
  std::vector<StoredBlock> blocks() const;
  std::optional<std::string> ufs_file(const std::string& ufs_path) const;
  // Blocks opened for local reads whose stream is still open, with counts.
  std::map<int64_t, int> locked_blocks() const;
  std::filesystem::path data_dir() const;

 private:
  FakeServer& server(const std::string& name) const;
  // The server named, or every server of a role ("master", "worker").
  std::vector<FakeServer*> servers(const std::string& name) const;
  // The relays of those servers; throws std::invalid_argument when one has none.
  std::vector<Relay*> relays(const std::string& name) const;
  void register_worker(int i);

  ClusterOptions options_;
  std::filesystem::path data_dir_;
  bool own_data_dir_ = false;
  std::mutex control_mu_;               // orders scripted stops/restarts with the destructor
  std::condition_variable control_cv_;  // wakes a restart's delay when closing
  std::unique_ptr<ClusterCore> core_;
  std::vector<std::unique_ptr<FakeServer>> masters_;
  std::vector<std::unique_ptr<FakeServer>> workers_;
};

}  // namespace korvane::fake
