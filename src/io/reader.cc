#include "io/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "io/in_progress.h"
#include "io/slices.h"
#include "log/log.h"
#include "metrics_registry.h"
#include "rt/bounded_queue.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace pbb = pb::block;

constexpr std::string_view kTarget = "korvane_sdk::io::reader";

// What the drain task hands a buffered reader.
struct DrainEnd {};
using DrainItem = std::variant<rpc::ReadChunk, DrainEnd, SdkError>;
using DrainQueue = rt::BoundedQueue<DrainItem>;

// Moves the stream's responses into the queue until the stream ends, fails
// or the reader goes away. Empty frames are forwarded like any message.
asio::awaitable<void> drain_stream(ReadBlockResponses responses, DrainQueue::Sender out) {
  for (;;) {
    rpc::StatusOr<std::optional<rpc::ReadChunk>> item = co_await responses.next();
    if (!item) {
      co_await out.push(SdkError::from_status(item.error()));
      co_return;
    }
    if (!item->has_value()) {
      co_await out.push(DrainEnd{});
      co_return;
    }
    if (!co_await out.push(std::move(**item))) co_return;
  }
}

// How long a finished stream may take to end cleanly after its reader went.
constexpr auto kLingerGrace = std::chrono::seconds(1);

// Reads what is left of a finished buffered reader's queue until its drain
// task has seen the call end.
asio::awaitable<void> drain_rest(DrainQueue::Receiver buffered) {
  for (;;) {
    std::optional<DrainItem> item = co_await buffered.pop();
    if (!item) co_return;
  }
}

// Owns a finished buffered reader's queue until its drain task has seen the
// call end, at most kLingerGrace; then drops both (cancelling a call that
// still runs). A direct reader's call lingers by itself.
asio::awaitable<void> linger(DrainQueue::Receiver buffered, rt::Task<void> drain) {
  co_await rt::with_timeout(drain_rest(std::move(buffered)), kLingerGrace);
  drain.abort();
}

// The caller's stall bound, else the client's read bound; never longer than
// the channel's request time-out. A bound of 0 is no bound of the caller's:
// its key takes 0 like the other millisecond keys, and a zero wait would
// fail every read.
std::chrono::nanoseconds stall_timeout_of(const WorkerClient& client,
                                          std::optional<Duration> stall_bound) {
  const bool given = stall_bound && *stall_bound > Duration::zero();
  return client.within_request_timeout(given ? *stall_bound : client.wait_bounds().read);
}

Result<void> check_open(std::int64_t offset, std::int64_t length, std::int64_t chunk_size) {
  if (chunk_size <= 0) return SdkError::invalid_argument("chunk size must be positive");
  if (offset < 0 || length < 0) {
    return SdkError::invalid_argument(
        fmt::format("invalid read range: offset {}, length {}", offset, length));
  }
  return {};
}

SdkError destination_too_small(std::size_t have, std::int64_t need) {
  return SdkError::invalid_argument(fmt::format(
      "destination of {} bytes cannot hold the {} bytes left in the range", have, need));
}

// One message as a reader sees it: a chunk (maybe empty), the end of the
// stream, or an error.
struct Message {
  enum class Kind { chunk, end, error } kind;
  rpc::ReadChunk chunk;
  std::optional<SdkError> error;
};

}  // namespace

BufferedReadSettings BufferedReadSettings::from_config(const KorvaneConfig& config) {
  BufferedReadSettings s;
  s.buffer_messages = std::max<std::size_t>(config.read_buffer_messages, 1);
  s.ack_bytes_threshold = std::max<std::int64_t>(config.read_ack_bytes, 0);
  s.prefetch_window = config.read_prefetch_window;
  s.ack_chunks_threshold = std::max<std::uint32_t>(config.read_ack_chunks, 1);
  s.stall_bound = config.read_stall_timeout;
  return s;
}

