/*
 * Binds each typed call to its method constant and hands it to the shared call helpers, which do
 * the transport work. Unary stubs return an awaitable, while streaming stubs return a handle that
 * the caller drives. The two block calls wrap a raw bidirectional call: outgoing messages are
 * encoded before they reach it, and incoming results are decoded after it yields them. The
 * generated headers are included here because the stubs header only forward-declares the messages,
 * and these bodies need the complete types.
 */
#include "rpc/stubs.h"

#include <utility>

#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "korvane/metric.pb.h"
#include "korvane/sasl.pb.h"
#include "korvane/version.pb.h"

namespace korvane::rpc {

// The response type is given explicitly and has to agree with the method constant beside it, since
// it decides what the reply is decoded as. The other unary stubs follow the same pattern.
Unary<pb::file::GetStatusPResponse> get_status(const Channel& channel,
                                               const pb::file::GetStatusPRequest& request) {
  return unary<pb::file::GetStatusPResponse>(channel, methods::kGetStatus, request);
}

// Returns the stream handle itself, not an awaitable: the listing can arrive as several responses,
// so there is no single result to wait for.
TypedServerStream<pb::file::ListStatusPResponse> list_status(
    const Channel& channel, const pb::file::ListStatusPRequest& request) {
  return server_streaming<pb::file::ListStatusPResponse>(channel, methods::kListStatus, request);
}

Unary<pb::file::CreateDirectoryPResponse> create_directory(
    const Channel& channel, const pb::file::CreateDirectoryPRequest& request) {
  return unary<pb::file::CreateDirectoryPResponse>(channel, methods::kCreateDirectory, request);
}

Unary<pb::file::CreateFilePResponse> create_file(const Channel& channel,
                                                 const pb::file::CreateFilePRequest& request) {
  return unary<pb::file::CreateFilePResponse>(channel, methods::kCreateFile, request);
}

Unary<pb::file::CompleteFilePResponse> complete_file(
    const Channel& channel, const pb::file::CompleteFilePRequest& request) {
  return unary<pb::file::CompleteFilePResponse>(channel, methods::kCompleteFile, request);
}

Unary<pb::file::RemovePResponse> remove(const Channel& channel,
                                        const pb::file::RemovePRequest& request) {
  return unary<pb::file::RemovePResponse>(channel, methods::kRemove, request);
}

Unary<pb::file::RemoveBlocksPResponse> remove_blocks(
    const Channel& channel, const pb::file::RemoveBlocksPRequest& request) {
  return unary<pb::file::RemoveBlocksPResponse>(channel, methods::kRemoveBlocks, request);
}

Unary<pb::file::RenamePResponse> rename(const Channel& channel,
                                        const pb::file::RenamePRequest& request) {
  return unary<pb::file::RenamePResponse>(channel, methods::kRename, request);
}

Unary<pb::file::ScheduleAsyncPersistencePResponse> schedule_async_persistence(
    const Channel& channel, const pb::file::ScheduleAsyncPersistencePRequest& request) {
  return unary<pb::file::ScheduleAsyncPersistencePResponse>(
      channel, methods::kScheduleAsyncPersistence, request);
}

Unary<pb::block::GetWorkerInfoListPResponse> get_worker_info_list(
    const Channel& channel, const pb::block::GetWorkerInfoListPRequest& request) {
  return unary<pb::block::GetWorkerInfoListPResponse>(channel, methods::kGetWorkerInfoList,
                                                      request);
}

Unary<pb::metric::MetricsHeartbeatPResponse> metrics_heartbeat(
    const Channel& channel, const pb::metric::MetricsHeartbeatPRequest& request) {
  return unary<pb::metric::MetricsHeartbeatPResponse>(channel, methods::kMetricsHeartbeat, request);
}

Unary<pb::version::GetServiceVersionPResponse> get_service_version(
    const Channel& channel, const pb::version::GetServiceVersionPRequest& request) {
  return unary<pb::version::GetServiceVersionPResponse>(channel, methods::kGetServiceVersion,
                                                        request);
}

// Not a coroutine itself: the request is encoded during this call, before the caller awaits the
// result.
boost::asio::awaitable<bool> ReadBlockCall::write(const pb::block::ReadRequest& request) {
  return detail::write_checked(raw_, detail::encode_checked(request));
}

bool ReadBlockCall::send(const pb::block::ReadRequest& request) {
  return detail::send_checked(raw_, detail::encode_checked(request));
}

bool ReadBlockCall::send_last(const pb::block::ReadRequest& request) {
  // Same path as send, with the flag marking this request as the final one.
  return detail::send_checked(raw_, detail::encode_checked(request), /*last=*/true);
}

// A coroutine that uses raw_ again after it resumes, so this object must stay alive and in place
// until the awaitable completes.
boost::asio::awaitable<StatusOr<std::optional<ReadChunk>>> ReadBlockCall::read() {
  ReadResult raw = co_await raw_.read();
  co_return detail::read_decoded<ReadChunk>(raw_, std::move(raw), decode_read_response);
}

boost::asio::awaitable<rt::Timed<StatusOr<std::optional<ReadChunk>>>> ReadBlockCall::read_until(
    rt::Clock::time_point deadline) {
  rt::Timed<ReadResult> raw = co_await raw_.read_until(deadline);
  // The time-out must be tested before the result is dereferenced, because a timed-out read holds
  // no ReadResult. It is rebuilt here since the caller's Timed wraps a different type.
  if (raw.timed_out()) co_return rt::Timed<StatusOr<std::optional<ReadChunk>>>::timed_out_result();
  co_return detail::read_decoded<ReadChunk>(raw_, std::move(*raw), decode_read_response);
}

// Passing nullopt leaves the response head without a tighter bound of its own.
ReadBlockCall read_block(const Channel& channel, std::optional<rt::Clock::duration> head_timeout) {
  return ReadBlockCall(BidiCall::open(channel, methods::kReadBlock, head_timeout));
}

boost::asio::awaitable<bool> WriteBlockCall::write(const pb::block::WriteRequest& request) {
  return detail::write_checked(raw_, detail::encode_checked(request));
}

// Bypasses the protobuf encoder used by write: the slice is moved into the chunk framing and goes
// out on the same raw call as the commands.
boost::asio::awaitable<bool> WriteBlockCall::write_data(grpc::Slice data) {
  return raw_.write(encode_write_chunk(std::move(data)));
}

// The framing is done during this call, not when the awaitable is first awaited.
boost::asio::awaitable<bool> WriteBlockCall::write_data(std::span<const std::byte> data) {
  return raw_.write(encode_write_chunk(data));
}

bool WriteBlockCall::send(const pb::block::WriteRequest& request) {
  return detail::send_checked(raw_, detail::encode_checked(request));
}

bool WriteBlockCall::send_data(grpc::Slice data) {
  return raw_.send(encode_write_chunk(std::move(data)));
}

// Responses here are plain generated messages, so the typed reader serves and no custom decoder is
// passed, unlike in ReadBlockCall.
boost::asio::awaitable<StatusOr<std::optional<pb::block::WriteResponse>>> WriteBlockCall::read() {
  ReadResult raw = co_await raw_.read();
  co_return detail::read_typed<pb::block::WriteResponse>(raw_, std::move(raw));
}

boost::asio::awaitable<rt::Timed<StatusOr<std::optional<pb::block::WriteResponse>>>>
WriteBlockCall::read_until(rt::Clock::time_point deadline) {
  rt::Timed<ReadResult> raw = co_await raw_.read_until(deadline);
  // As in ReadBlockCall, a time-out returns early, before anything is decoded.
  if (raw.timed_out()) {
    co_return rt::Timed<StatusOr<std::optional<pb::block::WriteResponse>>>::timed_out_result();
  }
  co_return detail::read_typed<pb::block::WriteResponse>(raw_, std::move(*raw));
}

// Takes no head time-out, so BidiCall::open applies its default.
WriteBlockCall write_block(const Channel& channel) {
  return WriteBlockCall(BidiCall::open(channel, methods::kWriteBlock));
}

// Both directions carry plain messages, so the generic typed call is enough and no wrapper class
// is needed.
OpenLocalBlockCall open_local_block(const Channel& channel,
                                    std::optional<rt::Clock::duration> head_timeout) {
  return OpenLocalBlockCall::open(channel, methods::kOpenLocalBlock, head_timeout);
}

AuthenticateCall authenticate(const Channel& channel) {
  return AuthenticateCall::open(channel, methods::kAuthenticate);
}

}  // namespace korvane::rpc
