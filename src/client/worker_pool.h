#pragma once

// WorkerClientPool: the shared pool of authenticated WorkerClients of one
// file-system context, with connection reuse and single-flight reconnection.
//
// Each worker address has `pool_size` slots, handed out in turn (round robin
// per address). With pool_size 1 the slot key is the address itself; with n > 1
// it is the address, "#" and the slot number (0..n-1). A slot holds at most
// one pooled client, stamped with a generation (1, 2, ... in the order
// connections succeed, unique in the pool; a failed connect draws none).
//
// Single flight: filling or replacing a slot happens only under that slot's
// asynchronous mutex, held across the connect, so ten callers that find one
// slot empty make one connection, and ten callers that saw one generation
// fail make one reconnection (the others find a newer generation and take
// it, each counted in Client.WorkerReconnectsCoalesced).
//
// The client map is sharded by key, each shard behind its own reader-writer
// lock held for one lookup, insertion or removal (never across a
// suspension), so filling or dropping a slot costs the same however many
// workers the pool knows. Abandoning an operation (Asio cancellation)
// releases the slot's mutex and inserts nothing.
//
// Errors are WorkerClient::connect's, unchanged: a refused connection is
// Transport, a worker that refuses the SASL exchange gives the exchange's
// own error (Grpc with the worker's status, or Internal), and
// AuthenticationFailed comes only from a connector that reports it. The pool
// neither retries nor sleeps. Every event is DEBUG, target
// `korvane_sdk::client::worker`.
//
// Callers: after an authentication failure of a pooled client, call
// reconnect_stale with its generation and retry with the client returned;
// after acquire itself failed authentication, call reconnect (which takes the
// next slot in turn, as an acquire would); after a connection failure or a
// failed block write, call invalidate with the worker's address.
//
// Silent workers (client/silent_workers.h): the pool remembers an address
// whose connect ran out of time, or that a caller found silent
// (remember_silent, per direction), until the worker answers its probe. A
// connect it would start for an address silent for reads (an acquire that
// finds its slot empty) fails at once with the remembered error ("worker
// <addr> has not been answering: <error>", its kind and status kept), so
// that the operation's snapshot routes around the worker without waiting;
// writers choosing a worker for new work leave out the addresses silent for
// writes (silent), but for one stream at a time let in as a trial
// (take_write_trial), until an acknowledged flush ends the silence; and an
// operation with no other worker hears from the worker now (hear_now,
// acquire_for). A refused connect ends the memory; a connect that failed on
// this side (no descriptor, no local port) neither starts nor ends one. The probes hold what
// they use, never the pool: a pool whose last holder lets go aborts them
// without waiting, and close() ends them and waits for their end.
//
// Events (DEBUG): those of SilentWorkers, and "worker is silent; failing at
// once instead of connecting" (key, addr) for each acquire the memory
// answers.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/silent_workers.h"
#include "client/worker.h"
#include "config/korvane_config.h"
#include "error.h"
#include "rt/async_mutex.h"
#include "rt/timer.h"

namespace korvane {

class WorkerClientPool : public std::enable_shared_from_this<WorkerClientPool>, public HeardSink {
 public:
  // Makes one connection to a worker address. The pool's default is
  // WorkerClient::connect with the pool's configuration; tests put a fake here
  // so that slot, generation and coalescing logic run without a network.
  using Connector = WorkerPoolOptions::Connector;
  // A copy of the pooled clients by slot key (snapshot()).
  using ClientMap = std::unordered_map<std::string, WorkerClient>;
  using Options = WorkerPoolOptions;

  // pool_size = config.worker_pool_size, or 1 when that is 0.
  static std::shared_ptr<WorkerClientPool> make(KorvaneConfig config, Options options = {});
  static std::shared_ptr<WorkerClientPool> make(KorvaneConfig config, Connector connector,
                                                Options options = {});

  // A clone of the client in the address's next slot, connecting the slot
  // first when it is empty; an address remembered as silent gets its error
  // instead of a connect. Every acquire advances the rotation. Events:
  // "reusing cached WorkerClient" (key, generation) on a hit; "creating new
  // WorkerClient for pool" (key, addr) before a connect.
  boost::asio::awaitable<Result<WorkerClient>> acquire(std::string addr);

  // Reconnects the address's next slot unconditionally (no generation check);
  // concurrent calls landing on one slot reconnect it one after the other.
  boost::asio::awaitable<Result<WorkerClient>> reconnect(std::string addr);

  // Reconnects the slot whose client has `stale_generation`, unless another
  // task already did. With pool_size > 1 and no slot holding that generation:
  // "reconnect coalesced — no slot matches stale generation (already
  // refreshed)" (addr, observed), Client.WorkerReconnectsCoalesced + 1, and
  // the result of acquire(addr).
  boost::asio::awaitable<Result<WorkerClient>> reconnect_stale(std::string addr,
                                                               std::uint64_t stale_generation);

  // Drops every slot of the address ("invalidated WorkerClient from pool" per
  // removed entry) and their reconnect locks ("removed reconnect lock for
  // invalidated worker" per removed lock). The rotation continues where it
  // was. Never waits; clones that callers hold keep working.
  void invalidate(std::string_view addr);

