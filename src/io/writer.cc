#include "io/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "log/log.h"
#include "metrics_registry.h"
#include "rt/deadline.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::io::writer";

// "3s", or "250ms" for a bound that is not whole seconds.
std::string bound_text(Duration bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// A stream waits on its worker at most the client's write bound, and never
// past the channel's request time-out, as every other worker call.
Duration stall_timeout_of(const WorkerClient& client) {
  return client.within_request_timeout(client.wait_bounds().write);
}

// `bytes` at kFlushFloorRate, in whole milliseconds (split so that no
// product overflows); saturating.
Duration backlog_time(std::int64_t bytes) {
  if (bytes <= 0) return Duration::zero();
  const auto n = static_cast<std::uint64_t>(bytes);
  const std::uint64_t ms =
      n / kFlushFloorRate * 1000 + n % kFlushFloorRate * 1000 / kFlushFloorRate;
  return duration_from_ms(ms);
}

SdkError deadline_error(std::string text) {
  return SdkError::from_status(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::move(text)));
}

// Reads the responses left on an ended call up to its status (returned) or
// its end (nullopt). Responses before the status answer nothing any more.
asio::awaitable<std::optional<SdkError>> final_status(WriteBlockHandle& handle) {
  for (;;) {
    Result<std::optional<pbb::WriteResponse>> item = co_await handle.next();
    if (!item) co_return std::move(item).error();
    if (!item->has_value()) co_return std::nullopt;
  }
}

}  // namespace

std::int64_t in_flight_limit(std::int64_t largest_chunk) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr auto kQueue = static_cast<std::int64_t>(kWriteRequestQueueCapacity);
  constexpr auto kWindow = static_cast<std::int64_t>(kFlushTransportWindow);
  const std::int64_t chunk = std::max<std::int64_t>(largest_chunk, 0);
  if (chunk > (kMost - kWindow) / kQueue) return kMost;
  return kQueue * chunk + kWindow;
}

FlushWait flush_wait(Duration write_bound, std::int64_t unacknowledged, std::int64_t largest_chunk,
                     Duration cap) {
  const std::int64_t counted =
      std::min(std::max<std::int64_t>(unacknowledged, 0), in_flight_limit(largest_chunk));
  const Duration wanted = rt::saturating_add(write_bound, backlog_time(counted));
  // The write bound is already within the cap; the allowance only fills
  // what the cap leaves.
  const Duration wait = std::min(wanted, std::max(cap, write_bound));
  return FlushWait{.wait = wait, .allowance = wait - write_bound, .counted = counted};
}

GrpcBlockWriter::GrpcBlockWriter(WriteBlockHandle handle, std::int64_t block_id,
                                 Duration stall_timeout, Duration request_timeout)
    : handle_(std::move(handle)),
      block_id_(block_id),
      stall_timeout_(stall_timeout),
      request_timeout_(request_timeout),
      in_progress_(metric::kBlocksWrittenInProgress) {}

asio::awaitable<Result<GrpcBlockWriter>> GrpcBlockWriter::open(
    WorkerClient client, std::int64_t block_id, std::int64_t space_to_reserve,
    std::optional<pbb::UfsCreateOptions> ufs_options, std::int32_t request_type,
    bool async_persist) {
  WriteBlockHandle handle = client.write_block(block_id, space_to_reserve, request_type,
                                               std::move(ufs_options), async_persist);
  KLOG_DEBUG(kTarget, "opened GrpcBlockWriter", log::display("block_id", block_id),
             log::display("space_to_reserve", space_to_reserve));
  co_return GrpcBlockWriter(std::move(handle), block_id, stall_timeout_of(client),
                            client.within_request_timeout(Duration::max()));
}

asio::awaitable<Result<GrpcBlockWriter>> GrpcBlockWriter::open_ufs(
    WorkerClient client, pbb::UfsCreateOptions ufs_options) {
  return open(client, kUfsStreamBlockId, kUfsStreamSpaceToReserve, std::move(ufs_options),
              kWriteRequestUfsFile, false);
}

asio::awaitable<Result<void>> GrpcBlockWriter::send(WriteBlockRequest request,
                                                    std::string_view channel) {
  // A call known to be over takes nothing more, even while its request side
  // is still closing.
  if (call_error_) co_return *call_error_;
  // The usual case costs no timer: the call has room and takes it at once.
  switch (handle_.try_send(request)) {
    case rt::PushResult::ok:
      co_return Result<void>();
    case rt::PushResult::closed:
      co_return co_await ended_call_error(channel);
    case rt::PushResult::full:
      break;
  }
  rt::Timed<bool> sent =
      co_await rt::with_timeout(handle_.send(std::move(request)), stall_timeout_);
  if (sent.timed_out()) {
    co_return deadline_error(
        fmt::format("the worker took no data within {}ms for block_id={} ({} bytes accepted)",
                    duration_to_ms(stall_timeout_), block_id_, bytes_written_));
  }
  if (!*sent) co_return co_await ended_call_error(channel);
  co_return Result<void>();
}