struct GrpcBlockReader::State {
  State(ReadRequestSender requests, std::int64_t block_id, std::int64_t offset, std::int64_t length,
        AckSchedule acks)
      : requests(std::move(requests)),
        block_id(block_id),
        offset(offset),
        length(length),
        acks(acks),
        in_progress(metric::kBlocksReadInProgress),
        bytes_read_local(metrics_counter(metric::kBytesReadLocal)) {}

  // Dropping a reader whose whole range has arrived ends the request side
  // and lets the call end by itself, briefly, off the caller's path: the
  // worker then gets the last acknowledgement rather than a cancellation.
  // Any other reader stops its drain task and cancels the call before
  // anything else lets go of it, so the worker never takes the end of the
  // requests for a clean end.
  ~State() {
    if (received >= length) {
      requests = ReadRequestSender();
      if (direct) {
        direct->linger(kLingerGrace);
      } else if (buffered) {
        rt::spawn(linger(std::move(*buffered), std::move(drain))).detach();
      }
      return;
    }
    drain.abort();
    requests.abandon();
    direct.reset();
    buffered.reset();
  }

  asio::awaitable<Message> next_buffered();
  // The next message, or the stall error once `deadline` has passed.
  asio::awaitable<Message> next_message_bounded(rt::Clock::time_point deadline);
  Message stalled() const;
  void ack_if_needed(std::int64_t n);
  // The data ended (normally or early) or failed: the stream no longer
  // counts as in progress.
  void finish(bool usable_after) {
    in_progress.release();
    if (!usable_after) usable = false;
  }

  // Exactly one source: the stream itself, or the drain task's queue.
  std::optional<ReadBlockResponses> direct;
  std::optional<DrainQueue::Receiver> buffered;
  rt::Task<void> drain;
  ReadRequestSender requests;

  std::int64_t block_id;
  std::int64_t offset;
  std::int64_t length;
  std::int64_t received = 0;
  AckSchedule acks;
  // How long one wait for the next message may last (stall_timeout_of).
  std::chrono::nanoseconds stall_timeout{};
  bool usable = true;
  InProgressHold in_progress;
  MetricCellRef bytes_read_local;
};

namespace {
Message direct_message(rpc::StatusOr<std::optional<rpc::ReadChunk>> item, std::int64_t block_id,
                       std::int64_t received) {
  if (!item) return Message{Message::Kind::error, {}, SdkError::from_status(item.error())};
  if (!item->has_value()) {
    KLOG_DEBUG(kTarget, "stream ended before all expected data received",
               log::display("block_id", block_id), log::display("bytes_received", received));
    return Message{Message::Kind::end, {}, std::nullopt};
  }
  return Message{Message::Kind::chunk, std::move(**item), std::nullopt};
}
}  // namespace

asio::awaitable<Message> GrpcBlockReader::State::next_buffered() {
  std::optional<DrainItem> item = co_await buffered->pop();
  if (!item) {
    co_return Message{Message::Kind::error,
                      {},
                      SdkError::internal(fmt::format(
                          "read stream drain task ended unexpectedly on block {} ({} of {} bytes "
                          "received)",
                          block_id, received, length))};
  }
  if (auto* chunk = std::get_if<rpc::ReadChunk>(&*item)) {
    co_return Message{Message::Kind::chunk, std::move(*chunk), std::nullopt};
  }
  if (std::holds_alternative<DrainEnd>(*item)) {
    KLOG_DEBUG(kTarget, "buffered stream reached clean EOF", log::display("block_id", block_id),
               log::display("bytes_received", received));
    co_return Message{Message::Kind::end, {}, std::nullopt};
  }
  co_return Message{Message::Kind::error, {}, std::get<SdkError>(std::move(*item))};
}

// The stream itself bounds a direct reader's wait (no timer, task or strand
// per message); a buffered reader's wait is on its drain task's queue.
asio::awaitable<Message> GrpcBlockReader::State::next_message_bounded(
    rt::Clock::time_point deadline) {
  if (direct) {
    rt::Timed<rpc::StatusOr<std::optional<rpc::ReadChunk>>> item =
        co_await direct->next_until(deadline);
    if (item.timed_out()) co_return stalled();
    co_return direct_message(std::move(*item), block_id, received);
  }
  rt::Timed<Message> got = co_await rt::with_timeout(next_buffered(), rt::time_left(deadline));
  if (!got.timed_out()) co_return std::move(*got);
  co_return stalled();
}

