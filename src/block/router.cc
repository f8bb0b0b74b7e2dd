/*
 * Turns reported worker lists into routing state and picks a worker for a block id from it. An
 * update detects the local worker on the blocking pool, builds the ring, then publishes the local
 * id, the list and the ring as three separate atomics. A selection loads the three into a view and
 * decides from that copy alone. Ring points hold list positions, not worker ids, so a ring fits
 * only the list it was built from and the ring walk checks each position. Refreshes are paced by
 * last_refresh_, which has its own mutex, never held across a co_await.
 */
#include "block/router.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <tuple>

#include "block/snapshot.h"
#include "client/worker_manager.h"
#include "log/log.h"
#include "os/c_string.h"
#include "rt/run_blocking.h"
#include "text/utf8.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::block::router";

// Shifting the value, not copying its memory, gives the same bytes on any host: v = 0x0102 with
// bytes = 4 appends 02 01 00 00.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Only an absent field takes its fallback: a port set explicitly to 0 is printed as 0, and an
// empty host as nothing before the colon.
std::string address_text(const WorkerNetAddress& address, std::string_view no_host,
                         std::int32_t no_port) {
  std::string out = address.has_host() ? address.host() : std::string(no_host);
  out += ':';
  out += std::to_string(address.has_rpc_port() ? address.rpc_port() : no_port);
  return out;
}

class SystemHostInfo final : public HostInfo {
 public:
  std::optional<std::string> host_name() const override {
    // The buffer is zeroed and gethostname is told one byte less, so the name stays terminated
    // even if the call truncates it without a terminator.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (!text::is_valid_utf8(name)) return std::nullopt;
    return name;
  }

  bool is_local_address(const std::string& host) const override {
    // The resolver reads a C string: a host with a NUL inside would be
    // judged by its part before the NUL ("127.0.0.1\0..." as 127.0.0.1),
    // while the connect address keeps all of it and reaches nothing.
    if (os::holds_nul(host)) return false;
    // The datagram hint keeps the resolver from listing an address once per socket type. Port "0"
    // lets the system choose a free port for the bind, so a busy port cannot make a local address
    // look foreign.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0) return false;
    // Takes ownership before the loop, so each return from it frees the resolver's list.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // An address family this host cannot open a socket for says nothing about the other
      // addresses, so the search goes on.
      if (fd < 0) continue;
      // A bind normally succeeds only for an address assigned to this host. Nothing is sent, and
      // the socket is closed before the result is used.
      const bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
      ::close(fd);
      if (bound) return true;
    }
    return false;
  }
};

}  // namespace

std::string worker_rpc_address(const WorkerNetAddress& address) {
  // An IPv6 literal ("::1") needs its brackets to stay a host once the port
  // follows it: "::1:9203" names no endpoint at all.
  if (address.has_host() && address.host().find(':') != std::string::npos &&
      !address.host().starts_with('[')) {
    // The brackets go on a copy, so the caller's record is unchanged and worker_key still gives
    // the same text for it.
    WorkerNetAddress bracketed = address;
    bracketed.set_host("[" + address.host() + "]");
    return address_text(bracketed, "127.0.0.1", kDefaultWorkerRpcPort);
  }
  return address_text(address, "127.0.0.1", kDefaultWorkerRpcPort);
}

std::string worker_key(const WorkerNetAddress& address) {
  return address_text(address, "unknown", 0);
}

// Id 1 with v 2 gives 01 and seven 00 bytes, 3A, then 02 and three 00 bytes. Changing this layout
// moves the ring points and so sends blocks to other workers.
std::array<unsigned char, 13> ring_point_key(std::int64_t worker_id, std::uint32_t v) {
  std::array<unsigned char, 13> key{};
  const auto id = static_cast<std::uint64_t>(worker_id);
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(id >> (8 * i));
  key[8] = ':';
  for (int i = 0; i < 4; ++i) key[9 + i] = static_cast<unsigned char>(v >> (8 * i));
  return key;
}

