#pragma once

// One typed call per method of the cluster's services, named after the
// method. Each is bound to the Channel its caller passes: the master and
// worker clients pass their authenticated (channel-id carrying) handle, the
// SASL exchange a plain one. Stubs hold no state; any number of calls may run
// on one channel at once.
//
// Unary calls yield the decoded response or a status; streaming calls return
// a handle (rpc/call.h) whose failures before the stream existed show in
// start(). Include "korvane/<package>.pb.h" for the messages you use.

#include <grpcpp/support/slice.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>

#include "rpc/call.h"
#include "rpc/chunk_codec.h"
#include "rpc/pb.h"

namespace com::drelna::vey::korvane::grpc {
namespace file {
class GetStatusPRequest;
class GetStatusPResponse;
class ListStatusPRequest;
class ListStatusPResponse;
class CreateDirectoryPRequest;
class CreateDirectoryPResponse;
class CreateFilePRequest;
class CreateFilePResponse;
class CompleteFilePRequest;
class CompleteFilePResponse;
class RemovePRequest;
class RemovePResponse;
class RemoveBlocksPRequest;
class RemoveBlocksPResponse;
class RenamePRequest;
class RenamePResponse;
class ScheduleAsyncPersistencePRequest;
class ScheduleAsyncPersistencePResponse;
}  // namespace file
namespace block {
class GetWorkerInfoListPRequest;
class GetWorkerInfoListPResponse;
class ReadRequest;
class WriteRequest;
class WriteResponse;
class OpenLocalBlockRequest;
class OpenLocalBlockResponse;
}  // namespace block
namespace sasl {
class SaslMessage;
}
namespace metric {
class MetricsHeartbeatPRequest;
class MetricsHeartbeatPResponse;
}  // namespace metric
namespace version {
class GetServiceVersionPRequest;
class GetServiceVersionPResponse;
}  // namespace version
}  // namespace com::drelna::vey::korvane::grpc

namespace korvane::rpc {

template <class T>
using Unary = boost::asio::awaitable<StatusOr<T>>;

// ---------------------------------------------------------------------------
// FileSystemMasterClientService

Unary<pb::file::GetStatusPResponse> get_status(const Channel& channel,
                                               const pb::file::GetStatusPRequest& request);
TypedServerStream<pb::file::ListStatusPResponse> list_status(
    const Channel& channel, const pb::file::ListStatusPRequest& request);
Unary<pb::file::CreateDirectoryPResponse> create_directory(
    const Channel& channel, const pb::file::CreateDirectoryPRequest& request);
Unary<pb::file::CreateFilePResponse> create_file(const Channel& channel,
                                                 const pb::file::CreateFilePRequest& request);
Unary<pb::file::CompleteFilePResponse> complete_file(const Channel& channel,
                                                     const pb::file::CompleteFilePRequest& request);
Unary<pb::file::RemovePResponse> remove(const Channel& channel,
                                        const pb::file::RemovePRequest& request);
Unary<pb::file::RemoveBlocksPResponse> remove_blocks(const Channel& channel,
                                                     const pb::file::RemoveBlocksPRequest& request);
Unary<pb::file::RenamePResponse> rename(const Channel& channel,
                                        const pb::file::RenamePRequest& request);
Unary<pb::file::ScheduleAsyncPersistencePResponse> schedule_async_persistence(
    const Channel& channel, const pb::file::ScheduleAsyncPersistencePRequest& request);

// ---------------------------------------------------------------------------
// WorkerManagerMasterClientService, MetricsMasterClientService,
// ServiceVersionClientService

Unary<pb::block::GetWorkerInfoListPResponse> get_worker_info_list(
    const Channel& channel, const pb::block::GetWorkerInfoListPRequest& request);
Unary<pb::metric::MetricsHeartbeatPResponse> metrics_heartbeat(
    const Channel& channel, const pb::metric::MetricsHeartbeatPRequest& request);
Unary<pb::version::GetServiceVersionPResponse> get_service_version(
    const Channel& channel, const pb::version::GetServiceVersionPRequest& request);

// ---------------------------------------------------------------------------
// BlockWorker

// ReadBlock. Responses arrive as ReadChunk: the block data stays in the
// received gRPC buffers (shared, not copied). A response that does not
// decode fails the call with the codec's INTERNAL status.
class ReadBlockCall {
 public:
  explicit ReadBlockCall(BidiCall raw) : raw_(std::move(raw)) {}