Message GrpcBlockReader::State::stalled() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall_timeout).count();
  return Message{
      Message::Kind::error,
      {},
      SdkError::from_status(grpc::Status(
          grpc::StatusCode::DEADLINE_EXCEEDED,
          fmt::format("no data from the worker within {}ms for block_id={} ({} of {} bytes "
                      "received)",
                      ms, block_id, received, length)))};
}

void GrpcBlockReader::State::ack_if_needed(std::int64_t n) {
  const bool complete = received >= length;
  if (!acks.on_chunk(n, complete)) return;
  pbb::ReadRequest ack;
  ack.set_offset_received(offset + received);
  // Nothing follows the acknowledgement of the whole range: it carries the
  // end of the requests.
  switch (complete ? requests.try_push_last(std::move(ack)) : requests.try_push(std::move(ack))) {
    case rt::PushResult::ok:
      acks.acknowledged();
      return;
    case rt::PushResult::full:
      // 32 requests still wait for the network: the next chunk acknowledges
      // the larger offset.
      return;
    case rt::PushResult::closed:
      KLOG_WARN(kTarget, "ACK channel closed (read may be complete)",
                log::display("block_id", block_id));
      return;
  }
}

GrpcBlockReader::GrpcBlockReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GrpcBlockReader::GrpcBlockReader(GrpcBlockReader&&) noexcept = default;
GrpcBlockReader& GrpcBlockReader::operator=(GrpcBlockReader&&) noexcept = default;
GrpcBlockReader::~GrpcBlockReader() = default;

// Direct and positioned readers take the stream themselves and acknowledge
// every chunk.
GrpcBlockReader GrpcBlockReader::direct_reader(ReadBlockStream stream, const WorkerClient& client,
                                               std::int64_t block_id, std::int64_t offset,
                                               std::int64_t length,
                                               std::optional<Duration> stall_bound) {
  auto state = std::make_unique<State>(std::move(stream.requests), block_id, offset, length,
                                       AckSchedule(0, 1));
  state->stall_timeout = stall_timeout_of(client, stall_bound);
  state->direct.emplace(std::move(stream.responses));
  return GrpcBlockReader(std::move(state));
}

asio::awaitable<Result<GrpcBlockReader>> GrpcBlockReader::open(
    WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
    std::int64_t chunk_size, std::optional<pbb::UfsBlockReadOptions> ufs_options,
    std::optional<Duration> stall_bound) {
  if (Result<void> ok = check_open(offset, length, chunk_size); !ok) co_return ok.error();
  Result<ReadBlockStream> stream = co_await client.read_block(block_id, offset, length, chunk_size,
                                                              std::nullopt, std::move(ufs_options));
  if (!stream) co_return std::move(stream).error();
  KLOG_DEBUG(kTarget, "opened GrpcBlockReader", log::display("block_id", block_id),
             log::display("offset", offset), log::display("length", length));
  co_return direct_reader(std::move(*stream), client, block_id, offset, length, stall_bound);
}

asio::awaitable<Result<GrpcBlockReader>> GrpcBlockReader::open_buffered(
    WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
    std::int64_t chunk_size, std::optional<pbb::UfsBlockReadOptions> ufs_options,
    BufferedReadSettings settings) {
  if (Result<void> ok = check_open(offset, length, chunk_size); !ok) co_return ok.error();
  const std::size_t buffer_messages = std::max<std::size_t>(settings.buffer_messages, 1);
  Result<ReadBlockStream> stream = co_await client.read_block(
      block_id, offset, length, chunk_size, static_cast<std::int32_t>(settings.prefetch_window),
      std::move(ufs_options));
  if (!stream) co_return std::move(stream).error();
  auto state = std::make_unique<State>(
      std::move(stream->requests), block_id, offset, length,
      AckSchedule(settings.ack_bytes_threshold, settings.ack_chunks_threshold));
  state->stall_timeout = stall_timeout_of(client, settings.stall_bound);
  auto [tx, rx] = DrainQueue::create(buffer_messages);
  state->buffered.emplace(std::move(rx));
  state->drain = rt::spawn(drain_stream(std::move(stream->responses), std::move(tx)));
  KLOG_DEBUG(kTarget, "opened GrpcBlockReader (sequential, buffered)",
             log::display("block_id", block_id), log::display("offset", offset),
             log::display("length", length),
             log::display("prefetch_window", settings.prefetch_window),
             log::display("buffer_messages", buffer_messages));
  co_return GrpcBlockReader(std::move(state));
}