// Must stay the same hash function as the one build_ring uses for its points, because ring_start
// compares the two values directly.
std::uint64_t block_hash(std::int64_t block_id) {
  unsigned char key[8];
  const auto id = static_cast<std::uint64_t>(block_id);
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(id >> (8 * i));
  return XXH3_64bits(key, sizeof key);
}

HashRing build_ring(const WorkerList& workers) {
  HashRing ring;
  ring.reserve(workers.size() * static_cast<std::size_t>(kDefaultVirtualNodes));
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const WorkerInfo& w = workers[i];
    // A negative count is a bad record, not a request for 4 billion points.
    std::int64_t count =
        w.has_virtual_node_num() ? std::max(0, w.virtual_node_num()) : kDefaultVirtualNodes;
    // The count was raised to at least 0 above, so after this cap it lies in 0 to 10000: -5 makes
    // no points, 20000 makes 10000.
    if (count > kMaxVirtualNodes) {
      KLOG_WARN(kTarget, "virtual_node_num capped", log::display("worker_id", w.id()),
                log::display("virtual_node_num", w.virtual_node_num()),
                log::display("cap", kMaxVirtualNodes));
      count = kMaxVirtualNodes;
    }
    const std::int64_t id = w.has_id() ? w.id() : static_cast<std::int64_t>(i);
    for (std::int64_t v = 0; v < count; ++v) {
      auto key = ring_point_key(id, static_cast<std::uint32_t>(v));
      ring.push_back(RingPoint{XXH3_64bits(key.data(), key.size()), i});
    }
  }
  // Stability matters for equal hashes: ring_start takes the last of them, so their order decides
  // which worker is chosen.
  std::stable_sort(ring.begin(), ring.end(),
                   [](const RingPoint& a, const RingPoint& b) { return a.hash < b.hash; });
  return ring;
}

// An equal fingerprint lets update_workers skip detection and the ring build, so a field that
// routing starts to depend on must be added to the record here, or its changes go unnoticed.
std::uint64_t worker_list_fingerprint(const WorkerList& workers) {
  if (workers.empty()) return 0;
  struct Record {
    std::int64_t id;
    std::string host;
    std::int32_t port;
    std::int32_t points;
  };
  std::vector<Record> records;
  records.reserve(workers.size());
  for (const WorkerInfo& w : workers) {
    records.push_back(Record{
        w.id(), w.has_address() && w.address().has_host() ? w.address().host() : std::string(),
        w.has_address() ? w.address().rpc_port() : 0,
        w.has_virtual_node_num() ? w.virtual_node_num()
                                 : static_cast<std::int32_t>(kDefaultVirtualNodes)});
  }
  // Compares all four fields, so workers that share an id still serialise in one order however the
  // list arrived.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.id, a.host, a.port, a.points) < std::tie(b.id, b.host, b.port, b.points);
  });
  std::string bytes;
  for (const Record& r : records) {
    put_le(bytes, static_cast<std::uint64_t>(r.id), 8);
    put_le(bytes, static_cast<std::uint32_t>(r.port), 4);
    put_le(bytes, static_cast<std::uint32_t>(r.points), 4);
    // The size before the host marks where it ends. Without it, a host that contains NUL bytes
    // could make two different lists produce the same bytes.
    put_le(bytes, static_cast<std::uint32_t>(r.host.size()), 4);
    bytes += r.host;
    bytes.push_back('\0');
  }
  return XXH3_64bits(bytes.data(), bytes.size());
}

// One stateless instance serves every caller; the language makes the initialisation of a local
// static thread-safe.
std::shared_ptr<const HostInfo> system_host_info() {
  static const auto host = std::make_shared<const SystemHostInfo>();
  return host;
}

std::vector<std::string> local_host_names(const HostInfo& host) {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  if (std::optional<std::string> name = host.host_name()) {
    names.push_back(*name);
    // A name "node7.rack" also adds "node7". Without a dot, find returns npos and the full name is
    // added twice, which does not affect the lookup.
    names.push_back(name->substr(0, name->find('.')));
  }
  return names;
}

