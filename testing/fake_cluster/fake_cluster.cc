/*
 * Runs a cluster of fake masters and workers inside one process and gives tests the handle to
 * script and inspect it. The servers share one ClusterCore: scripted faults, settings and files go
 * into it, calls handled by the servers read and change it, and records come back out of it. Most
 * methods here forward to the core or to the servers picked by name. Construction and teardown
 * depend on order, because handler threads of the core's pool can stop, start or freeze the very
 * servers this object owns.
 */
#include "fake_cluster/fake_cluster.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>

#include "fake_cluster/core.h"
#include "fake_cluster/methods.h"
#include "fake_cluster/server.h"

namespace korvane::fake {
namespace {

// create_directory returns false both on an error and when the directory already exists, so the
// path returned is one this call made itself. That matters because the cluster later deletes the
// whole directory.
std::filesystem::path make_temp_dir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = base / ("korvane-fake-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot create a temporary directory under " + base.string());
}

// Whether a fault for questions names a method they are asked with (an
// empty name: any method, so both); on any other it could never apply.
bool names_question_method(const std::string& method) {
  // Names are compared through method_matches, so a fault may use whichever form of the method
  // name that function accepts.
  if (method.empty()) return true;
  for (const MethodInfo& m : all_methods()) {
    if ((m.id == MethodId::kReadBlock || m.id == MethodId::kWriteBlock) &&
        method_matches(method, m.path))
      return true;
  }
  return false;
}

// Parses "master3" / "worker0" into role and index.
std::optional<std::pair<bool, int>> parse_server_name(const std::string& name) {
  for (bool master : {true, false}) {
    std::string prefix = master ? "master" : "worker";
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) continue;
    int index = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      // The bound is tested before each multiplication, so the index can reach at most 100000 * 10
      // + 9 = 1000009 and never overflows an int.
      if (name[i] < '0' || name[i] > '9' || index > 100000) return std::nullopt;
      index = index * 10 + (name[i] - '0');
    }
    return std::make_pair(master, index);
  }
  return std::nullopt;
}

}  // namespace