  boost::asio::awaitable<grpc::Status> start() { return raw_.start(); }
  boost::asio::awaitable<bool> write(const pb::block::ReadRequest& request);
  // As BidiCall::send and send_last: queued without waiting, nothing posted back.
  bool send(const pb::block::ReadRequest& request);
  bool send_last(const pb::block::ReadRequest& request);
  std::size_t queued_writes() const { return raw_.queued_writes(); }
  void writes_done() { raw_.writes_done(); }
  // The next chunk, nullopt at the end of the stream, or the status.
  boost::asio::awaitable<StatusOr<std::optional<ReadChunk>>> read();
  // As read(), bounded as BidiCall::read_until.
  boost::asio::awaitable<rt::Timed<StatusOr<std::optional<ReadChunk>>>> read_until(
      rt::Clock::time_point deadline);
  boost::asio::awaitable<grpc::Status> finish() { return raw_.finish(); }
  void cancel() { raw_.cancel(); }
  void linger(rt::Clock::duration grace) { raw_.linger(grace); }
  bool head_arrived() const { return raw_.head_arrived(); }
  bool ended_here() const { return raw_.ended_here(); }

 private:
  BidiCall raw_;
};

// `head_timeout`: a bound on the response head tighter than the channel's
// request time-out (BidiCall::open).
ReadBlockCall read_block(const Channel& channel,
                         std::optional<rt::Clock::duration> head_timeout = std::nullopt);

// WriteBlock. Commands go as WriteRequest messages; block data can go through
// write_data, which frames it as a `chunk` without copying it into a message.
class WriteBlockCall {
 public:
  explicit WriteBlockCall(BidiCall raw) : raw_(std::move(raw)) {}

  boost::asio::awaitable<grpc::Status> start() { return raw_.start(); }
  boost::asio::awaitable<bool> write(const pb::block::WriteRequest& request);
  // A WriteRequest whose chunk holds `data` (present, also when empty).
  boost::asio::awaitable<bool> write_data(grpc::Slice data);
  boost::asio::awaitable<bool> write_data(std::span<const std::byte> data);
  // As BidiCall::send: queued without waiting, nothing posted back.
  bool send(const pb::block::WriteRequest& request);
  bool send_data(grpc::Slice data);
  std::size_t queued_writes() const { return raw_.queued_writes(); }
  void writes_done() { raw_.writes_done(); }
  boost::asio::awaitable<StatusOr<std::optional<pb::block::WriteResponse>>> read();
  // As read(), bounded as BidiCall::read_until.
  boost::asio::awaitable<rt::Timed<StatusOr<std::optional<pb::block::WriteResponse>>>> read_until(
      rt::Clock::time_point deadline);
  boost::asio::awaitable<grpc::Status> finish() { return raw_.finish(); }
  void cancel() { raw_.cancel(); }
  bool head_arrived() const { return raw_.head_arrived(); }
  bool ended_here() const { return raw_.ended_here(); }

 private:
  BidiCall raw_;
};

WriteBlockCall write_block(const Channel& channel);

using OpenLocalBlockCall =
    TypedBidiCall<pb::block::OpenLocalBlockRequest, pb::block::OpenLocalBlockResponse>;
OpenLocalBlockCall open_local_block(const Channel& channel,
                                    std::optional<rt::Clock::duration> head_timeout = std::nullopt);

// ---------------------------------------------------------------------------
// SaslAuthenticationService (runs on a handle without channel-id)

using AuthenticateCall = TypedBidiCall<pb::sasl::SaslMessage, pb::sasl::SaslMessage>;
AuthenticateCall authenticate(const Channel& channel);

}  // namespace korvane::rpc
