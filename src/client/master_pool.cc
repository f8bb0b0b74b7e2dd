#include "client/master_pool.h"

#include <random>
#include <stdexcept>

#include "client/master.h"
#include "client/master_inquire.h"
#include "log/log.h"
#include "rt/task.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::client::master";

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

MasterClientPool::MasterClientPool(Private, std::vector<std::shared_ptr<MasterClient>> clients,
                                   MasterPoolSchedule schedule)
    : clients_(std::move(clients)), p2c_(schedule == MasterPoolSchedule::P2c) {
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
    const std::size_t picked = b < a ? j : i;
    KLOG_DEBUG(kTarget, "P2C pick", log::display("a_idx", i), log::display("b_idx", j),
               log::display("a_inflight", a), log::display("b_inflight", b),
               log::display("picked", picked));
    return clients_[picked];
  }
  const std::size_t v = round_robin_.fetch_add(1, std::memory_order_relaxed);
  return clients_[v % n];
}

asio::awaitable<Result<std::shared_ptr<MasterClientPool>>> MasterClientPool::connect(
    const KorvaneConfig& config, std::shared_ptr<MasterInquireClient> inquire) {
  const std::size_t n =
      config.master_pool_size == 0 ? 1 : static_cast<std::size_t>(config.master_pool_size);
  std::vector<rt::Task<Result<std::shared_ptr<MasterClient>>>> tasks;
  tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    tasks.push_back(rt::spawn(MasterClient::connect(config.clone(), inquire)));

  // Abandoning the pool's connect stops the connects still running.
  struct AbortAll {
    std::vector<rt::Task<Result<std::shared_ptr<MasterClient>>>>& tasks;
    ~AbortAll() {
      for (auto& t : tasks) t.abort();
    }
  } abort_all{tasks};

  std::vector<std::shared_ptr<MasterClient>> clients;
  std::optional<SdkError> first_error;
  for (auto& task : tasks) {
    Result<std::shared_ptr<MasterClient>> r = co_await task.join();
    if (r) {
      clients.push_back(std::move(r).value());
    } else if (!first_error) {
      first_error = std::move(r).error();
    }
  }
  if (first_error) co_return std::move(*first_error);
  KLOG_DEBUG(kTarget, "MasterClientPool connected", log::display("pool_size", clients.size()));
  co_return std::make_shared<MasterClientPool>(Private(), std::move(clients),
                                               config.master_pool_schedule);
}

}  // namespace korvane