asio::awaitable<SdkError> GrpcBlockWriter::ended_call_error(std::string_view channel) {
  // The request side closes only once the call is over, and a call that
  // ended with a status keeps it for the writer. Reading on to that status
  // or to the end gives the call's own outcome, whether the send or the
  // worker's answer noticed the end first. Once read, it stays the answer to
  // every later send.
  rt::Timed<std::optional<SdkError>> status =
      co_await rt::with_timeout(final_status(handle_), stall_timeout_);
  if (!status.timed_out()) call_error_ = std::move(*status);
  if (call_error_) co_return *call_error_;
  co_return SdkError::block_io(
      fmt::format("{} channel closed for block_id={}", channel, block_id_));
}

asio::awaitable<Result<void>> GrpcBlockWriter::write_chunk(grpc::Slice data) {
  if (ended_) {
    co_return SdkError::block_io(
        fmt::format("write channel already closed for block_id={}", block_id_));
  }
  const auto n = static_cast<std::int64_t>(data.size());
  if (Result<void> sent = co_await send(std::move(data), "write"); !sent) {
    co_return sent;
  }
  bytes_written_ += n;
  largest_chunk_ = std::max(largest_chunk_, n);
  KLOG_TRACE(kTarget, "wrote chunk", log::display("block_id", block_id_),
             log::display("chunk_len", n), log::display("total_written", bytes_written_));
  co_return Result<void>();
}

asio::awaitable<Result<void>> GrpcBlockWriter::write_chunk(std::span<const std::byte> data) {
  return write_chunk(grpc::Slice(data.data(), data.size()));
}

SdkError GrpcBlockWriter::close_bound_error() const {
  return SdkError::block_io(fmt::format("WriteBlock did not finish within {} for block_id={}",
                                        bound_text(stall_timeout_), block_id_));
}

SdkError GrpcBlockWriter::no_acknowledgement_error(const FlushWait& bound) const {
  std::string text = fmt::format("no flush acknowledgement within {}ms for block_id={}",
                                 duration_to_ms(stall_timeout_), block_id_);
  if (const std::uint64_t extra = duration_to_ms(bound.allowance); extra > 0) {
    text += fmt::format(" (and {}ms more for the {} bytes it had not acknowledged)", extra,
                        bound.counted);
  }
  return deadline_error(std::move(text));
}

// The wait for the answer is bounded on the call itself (no timer, task or
// strand), by the stall bound and the allowance for what the worker has yet
// to store.
asio::awaitable<Result<std::int64_t>> GrpcBlockWriter::flush() {
  if (ended_) {
    co_return SdkError::block_io(
        fmt::format("flush channel already closed for block_id={}", block_id_));
  }
  if (Result<void> sent = co_await send(WriteBlockHandle::flush_request(), "flush"); !sent) {
    co_return std::move(sent).error();
  }
  const FlushWait bound =
      flush_wait(stall_timeout_, bytes_written_ - acknowledged_, largest_chunk_, request_timeout_);
  rt::Timed<Result<std::optional<pbb::WriteResponse>>> answered =
      co_await handle_.next_until(rt::deadline_after(bound.wait));
  if (answered.timed_out()) co_return no_acknowledgement_error(bound);
  Result<std::optional<pbb::WriteResponse>>& answer = *answered;
  if (!answer) {
    call_error_ = answer.error();
    co_return std::move(answer).error();
  }
  if (!answer->has_value()) {
    co_return SdkError::block_io(
        fmt::format("stream ended before flush ack for block_id={}", block_id_));
  }
  const std::int64_t offset = (*answer)->has_offset() ? (*answer)->offset() : bytes_written_;
  acknowledged_ = offset;
  KLOG_DEBUG(kTarget, "flush acknowledged", log::display("block_id", block_id_),
             log::display("ack_offset", offset));
  co_return offset;
}

asio::awaitable<Result<void>> GrpcBlockWriter::close() {
  if (closed_) co_return *closed_;
  // After cancel(), or after a close() its caller abandoned: the handle
  // words which.
  if (ended_) co_return co_await handle_.close();
  ended_ = true;
  // The stream ends here whatever happens next, an abandoned close included.
  const InProgressHold ending = std::move(in_progress_);
  // What the worker still had to store was a flush's to wait for (the file
  // writer flushes each stream before it closes it): the end of the stream
  // and the commit wait on the worker like any send, the write bound.
  rt::Timed<Result<void>> finished =
      co_await handle_.close_until(rt::deadline_after(stall_timeout_));
  Result<void> outcome =
      finished.timed_out() ? Result<void>(close_bound_error()) : std::move(*finished);
  if (outcome) {
    metrics_counter(metric::kBlocksWrittenTotal)->increment();
    KLOG_DEBUG(kTarget, "closed GrpcBlockWriter", log::display("block_id", block_id_),
               log::display("bytes_written", bytes_written_));
  }
  closed_ = outcome;
  co_return outcome;
}

void GrpcBlockWriter::cancel() {
  if (ended_) return;
  ended_ = true;
  handle_.cancel();
  in_progress_.release();
  KLOG_DEBUG(kTarget, "cancelled GrpcBlockWriter", log::display("block_id", block_id_));
}

}  // namespace korvane