namespace {

std::int64_t detect_local(const HostInfo& this_host, const WorkerList& workers) {
  const std::vector<std::string> names = local_host_names(this_host);
  for (const WorkerInfo& w : workers) {
    if (!w.has_address() || !w.address().has_host() || w.address().host().empty()) continue;
    const std::string& host = w.address().host();
    // The name comparison comes first because it is cheap; only a host that matches no name pays
    // for the resolver and the test binds. The first match in list order wins.
    const bool named = std::find(names.begin(), names.end(), host) != names.end();
    if (!named && !this_host.is_local_address(host)) continue;
    const std::int64_t id = w.id();
    KLOG_DEBUG(kTarget, "detected local worker", log::text("host", host),
               log::display("worker_id", id));
    return id;
  }
  return 0;
}

// The start of the walk for `block_id`: the last point of equal hash, else
// the first greater point, else 0.
std::size_t ring_start(const HashRing& ring, std::int64_t block_id) {
  // With point hashes 10, 20, 20, 30, a hash of 20 starts at position 2, 25 starts at 3, and 31
  // wraps to 0.
  const std::uint64_t h = block_hash(block_id);
  auto upper = std::upper_bound(ring.begin(), ring.end(), h,
                                [](std::uint64_t v, const RingPoint& p) { return v < p.hash; });
  if (upper != ring.begin() && std::prev(upper)->hash == h) {
    return static_cast<std::size_t>(std::prev(upper) - ring.begin());
  }
  return upper == ring.end() ? 0 : static_cast<std::size_t>(upper - ring.begin());
}

// The first worker from the start position that `accept` takes; nullptr
// when every point was skipped. Points indexing past the list (a ring of
// another update) are always skipped.
template <class Accept>
const WorkerInfo* ring_lookup(const WorkerList& workers, const HashRing& ring,
                              std::int64_t block_id, Accept accept) {
  // An empty ring must leave here, since the modulus below would otherwise divide by zero.
  if (ring.empty() || workers.empty()) return nullptr;
  const std::size_t n = ring.size();
  const std::size_t start = ring_start(ring, block_id) % n;
  // Visits each point at most once, so the walk ends even when accept refuses every worker. A
  // worker with several points may be asked about several times.
  for (std::size_t k = 0; k < n; ++k) {
    const RingPoint& p = ring[(start + k) % n];
    if (p.worker >= workers.size()) continue;
    if (accept(workers[p.worker])) return &workers[p.worker];
  }
  return nullptr;
}

}  // namespace

Result<WorkerInfo> route_block(const RoutingView& view, std::int64_t block_id,
                               const std::function<bool(const WorkerNetAddress&)>* failed) {
  if (view.workers == nullptr || view.workers->empty()) {
    return SdkError::no_worker_available("no workers registered");
  }
  const WorkerList& workers = *view.workers;
  auto eligible = [failed](const WorkerInfo& w) {
    return w.has_address() && (failed == nullptr || !(*failed)(w.address()));
  };
  if (view.local_worker_id) {
    auto local = std::find_if(workers.begin(), workers.end(), [&](const WorkerInfo& w) {
      // An absent id reads as 0, so has_id keeps a record without one from passing as a real
      // match.
      return w.id() == *view.local_worker_id && w.has_id();
    });
    // A local worker that has failed or has no address is not an error: the ring decides instead,
    // and the same predicate skips that worker there.
    if (local != workers.end() && eligible(*local)) return *local;
  }
  static const HashRing kEmpty;
  const HashRing& ring = view.ring != nullptr ? *view.ring : kEmpty;
  if (const WorkerInfo* w = ring_lookup(workers, ring, block_id, eligible)) return *w;
  // The second walk also takes failed workers and those without an address, so a block still gets
  // a worker to try when none is eligible. The error below remains for a ring without a usable
  // point, for example when every worker asks for zero virtual nodes.
  if (const WorkerInfo* w =
          ring_lookup(workers, ring, block_id, [](const WorkerInfo&) { return true; })) {
    return *w;
  }
  return SdkError::no_worker_available("no suitable worker for block_id=" +
                                       std::to_string(block_id));
}

