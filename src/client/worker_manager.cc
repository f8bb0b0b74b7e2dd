/*
 * Fetches the master's worker list over one shared connection, and replaces that connection
 * lazily. connect() opens the first connection before a client exists, so a constructed client
 * starts with one in its slot. Each listing checks the stale flag, reopens through discovery if it
 * is set, then sends a single request on whatever the slot holds. A retriable failure only sets
 * the flag and goes back to the caller; the reconnect is left to the next listing.
 */
#include "client/worker_manager.h"

#include "client/master.h"
#include "client/master_inquire.h"
#include "client/retry_rule.h"
#include "korvane/block.pb.h"
#include "log/log.h"
#include "rpc/stubs.h"
#include "rt/keep_alive.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::client::worker_manager";

}  // namespace

WorkerManagerClient::WorkerManagerClient(Private, KorvaneConfig config,
                                         std::shared_ptr<MasterInquireClient> inquire,
                                         ConnectionRef first)
    : config_(std::move(config)), inquire_(std::move(inquire)), slot_(std::move(first)) {}

asio::awaitable<Result<ConnectionRef>> WorkerManagerClient::open(const KorvaneConfig& config,
                                                                 MasterInquireClient& inquire,
                                                                 const log::Span* span) {
  // The same channel and authentication as a master connection.
  Result<ConnectionRef> made = co_await connect_primary_master(inquire, config, span);
  if (!made) co_return std::move(made).error();
  KLOG_DEBUG_IN(log::Span::or_none(span), kTarget, "connected to WorkerManagerMasterClientService",
                log::text("addr", (*made)->address),
                log::display("auth_type", display_text(config.auth_type)));
  co_return made;
}

asio::awaitable<Result<std::shared_ptr<WorkerManagerClient>>> WorkerManagerClient::connect(
    KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire) {
  // The references stay valid across the wait because both parameters live in this coroutine's
  // frame; config is moved from only after open() has ended. There is no call span yet, hence the
  // null.
  Result<ConnectionRef> first = co_await open(config, *inquire, nullptr);
  if (!first) co_return std::move(first).error();
  co_return std::make_shared<WorkerManagerClient>(Private(), std::move(config), std::move(inquire),
                                                  std::move(first).value());
}

std::string WorkerManagerClient::address() const { return slot_.load()->address; }

asio::awaitable<Result<std::vector<pbb::WorkerInfo>>> WorkerManagerClient::get_worker_info_list() {
  // shared_from_this() needs a client already owned by a shared_ptr, which connect() provides.
  return rt::keep_alive(shared_from_this(), list_impl());
}

asio::awaitable<Result<std::vector<pbb::WorkerInfo>>> WorkerManagerClient::list_impl() {
  log::Span span = KLOG_INFO_SPAN(kTarget, "get_worker_info_list");

  if (stale_.load()) {
    Result<ConnectionRef> fresh = co_await open(config_, *inquire_, &span);
    // Leaves the slot and the flag as they were, so the next call tries to reconnect again.
    if (!fresh) co_return std::move(fresh).error();
    KLOG_DEBUG_IN(span, kTarget, "reconnected to WorkerManagerMasterClientService",
                  log::text("addr", (*fresh)->address));
    slot_.exchange(std::move(fresh).value());
    // Cleared only after the exchange: a call that sees the flag cleared here also finds the new
    // connection in the slot.
    stale_.store(false);
  }

  // The call keeps its connection (and so its SASL session) until it ends.
  ConnectionRef connection = slot_.load();
  const pbb::GetWorkerInfoListPRequest request;  // no field set
  Result<pbb::GetWorkerInfoListPResponse> reply =
      from_call(co_await rpc::get_worker_info_list(connection->channel, request));
  if (!reply) {
    // Any other error leaves the flag alone, and the next call reuses the same connection.
    if (is_retriable(reply.error())) {
      stale_.store(true);
      // No call uses it again, but a failed channel would knock on the
      // master for as long as the client lives.
      co_await let_go_if_failed(slot_);
    }
    co_return std::move(reply).error();
  }
  std::vector<pbb::WorkerInfo> workers;
  workers.reserve(static_cast<std::size_t>(reply->worker_infos_size()));
  // The reply is local and dropped on return, so its records can be moved out instead of copied.
  for (pbb::WorkerInfo& info : *reply->mutable_worker_infos()) workers.push_back(std::move(info));
  co_return workers;
}

}  // namespace korvane