asio::awaitable<Result<GrpcBlockReader>> GrpcBlockReader::open_positioned(
    WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
    std::int64_t chunk_size, std::optional<pbb::UfsBlockReadOptions> ufs_options,
    std::optional<Duration> stall_bound) {
  if (Result<void> ok = check_open(offset, length, chunk_size); !ok) co_return ok.error();
  Result<ReadBlockStream> stream =
      co_await client.read_block(block_id, offset, length, chunk_size, std::nullopt,
                                 std::move(ufs_options), /*position_short=*/true);
  if (!stream) {
    // The client says which request it could not queue; here it is the
    // positioned one.
    if (stream.error().is(SdkError::Kind::BlockIo) &&
        stream.error().message() == "failed to send initial ReadRequest") {
      co_return SdkError::block_io("failed to send initial positioned ReadRequest");
    }
    co_return std::move(stream).error();
  }
  KLOG_DEBUG(kTarget, "positioned_read: opened position_short stream",
             log::display("block_id", block_id), log::display("offset", offset),
             log::display("length", length));
  co_return direct_reader(std::move(*stream), client, block_id, offset, length, stall_bound);
}

asio::awaitable<Result<rpc::SliceBytes>> GrpcBlockReader::positioned_read(
    WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
    std::int64_t chunk_size, std::optional<pbb::UfsBlockReadOptions> ufs_options,
    std::optional<Duration> stall_bound) {
  Result<GrpcBlockReader> reader = co_await open_positioned(
      std::move(client), block_id, offset, length, chunk_size, std::move(ufs_options), stall_bound);
  if (!reader) co_return std::move(reader).error();
  co_return co_await reader->read_all();
}

asio::awaitable<Result<std::size_t>> GrpcBlockReader::positioned_read_into(
    WorkerClient client, std::int64_t block_id, std::int64_t offset, std::int64_t length,
    std::int64_t chunk_size, std::span<std::byte> dst,
    std::optional<pbb::UfsBlockReadOptions> ufs_options, std::optional<Duration> stall_bound) {
  if (length >= 0 && dst.size() < static_cast<std::uint64_t>(length)) {
    co_return destination_too_small(dst.size(), length);
  }
  Result<GrpcBlockReader> reader = co_await open_positioned(
      std::move(client), block_id, offset, length, chunk_size, std::move(ufs_options), stall_bound);
  if (!reader) co_return std::move(reader).error();
  co_return co_await reader->read_into(dst);
}

asio::awaitable<Result<std::optional<rpc::SliceBytes>>> GrpcBlockReader::read_chunk() {
  State& s = *state_;
  if (s.received >= s.length) {
    s.finish(true);
    co_return std::nullopt;
  }
  // Empty frames carry no data: the stall bound runs from the start of the
  // wait for a chunk, so that a worker sending only those cannot hold the
  // read forever.
  const rt::Clock::time_point deadline = rt::deadline_after(s.stall_timeout);
  for (;;) {
    Message message = co_await s.next_message_bounded(deadline);
    if (message.kind == Message::Kind::error) {
      s.finish(false);
      co_return std::move(*message.error);
    }
    if (message.kind == Message::Kind::end) {
      s.finish(false);
      co_return std::nullopt;
    }
    rpc::SliceBytes data = std::move(message.chunk.data);
    if (data.empty()) {
      KLOG_TRACE(kTarget, "received empty data frame, awaiting next chunk",
                 log::display("block_id", s.block_id), log::display("bytes_received", s.received),
                 log::display("expected", s.length));
      continue;
    }
    const auto n = static_cast<std::int64_t>(data.size());
    s.received += n;
    KLOG_TRACE(kTarget, "received chunk", log::display("block_id", s.block_id),
               log::display("chunk_len", n), log::display("total_received", s.received));
    s.bytes_read_local->add(n);
    s.ack_if_needed(n);
    co_return std::optional<rpc::SliceBytes>(std::move(data));
  }
}