FakeCluster::FakeCluster(ClusterOptions options) : options_(std::move(options)) {
  if (options_.masters < 1 || options_.workers < 0) {
    throw std::invalid_argument(
        "a fake cluster needs at least one master and no negative worker count");
  }
  // Remembers who chose the directory: a generated one is removed with the cluster, one given in
  // the options is left in place.
  own_data_dir_ = options_.data_dir.empty();
  data_dir_ = own_data_dir_ ? make_temp_dir() : options_.data_dir;
  std::filesystem::create_directories(data_dir_);
  core_ = std::make_unique<ClusterCore>(data_dir_ / "blocks");
  core_->require_auth = options_.require_auth;
  core_->set_listing({options_.list_batch_size, options_.list_empty_messages});
  core_->control_server = [this](const std::string& name, bool restart, int64_t delay_ms) {
    // Runs on a handler thread. The lock orders it with the destructor, so a
    // closing cluster starts nothing again.
    {
      // Held just for the stop, not for the delay that follows; otherwise the destructor would
      // have to sit out the whole restart delay before it could set `closing`.
      std::lock_guard lk(control_mu_);
      if (core_->closing) return;
      stop(name);
    }
    if (!restart) return;
    std::unique_lock lk(control_mu_);
    // Waiting releases the mutex, and the predicate ends the wait early once the cluster closes.
    // With a delay of 5000 ms, the server stays down for five seconds, but the destructor does not
    // have to wait that long.
    control_cv_.wait_for(lk, std::chrono::milliseconds(delay_ms),
                         [&] { return core_->closing.load(); });
    if (!core_->closing) start(name);
  };
  // Takes no control lock, since it runs on the thread of the call being handled. Returning false
  // makes that call end with FAILED_PRECONDITION.
  core_->freeze_server = [this](const std::string& name) {
    Relay* relay = server(name).relay();
    if (relay) relay->freeze();
    return relay != nullptr;
  };
  for (int i = 0; i < options_.masters; ++i) {
    masters_.push_back(
        std::make_unique<FakeServer>(*core_, ServerInfo{"master" + std::to_string(i), true, i}));
  }
  // The freezable option is passed to workers alone; add_fault rejects freeze faults aimed at
  // masters for the same reason.
  for (int i = 0; i < options_.workers; ++i) {
    workers_.push_back(std::make_unique<FakeServer>(
        *core_, ServerInfo{"worker" + std::to_string(i), false, i}, options_.freezable_workers));
  }
  try {
    for (auto& m : masters_) m->start();
    for (int i = 0; i < options_.workers; ++i) {
      // A worker is started before it is registered, because its registration publishes the port
      // it listens on.
      workers_[i]->start();
      register_worker(i);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the cleanup is repeated here.
    // Servers go before the core, to which they were given a reference.
    core_->closing = true;
    masters_.clear();
    workers_.clear();
    core_.reset();
    if (own_data_dir_) std::filesystem::remove_all(data_dir_);
    throw;
  }
}

FakeCluster::~FakeCluster() {
  {
    // Waits for a stop or start in progress on a handler thread. Whichever control task takes the
    // lock afterwards sees `closing` and does nothing.
    std::lock_guard lk(control_mu_);
    core_->closing = true;
  }
  control_cv_.notify_all();
  for (auto& m : masters_) m->stop();
  for (auto& w : workers_) w->stop();
  // Destroying the core joins the handler threads; a pending restart sees
  // `closing` and leaves the servers down.
  core_.reset();
  // Cleared after the core is gone, because until its threads are joined a control or freeze task
  // may still look up servers in these lists.
  masters_.clear();
  workers_.clear();
  if (own_data_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

// Publishes the worker under its index, the key that advertise() later uses to replace the entry.
// RPC and data traffic share one port.
void FakeCluster::register_worker(int i) {
  WorkerInfo info;
  info.set_id(worker_id(i));
  auto* addr = info.mutable_address();
  addr->set_host(options_.worker_host);
  addr->set_rpc_port(workers_[i]->port());
  addr->set_data_port(workers_[i]->port());
  info.set_state(0);
  // 2^40 = 1099511627776 bytes. The operand must be 64-bit, as shifting a 32-bit int by 40 is
  // undefined.
  info.set_capacity_bytes(int64_t{1} << 40);
  info.set_used_bytes(0);
  info.set_start_time_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  info.set_alive(true);
  core_->state.set_worker(i, std::move(info));
}

int FakeCluster::master_count() const { return static_cast<int>(masters_.size()); }
int FakeCluster::worker_count() const { return static_cast<int>(workers_.size()); }
// at() throws std::out_of_range for a bad index, negative ones included, since they convert to
// huge unsigned values.
std::string FakeCluster::master_address(int i) const { return masters_.at(i)->address(); }
std::string FakeCluster::worker_address(int i) const { return workers_.at(i)->address(); }

std::vector<std::string> FakeCluster::master_addresses() const {
  std::vector<std::string> out;
  for (auto& m : masters_) out.push_back(m->address());
  return out;
}

std::vector<std::string> FakeCluster::worker_addresses() const {
  std::vector<std::string> out;
  for (auto& w : workers_) out.push_back(w->address());
  return out;
}

std::string FakeCluster::masters_joined() const {
  std::string out;
  for (auto& a : master_addresses()) out += (out.empty() ? "" : ",") + a;
  return out;
}

int FakeCluster::primary() const { return core_->primary; }

// Stops and starts nothing: run_call compares this index with the server's own on each call, so a
// later primary-only call to another master gets UNAVAILABLE.
void FakeCluster::set_primary(int i) {
  if (i < 0 || i >= master_count()) throw std::out_of_range("no master " + std::to_string(i));
  core_->primary = i;
}

// Finds exactly one server. A bare role such as "worker" does not parse and throws like an unknown
// name.
FakeServer& FakeCluster::server(const std::string& name) const {
  auto parsed = parse_server_name(name);
  if (parsed) {
    auto& list = parsed->first ? masters_ : workers_;
    if (parsed->second < static_cast<int>(list.size())) return *list[parsed->second];
  }
  throw std::out_of_range("no server named '" + name + "'");
}

// A role name gives all its servers, possibly none: "worker" in a cluster without workers returns
// an empty list, while "worker0" there throws.
std::vector<FakeServer*> FakeCluster::servers(const std::string& name) const {
  std::vector<FakeServer*> out;
  if (name == "master" || name == "worker") {
    for (auto& s : name == "master" ? masters_ : workers_) out.push_back(s.get());
  } else {
    out.push_back(&server(name));
  }
  return out;
}

// Checks each matched server before returning, so freeze, black_hole and thaw change nothing if
// one of them has no relay.
std::vector<Relay*> FakeCluster::relays(const std::string& name) const {
  std::vector<Relay*> out;
  for (FakeServer* s : servers(name)) {
    if (!s->relay()) {
      throw std::invalid_argument(s->info().name +
                                  " cannot freeze: only workers of a cluster with freezable "
                                  "workers (--freezable-workers) sit behind a relay");
    }
    out.push_back(s->relay());
  }
  return out;
}

void FakeCluster::freeze(const std::string& name) {
  for (Relay* r : relays(name)) r->freeze();
}

void FakeCluster::black_hole(const std::string& name) {
  for (Relay* r : relays(name)) r->black_hole();
}

void FakeCluster::thaw(const std::string& name) {
  for (Relay* r : relays(name)) r->thaw();
}

bool FakeCluster::frozen(const std::string& name) const {
  auto matched = servers(name);
  // all_of is true for an empty range, hence the explicit check: a role without servers is not
  // frozen. A server without a relay gives false here instead of an exception.
  return !matched.empty() && std::all_of(matched.begin(), matched.end(), [](FakeServer* s) {
    return s->relay() && s->relay()->frozen();
  });
}

size_t FakeCluster::queued_connections(const std::string& name) const {
  size_t n = 0;
  for (Relay* r : relays(name)) n += r->queued_connections();
  return n;
}

// Stop, start and restart act on a single server, so a role name throws here.
void FakeCluster::stop(const std::string& name) { server(name).stop(); }
void FakeCluster::start(const std::string& name) { server(name).start(); }

void FakeCluster::restart(const std::string& name) {
  FakeServer& s = server(name);
  s.stop();
  s.start();
}

bool FakeCluster::running(const std::string& name) const { return server(name).running(); }

std::vector<std::string> FakeCluster::server_names() const {
  std::vector<std::string> out;
  for (auto& m : masters_) out.push_back(m->info().name);
  for (auto& w : workers_) out.push_back(w->info().name);
  return out;
}

// Rejects scripts that could not work when they are added, rather than when a call arrives. The
// server test is by prefix; a freeze fault that reaches a server without a relay anyway is
// reported by that call's status.
void FakeCluster::add_fault(Fault fault) {
  if (fault.action == Fault::Action::kFreeze &&
      (!options_.freezable_workers || fault.server.rfind("master", 0) == 0)) {
    throw std::invalid_argument(
        "a freeze fault needs workers that can freeze: start the cluster with freezable "
        "workers (--freezable-workers) and script it for workers");
  }
  if (fault.question && !names_question_method(fault.method)) {
    throw std::invalid_argument(
        "a question fault is for ReadBlock or WriteBlock (a client "
        "asks its questions with those alone), not " +
        fault.method);
  }
  core_->faults.add(std::move(fault));
}
void FakeCluster::clear_faults() { core_->faults.clear(); }
// Held calls poll for their release in waits of 20 ms, so they resume shortly after this returns,
// not before.
void FakeCluster::release_held() { core_->faults.release_held(); }
std::vector<Fault> FakeCluster::faults() const { return core_->faults.list(); }

std::vector<CallRecord> FakeCluster::records(const RecordFilter& filter) const {
  return core_->recorder.records(filter);
}

std::vector<CallRecord> FakeCluster::records(const std::string& method,
                                             const std::string& server) const {
  return core_->recorder.records(RecordFilter{method, server, 0});
}

void FakeCluster::clear_records() { core_->recorder.clear(); }

MethodCounters FakeCluster::counters(const std::string& method, const std::string& server) const {
  return core_->recorder.counters(method, server);
}

size_t FakeCluster::connections(const std::string& server) const {
  return core_->recorder.connections(server);
}

bool FakeCluster::wait_idle(std::chrono::milliseconds timeout) const {
  return core_->recorder.wait_idle(timeout);
}

bool FakeCluster::wait_done(const RecordFilter& filter, size_t n,
                            std::chrono::milliseconds timeout) const {
  return core_->recorder.wait_done(filter, n, timeout);
}

void FakeCluster::keep_request_bytes(bool keep) { core_->recorder.keep_requests(keep); }

std::vector<SessionInfo> FakeCluster::sessions() const { return core_->sessions.list(); }
size_t FakeCluster::expire_sessions(const std::string& server) {
  return core_->sessions.expire(server);
}
// Read by run_call for each call that needs authentication, so a change also applies to calls on
// connections that are already open.
void FakeCluster::set_require_auth(bool required) { core_->require_auth = required; }

std::vector<FakeCluster::WorkerInfo> FakeCluster::registered_workers() const {
  return core_->state.workers();
}

// Leaves the registered workers untouched, so clear_worker_list() brings them back. An empty
// vector is still an override, different from nullopt.
void FakeCluster::set_worker_list(std::vector<WorkerInfo> workers) {
  core_->set_worker_list_override(std::move(workers));
}

void FakeCluster::clear_worker_list() { core_->set_worker_list_override(std::nullopt); }

void FakeCluster::advertise(const std::string& name, const std::string& host) {
  auto parsed = parse_server_name(name);
  if (!parsed || parsed->first || parsed->second >= worker_count()) {
    throw std::out_of_range("no worker named '" + name + "'");
  }
  // Edits a copy and stores it back, changing the host and keeping the ports. A list set with
  // set_worker_list() is separate and is not altered.
  WorkerInfo info = core_->state.workers().at(parsed->second);
  info.mutable_address()->set_host(host);
  core_->state.set_worker(parsed->second, std::move(info));
}

// Both values are replaced together under the core's lock, so a reader never sees a new size with
// an old flag. Size 0 puts all records in one message.
void FakeCluster::set_list_batching(size_t batch_size, bool empty_messages) {
  core_->set_listing({batch_size, empty_messages});
}

// A refused operation becomes an exception carrying the path and the state's message, so a broken
// test setup fails at once.
FakeCluster::FileInfo FakeCluster::put_file(const std::string& path, const std::string& data,
                                            int64_t block_size, int worker) {
  FileInfo info;
  if (OpResult r = core_->state.put_file(path, data, block_size, worker, &info); !r.ok()) {
    throw std::runtime_error("put_file " + path + ": " + r.message);
  }
  return info;
}

void FakeCluster::mkdir(const std::string& path) {
  if (OpResult r = core_->state.create_directory(path, true, true, nullptr, "korvane"); !r.ok()) {
    throw std::runtime_error("mkdir " + path + ": " + r.message);
  }
}

void FakeCluster::complete_file(const std::string& path) {
  if (OpResult r = core_->state.complete_file(path, std::nullopt); !r.ok()) {
    throw std::runtime_error("complete " + path + ": " + r.message);
  }
}

// Any failure gives nullopt, not just a missing path, and its message is dropped; list() throws
// instead.
std::optional<FakeCluster::FileInfo> FakeCluster::status(const std::string& path) const {
  FileInfo info;
  if (!core_->state.get_status(path, &info).ok()) return std::nullopt;
  return info;
}

std::vector<FakeCluster::FileInfo> FakeCluster::list(const std::string& path,
                                                     bool recursive) const {
  std::vector<FileInfo> out;
  if (OpResult r = core_->state.list_status(path, recursive, &out); !r.ok()) {
    throw std::runtime_error("list " + path + ": " + r.message);
  }
  return out;
}

std::optional<std::string> FakeCluster::read_file(const std::string& path) const {
  return core_->state.read_file(path);
}

std::optional<std::string> FakeCluster::block(int64_t id) const { return core_->state.block(id); }

// Copies id, size and worker, without the content, which block() returns for one id.
std::vector<StoredBlock> FakeCluster::blocks() const {
  std::vector<StoredBlock> out;
  for (auto& b : core_->state.blocks()) out.push_back({b.id, b.size, b.worker});
  return out;
}

std::optional<std::string> FakeCluster::ufs_file(const std::string& ufs_path) const {
  return core_->state.ufs_file(ufs_path);
}

std::map<int64_t, int> FakeCluster::locked_blocks() const { return core_->state.locked_blocks(); }

// When the directory was generated, the path stops existing once the cluster is destroyed.
std::filesystem::path FakeCluster::data_dir() const { return data_dir_; }

}  // namespace korvane::fake
