#pragma once
// What every fake server of one cluster shares.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_cluster/faults.h"
#include "fake_cluster/handler_pool.h"
#include "fake_cluster/protocol.h"
#include "fake_cluster/records.h"
#include "fake_cluster/sessions.h"
#include "fake_cluster/state.h"

namespace korvane::fake {

class ServerCall;

struct ServerInfo {
  std::string name;  // "master0", "worker1", ...
  bool master = false;
  int index = 0;
};

struct ListingConfig {
  size_t batch_size = 100;      // records per ListStatus message (0 = all in one)
  bool empty_messages = false;  // an empty message before each batch and at the end
};

class ClusterCore {
 public:
  explicit ClusterCore(std::filesystem::path block_dir) : state(std::move(block_dir)) {}

  Recorder recorder;
  FaultBook faults;
  SessionTable sessions;
  ClusterState state;
  std::atomic<int> primary{0};
  std::atomic<bool> require_auth{false};
  std::atomic<bool> closing{false};

  ListingConfig listing() const;
  void set_listing(ListingConfig cfg);
  // The scripted worker list, or nullopt for the registered workers.
  std::optional<std::vector<pb::WorkerInfo>> worker_list_override() const;
  void set_worker_list_override(std::optional<std::vector<pb::WorkerInfo>> list);

  // Stops a server, and starts it again on its port after `restart_delay_ms`
  // when `restart` is set; runs on a handler thread, never on the caller's.
  std::function<void(const std::string& server, bool restart, int64_t restart_delay_ms)>
      control_server;
  // Freezes the server's relay (see relay.h); false when the server has
  // none. Never waits for a call, so it runs on the handler's own thread.
  std::function<bool(const std::string& server)> freeze_server;

  // Declared last so that it is destroyed first: its threads use the rest.
  HandlerPool pool;

 private:
  mutable std::mutex mu_;
  ListingConfig listing_;
  std::optional<std::vector<pb::WorkerInfo>> worker_list_;
};

// Runs one call on `server`: fault scripts, authentication, then the method.
void run_call(ClusterCore& core, const ServerInfo& server, ServerCall& call);
// Whether a call of `method` may run inline on gRPC's thread (see
// InlinePolicy): a unary method whose handler never waits, and no fault
// script pending for it on `server` (a fault may delay or hang the call).
bool runs_inline(const ClusterCore& core, const ServerInfo& server, const std::string& method);

}  // namespace korvane::fake