rpc::SliceBytes GrpcBlockReader::requested_part(rpc::SliceBytes chunk) const {
  const State& s = *state_;
  const std::int64_t before = s.received - static_cast<std::int64_t>(chunk.size());
  const std::int64_t room = std::max<std::int64_t>(s.length - std::max<std::int64_t>(before, 0), 0);
  if (static_cast<std::int64_t>(chunk.size()) <= room) return chunk;
  KLOG_WARN(kTarget, "worker sent more bytes than requested; extra bytes ignored",
            log::display("block_id", s.block_id), log::display("length", s.length),
            log::display("received", s.received));
  return sub_bytes(chunk, 0, static_cast<std::size_t>(room));
}

asio::awaitable<Result<void>> GrpcBlockReader::read_to_end(
    const std::function<void(rpc::SliceBytes)>& sink) {
  for (;;) {
    Result<std::optional<rpc::SliceBytes>> chunk = co_await read_chunk();
    if (!chunk) co_return std::move(chunk).error();
    if (!chunk->has_value()) break;
    sink(requested_part(std::move(**chunk)));
  }
  const State& s = *state_;
  metrics_counter(metric::kBlocksReadTotal)->increment();
  if (s.received < s.length) {
    co_return SdkError::internal(fmt::format(
        "short positioned read on block {}: received {} of {} bytes (server half-closed early)",
        s.block_id, s.received, s.length));
  }
  co_return Result<void>();
}

asio::awaitable<Result<rpc::SliceBytes>> GrpcBlockReader::read_all() {
  std::vector<rpc::SliceBytes> parts;
  Result<void> done =
      co_await read_to_end([&parts](rpc::SliceBytes part) { parts.push_back(std::move(part)); });
  if (!done) co_return std::move(done).error();
  co_return join_bytes(std::move(parts));
}

asio::awaitable<Result<std::size_t>> GrpcBlockReader::read_into(std::span<std::byte> dst) {
  const std::int64_t left = std::max<std::int64_t>(state_->length - state_->received, 0);
  if (dst.size() < static_cast<std::uint64_t>(left))
    co_return destination_too_small(dst.size(), left);
  std::size_t filled = 0;
  Result<void> done = co_await read_to_end([&](rpc::SliceBytes part) {
    part.copy_to(dst.data() + filled);  // within dst: parts never pass the range
    filled += part.size();
  });
  if (!done) co_return std::move(done).error();
  co_return filled;
}

asio::awaitable<Result<SkipOutcome>> GrpcBlockReader::skip(std::uint64_t n) {
  SkipOutcome out;
  while (out.skipped < n) {
    Result<std::optional<rpc::SliceBytes>> chunk = co_await read_chunk();
    if (!chunk) co_return std::move(chunk).error();
    if (!chunk->has_value()) break;
    rpc::SliceBytes part = requested_part(std::move(**chunk));
    const std::uint64_t want = n - out.skipped;
    if (part.size() <= want) {
      out.skipped += part.size();
      continue;
    }
    out.skipped = n;
    out.surplus = sub_bytes(part, static_cast<std::size_t>(want), part.size() - want);
  }
  co_return out;
}

std::int64_t GrpcBlockReader::block_id() const { return state_->block_id; }
std::int64_t GrpcBlockReader::offset() const { return state_->offset; }
std::int64_t GrpcBlockReader::length() const { return state_->length; }
std::int64_t GrpcBlockReader::received() const { return state_->received; }
bool GrpcBlockReader::usable() const { return state_->usable; }

}  // namespace korvane