  // A call of `direction` on a client of `addr` waited out its bound with
  // `error` (worker_silent): remembered until the worker answers (see
  // "Silent workers" above); a recalled error changes nothing. Pooled
  // clients stay: the caller drops them (invalidate) as for any worker that
  // is gone.
  void remember_silent(std::string_view addr, SdkError error,
                       WorkerDirection direction = WorkerDirection::kRead);
  // The remembered error while the address counts as silent for
  // `direction`.
  std::optional<SdkError> silence_of(std::string_view addr,
                                     WorkerDirection direction = WorkerDirection::kRead) const;
  // Whether the address counts as silent for `direction`; one atomic load
  // while nothing is remembered.
  bool silent(std::string_view addr, WorkerDirection direction) const;
  // Whether any address is remembered as silent (one atomic load).
  bool any_silent() const;
  // For an operation that has no other worker to use: success once the
  // worker answers (at once when it is not silent, or its write trial is
  // open), else the remembered error, at the latest after the direction's
  // bound (SilentWorkers::hear_now).
  boost::asio::awaitable<Result<void>> hear_now(std::string addr, WorkerDirection direction);
  // A client of `addr` for an operation of `direction`: acquire(), except
  // that for an address remembered silent for `direction` with `ask_now`
  // the pool first hears from the worker now (hear_now) and fails with the
  // remembered error when it does not answer.
  boost::asio::awaitable<Result<WorkerClient>> acquire_for(std::string addr,
                                                           WorkerDirection direction,
                                                           bool ask_now = true);

  // Write trials (SilentWorkers): whether some worker's trial waits for a
  // stream (one atomic load), and the addresses whose trial does (under one
  // lock); a new write stream let in to `addr` as its trial; and the
  // evidence that ends a write silence, an acknowledged flush on `addr`
  // (one atomic load while nothing is remembered).
  bool write_trial_waiting() const;
  std::vector<std::string> write_trials_waiting() const;
  std::optional<WriteTrial> take_write_trial(std::string_view addr);
  void writes_acknowledged(std::string_view addr);
  // When the next write trial of `addr` may open (SilentWorkers::trial_turn;
  // for tests and introspection).
  std::optional<std::chrono::steady_clock::time_point> write_trial_turn(
      std::string_view addr) const;

  // Ends every probe and waits for their end (one bound for all of them):
  // no probe connects or asks after it returns, whichever of several
  // concurrent callers it is. The pool goes on serving (operations still
  // under way may use it), remembering silences without probing them.
  boost::asio::awaitable<void> close();
  // As close(), without waiting for the probes' end (for destructors): none
  // starts a connect or a question after it returns.
  void stop_probes();

  // --- the building blocks, public for tests ---

  // The single-flight reconnect of one slot: under the slot's lock, a client
  // newer than `observed` is returned as is ("reconnect coalesced — another
  // task already refreshed this channel", key, observed, current; counted
  // coalesced); otherwise "performing single-flight reconnect" (key,
  // stale_generation), Client.WorkerReconnectsTotal + 1, the entry removed,
  // a new connection made and installed ("single-flight reconnect installed
  // fresh WorkerClient", key, new_generation). A failed connect leaves the
  // slot empty.
  boost::asio::awaitable<Result<WorkerClient>> reconnect_slot(std::string key, std::string addr,
                                                              std::uint64_t observed);
  // 0 with pool_size 1 (no counter made); else the address's counter, modulo
  // pool_size.
  std::size_t next_slot(std::string_view addr);
  // The slot the address's next acquire takes, without taking it.
  std::size_t peek_slot(std::string_view addr) const;
  // How many of the address's slots next_slot has handed out, at most
  // pool_size: the slots that can hold an entry or a reconnect lock.
  std::size_t slots_used(std::string_view addr) const;
  std::string slot_key(std::string_view addr, std::size_t slot) const;
  // The slot's reconnect lock, made on first use; the caller's reference
  // keeps it alive after invalidate removes it from the pool.
  std::shared_ptr<rt::AsyncMutex> slot_lock(std::string_view key);
  void insert_entry(const std::string& key, WorkerClient client);
  void remove_entry(const std::string& key);

  // Probes under way (for tests: close() and the pool's end leave none).
  std::size_t probe_count() const;

  // The pooled clients as they stand, copied (for tests and introspection: it
  // costs a pass over every slot).
  std::shared_ptr<const ClientMap> snapshot() const;
  std::size_t pool_size() const { return pool_size_; }
  const KorvaneConfig& config() const { return config_; }

  // Public for make_shared; use make().
  WorkerClientPool(KorvaneConfig config, Connector connector, Options options);
  ~WorkerClientPool();

 private:
  template <class V>
  class ShardedMap;

  // Connects and stamps the next generation. A connect that met silence is
  // remembered as a silence; one that is refused ends the memory; one that
  // failed on this side changes nothing.
  boost::asio::awaitable<Result<WorkerClient>> connect_stamped(const std::string& addr);
  // The locked part of acquire: fills the slot `key` unless another task
  // has, or the address is silent.
  boost::asio::awaitable<Result<WorkerClient>> fill_slot(std::string key, std::string addr);
  // How long hear_now waits for a direction.
  std::chrono::nanoseconds hear_bound(WorkerDirection direction) const;
  // Where the memory's probes put their clients: this pool, held weakly.
  SilentWorkers::Sink sink();
  // A probe heard the worker: `client` fills the slot the address's next
  // acquire takes, unless it is filled (the memory's lock held).
  void heard(const std::string& addr, WorkerClient client) override;

  KorvaneConfig config_;
  Connector connector_;
  // Shared with the probes, which must not hold the pool.
  std::shared_ptr<SilentWorkers> silences_;
  std::unique_ptr<ShardedMap<std::shared_ptr<rt::AsyncMutex>>> reconnect_locks_;
  std::unique_ptr<ShardedMap<std::shared_ptr<std::atomic<std::size_t>>>> slot_counters_;
  std::unique_ptr<ShardedMap<WorkerClient>> clients_;
  std::size_t pool_size_;
  std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace korvane
