/*
 * Opens a fixed number of master clients at once and then spreads calls over them. Each connect
 * runs as its own task and reports into a shared PoolConnects, whose event fires when the last one
 * has succeeded or the first has failed. The waiting connect then builds the pool or passes the
 * failure on. After that pick() chooses a client per call, by load or in turn.
 */
#include "client/master_pool.h"

#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "client/master.h"
#include "client/master_inquire.h"
#include "config/korvane_config.h"
#include "log/log.h"
#include "rt/event.h"
#include "rt/task.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::master";

// Needs n of at least 1, since n - 1 would wrap around at zero.
std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The pool's connects as they end: every client in pool order, or the first
// failure to arrive (an error, or an exception, which the pool's connect
// rethrows), which decides the connect without waiting for the rest.
struct PoolConnects {
  explicit PoolConnects(std::size_t n) : clients(n), pending(n) {}

  std::mutex mu;
  std::vector<std::shared_ptr<MasterClient>> clients;
  std::optional<SdkError> failure;
  std::exception_ptr thrown;
  // Successes still awaited; zero means decided, by the last success or by a failure that sets it
  // to zero at once.
  std::size_t pending;
  rt::Event decided;  // set once, after the deciding connect under mu
};

asio::awaitable<void> connect_into(std::shared_ptr<PoolConnects> connects, std::size_t index,
                                   KorvaneConfig config,
                                   std::shared_ptr<MasterInquireClient> inquire) {
  std::optional<Result<std::shared_ptr<MasterClient>>> made;
  std::exception_ptr thrown;
  try {
    made.emplace(co_await MasterClient::connect(std::move(config), std::move(inquire)));
  } catch (...) {
    // Kept rather than left to escape, so that the event is still set and the waiting connect does
    // not hang.
    thrown = std::current_exception();
  }
  {
    std::lock_guard lock(connects->mu);
    // Once decided, a late client is dropped here (a late failure too).
    if (connects->pending == 0) co_return;
    if (thrown) {
      connects->thrown = thrown;
      connects->pending = 0;
    } else if (*made) {
      // Stored by index, so the order does not depend on which connect ends first. With three
      // connects pending goes 3, 2, 1, 0, and only the last success goes on to set the event.
      connects->clients[index] = std::move(*made).value();
      if (--connects->pending != 0) co_return;
    } else {
      connects->failure = std::move(*made).error();
      connects->pending = 0;
    }
  }
  // Set after mu is released, so the woken connect does not run into a lock still held here.
  connects->decided.set();
}

}  // namespace

MasterClientPool::MasterClientPool(Private, std::vector<std::shared_ptr<MasterClient>> clients,
                                   MasterPoolSchedule schedule)
    : clients_(std::move(clients)), p2c_(schedule == MasterPoolSchedule::P2c) {
  // Tests the member, as the parameter has already been moved from.
  if (clients_.empty())
    throw std::invalid_argument("a master client pool needs at least one client");
}

std::shared_ptr<MasterClient> MasterClientPool::pick() {
  const std::size_t n = clients_.size();
  if (n == 1) return clients_.front();
  if (p2c_) {
    const std::size_t i = random_index(n);
    std::size_t j = random_index(n);
    while (j == i) j = random_index(n);
    const std::size_t a = clients_[i]->in_flight();
    const std::size_t b = clients_[j]->in_flight();
    // A tie keeps the first draw: counts of 3 and 1 pick j, 2 and 2 pick i. The counts may change
    // right after they are read, so this is a hint about load and not a reservation.
    const std::size_t picked = b < a ? j : i;
    KLOG_DEBUG(kTarget, "P2C pick", log::display("a_idx", i), log::display("b_idx", j),
               log::display("a_inflight", a), log::display("b_inflight", b),
               log::display("picked", picked));
    return clients_[picked];
  }
  // Only distinct values matter, so relaxed order is enough; a value of 7 with three clients gives
  // index 1.
  const std::size_t v = round_robin_.fetch_add(1, std::memory_order_relaxed);
  return clients_[v % n];
}

asio::awaitable<Result<std::shared_ptr<MasterClientPool>>> MasterClientPool::connect(
    const KorvaneConfig& config, std::shared_ptr<MasterInquireClient> inquire) {
  const std::size_t n =
      config.master_pool_size == 0 ? 1 : static_cast<std::size_t>(config.master_pool_size);
  auto connects = std::make_shared<PoolConnects>(n);
  std::vector<rt::Task<void>> tasks;
  tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    tasks.push_back(rt::spawn(connect_into(connects, i, config.clone(), inquire)));

  // A failure, or the pool's connect being abandoned, stops the connects
  // still running; their half-made connections go with them.
  struct AbortAll {
    // Declared after tasks, so it is destroyed first and the tasks still exist when they are
    // aborted.
    std::vector<rt::Task<void>>& tasks;
    ~AbortAll() {
      for (auto& t : tasks) t.abort();
    }
  } abort_all{tasks};

  co_await connects->decided.wait();
  // Connects not yet stopped may still be checking pending under mu, so the outcome is read under
  // it too.
  std::lock_guard lock(connects->mu);
  if (connects->thrown) std::rethrow_exception(connects->thrown);
  if (connects->failure) co_return std::move(*connects->failure);
  KLOG_DEBUG(kTarget, "MasterClientPool connected", log::display("pool_size", n));
  co_return std::make_shared<MasterClientPool>(Private(), std::move(connects->clients),
                                               config.master_pool_schedule);
}

}  // namespace korvane
