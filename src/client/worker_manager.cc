#include "client/worker_manager.h"

#include "client/master.h"
#include "client/master_inquire.h"
#include "korvane/block.pb.h"
#include "log/log.h"
#include "rpc/stubs.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::client::worker_manager";

// The caller's span, or none.
const log::Span& within(const log::Span* span) {
  static const log::Span none;
  return span != nullptr ? *span : none;
}

}  // namespace

WorkerManagerClient::WorkerManagerClient(KorvaneConfig config,
                                         std::shared_ptr<MasterInquireClient> inquire,
                                         std::shared_ptr<const Connection> first)
    : config_(std::move(config)), inquire_(std::move(inquire)), connection_(std::move(first)) {}

asio::awaitable<Result<std::shared_ptr<const WorkerManagerClient::Connection>>>
WorkerManagerClient::open(const KorvaneConfig& config, MasterInquireClient& inquire,
                          const log::Span* span) {
  Result<std::string> address = co_await inquire.get_primary_address(span);
  if (!address) co_return std::move(address).error();
  // The same channel and authentication as a master connection.
  Result<MasterClient::Connection> made =
      co_await MasterClient::connect_endpoint(*address, config, span);
  if (!made) co_return std::move(made).error();
  KLOG_DEBUG_IN(within(span), kTarget, "connected to WorkerManagerMasterClientService",
                log::text("addr", *address),
                log::display("auth_type", display_text(config.auth_type)));
  co_return std::make_shared<const Connection>(
      Connection{(*made)->address, (*made)->channel, (*made)->session});
}

asio::awaitable<Result<std::shared_ptr<WorkerManagerClient>>> WorkerManagerClient::connect(
    KorvaneConfig config, std::shared_ptr<MasterInquireClient> inquire) {
  Result<std::shared_ptr<const Connection>> first = co_await open(config, *inquire, nullptr);
  if (!first) co_return std::move(first).error();
  co_return std::make_shared<WorkerManagerClient>(std::move(config), std::move(inquire),
                                                  std::move(first).value());
}

std::string WorkerManagerClient::address() const { return connection_.load()->address; }

asio::awaitable<Result<std::vector<pbb::WorkerInfo>>> WorkerManagerClient::get_worker_info_list() {
  auto self = shared_from_this();
  return [](std::shared_ptr<WorkerManagerClient> client)
             -> asio::awaitable<Result<std::vector<pbb::WorkerInfo>>> {
    co_return co_await client->list_impl();
  }(std::move(self));
}

asio::awaitable<Result<std::vector<pbb::WorkerInfo>>> WorkerManagerClient::list_impl() {
  log::Span span = KLOG_INFO_SPAN(kTarget, "get_worker_info_list");

  if (stale_.load()) {
    Result<std::shared_ptr<const Connection>> fresh = co_await open(config_, *inquire_, &span);
    if (!fresh) co_return std::move(fresh).error();
    KLOG_DEBUG_IN(span, kTarget, "reconnected to WorkerManagerMasterClientService",
                  log::text("addr", (*fresh)->address));
    connection_.store(std::move(fresh).value());
    stale_.store(false);
  }

  // The call keeps its connection (and so its SASL session) until it ends.
  std::shared_ptr<const Connection> connection = connection_.load();
  pbb::GetWorkerInfoListPRequest request;
  rpc::StatusOr<pbb::GetWorkerInfoListPResponse> reply =
      co_await rpc::get_worker_info_list(connection->channel, request);
  if (!reply) {
    SdkError error = SdkError::from_status(reply.error());
    if (is_retriable(error)) stale_.store(true);
    co_return error;
  }
  std::vector<pbb::WorkerInfo> workers;
  workers.reserve(static_cast<std::size_t>(reply->worker_infos_size()));
  for (pbb::WorkerInfo& info : *reply->mutable_worker_infos()) workers.push_back(std::move(info));
  co_return workers;
}

}  // namespace korvane