// Starts with empty objects, not null pointers, so update_workers can dereference the current list
// unchecked. The refresh time starts at construction, so refresh_if_due does not fetch during the
// first interval.
WorkerRouter::WorkerRouter(RouterOptions options)
    : options_(std::move(options)),
      workers_(std::make_shared<const WorkerList>()),
      ring_(std::make_shared<const HashRing>()),
      last_refresh_(options_.clock()) {}

// The list is loaded before the local id, the reverse of the order in which update_workers stores
// them. Swapping either order could pair a new list with the detection of an older one. Undetected
// and none both become nullopt.
RoutingView WorkerRouter::view() const {
  RoutingView v{workers_.load(), ring_.load(), std::nullopt};
  if (std::int64_t local = local_.load(); local > 0) v.local_worker_id = local;
  return v;
}

std::optional<std::int64_t> WorkerRouter::local_worker_id() const {
  std::int64_t local = local_.load();
  if (local > 0) return local;
  return std::nullopt;
}

Result<WorkerInfo> WorkerRouter::select_worker(std::int64_t block_id) const {
  return route_block(view(), block_id, nullptr);
}

asio::awaitable<void> WorkerRouter::update_workers(WorkerList workers) {
  std::shared_ptr<const WorkerList> current = workers_.load();
  // The emptiness test sends an empty router through the full update even for an empty list, which
  // moves local_ from undetected to 0.
  if (!current->empty() && worker_list_fingerprint(workers) == worker_list_fingerprint(*current)) {
    std::lock_guard lock(refresh_mu_);
    last_refresh_ = options_.clock();
    co_return;
  }
  auto list = std::make_shared<const WorkerList>(std::move(workers));
  // The job owns what it reads: once started it runs to its end, even when
  // this update is abandoned and the router goes meanwhile. (Named before
  // the co_await: g++ 12 destroys the captures of a lambda written inside
  // one twice.)
  auto detect = [host = options_.host, list] { return detect_local(*host, *list); };
  const std::int64_t local = co_await rt::run_blocking(std::move(detect));
  // The ring is finished before the first store, so selections use the old state until then. No
  // co_await follows the detection, so cancellation cannot leave only some of the three stored.
  auto ring = std::make_shared<const HashRing>(build_ring(*list));
  // The local worker first: a selection that sees the new list sees its
  // detection too, so the first list is never routed as if nothing were local.
  local_.store(std::max<std::int64_t>(local, 0));
  workers_.store(list);
  ring_.store(std::move(ring));
  std::lock_guard lock(refresh_mu_);
  last_refresh_ = options_.clock();
}

asio::awaitable<void> WorkerRouter::refresh_if_due(const WorkerListFetch& fetch) {
  {
    std::lock_guard lock(refresh_mu_);
    auto age = options_.clock() - last_refresh_;
    if (age < options_.refresh_interval) co_return;
  }
  // The fetch runs without the mutex. If it throws, last_refresh_ has not moved and the next call
  // is due again.
  Result<WorkerList> fetched = co_await fetch();
  if (fetched) {
    KLOG_DEBUG(kTarget, "worker list refreshed", log::display("count", fetched->size()));
    co_await update_workers(std::move(fetched).value());
    co_return;
  }
  KLOG_WARN(kTarget,
            "worker list refresh failed, keeping stale list: " + fetched.error().to_string());
  // Moving the time on failure too keeps an unreachable manager from being asked again on each
  // call.
  std::lock_guard lock(refresh_mu_);
  last_refresh_ = options_.clock();
}

asio::awaitable<void> WorkerRouter::refresh_if_due(WorkerManagerClient& client) {
  // The lambda holds the client by reference, so the client must outlive the awaited refresh.
  co_await refresh_if_due([&client]() { return client.get_worker_info_list(); });
}

std::int64_t WorkerRouter::detect_local_worker(const WorkerList& workers) const {
  return detect_local(*options_.host, workers);
}

// The view's shared pointers keep its list and ring alive and unchanged after the router publishes
// newer ones.
WorkerSnapshot WorkerRouter::worker_snapshot() const {
  RoutingView v = view();
  return WorkerSnapshot(std::move(v), options_.failure_ttl, options_.clock);
}

}  // namespace korvane
