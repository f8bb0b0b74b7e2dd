// The block worker service: block reads with offset acknowledgements, block
// and UFS writes committed on half-close, and local block opens that hold a
// lock while their request stream is open.
#include <algorithm>
#include <limits>

#include "fake_cluster/handlers.h"

namespace korvane::fake {
namespace {

constexpr int64_t kDefaultChunk = 1 << 20;
// Chunks a worker sends ahead of the reader's acknowledgements when the
// request names no prefetch window.
constexpr int64_t kDefaultWindowChunks = 4;

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// ReadResponse{chunk: Chunk{data}}, encoded with a single copy of the data.
std::string encode_chunk(const char* data, size_t len) {
  size_t inner = 1 + varint_size(len) + len;
  std::string out;
  out.reserve(1 + varint_size(inner) + inner);
  out += '\x0a';
  put_varint(out, inner);
  out += '\x0a';
  put_varint(out, len);
  out.append(data, len);
  return out;
}

// The three shapes of a frame without data: no chunk, a chunk without data,
// a chunk with empty data.
std::string empty_frame(int64_t k) {
  static const std::string shapes[] = {std::string(), std::string("\x0a\x00", 2),
                                       std::string("\x0a\x02\x0a\x00", 4)};
  return shapes[k % 3];
}

// Acknowledgements: the highest offset_received seen so far.
class AckTracker {
 public:
  AckTracker(ServerCall& call, int64_t start) : call_(call), acked_(start) {}
  // Waits for the next request; false once the client half-closed.
  bool next() {
    if (closed_) return false;
    auto msg = call_.read();
    if (!msg) {
      closed_ = true;
      return false;
    }
    pb::ReadRequest req;
    if (req.ParsePartialFromString(*msg) && req.has_offset_received()) {
      acked_ = std::max(acked_, req.offset_received());
    }
    return true;
  }
  int64_t acked() const { return acked_; }
  bool closed() const { return closed_; }

 private:
  ServerCall& call_;
  int64_t acked_;
  bool closed_ = false;
};

}  // namespace

void handle_read_block(CallContext& ctx) {
  ServerCall& call = ctx.call;
  pb::ReadRequest req;
  if (!read_request(call, req)) return;
  if (req.offset() < 0 || req.length() < 0) {
    call.finish(grpc::StatusCode::INVALID_ARGUMENT, "invalid read range: offset " +
                                                        std::to_string(req.offset()) + ", length " +
                                                        std::to_string(req.length()));
    return;
  }
  BlockData block;
  if (OpResult r = ctx.core.state.resolve_read(req, &block); !r.ok()) {
    call.finish(r.code, r.message);
    return;
  }
  if (req.offset() > block.size) {
    call.finish(grpc::StatusCode::OUT_OF_RANGE,
                "offset " + std::to_string(req.offset()) + " is beyond the length " +
                    std::to_string(block.size) + " of block " + std::to_string(req.block_id()));
    return;
  }
  const int64_t total = std::min(req.length(), block.size - req.offset());
  const int64_t chunk = req.chunk_size() > 0 ? req.chunk_size() : kDefaultChunk;
  const bool one_shot = req.position_short();
  // Any chunk size of the range may come: a window past it is no window.
  int64_t window;
  if (__builtin_mul_overflow(
          chunk, req.prefetch_window() > 0 ? req.prefetch_window() : kDefaultWindowChunks,
          &window)) {
    window = std::numeric_limits<int64_t>::max();
  }
  int64_t limit = total;
  if (ctx.fault_action() == Fault::Action::kEndAfterBytes)
    limit = std::min(total, ctx.fault->bytes);
  const bool empty_frames = ctx.fault_action() == Fault::Action::kEmptyFrames;
  const int64_t extra = ctx.fault_action() == Fault::Action::kExtraBytes ? ctx.fault->bytes : 0;

  AckTracker acks(call, req.offset());
  const char* base = block.bytes->data() + block.begin + req.offset();
  int64_t sent = 0, frames = 0;
  while (sent < limit) {
    // A positioned read skips read-ahead: it sends all at once. Otherwise the
    // worker stays at most one window ahead of what the reader acknowledged.
    while (!one_shot && !acks.closed() && req.offset() + sent - acks.acked() >= window) acks.next();
    if (empty_frames) call.write(empty_frame(frames++));
    int64_t n = std::min(chunk, limit - sent);
    if (extra > 0 && sent + n == limit) {
      // The last chunk runs past the range: the block's next bytes, then filler.
      std::string oversize(base + sent, static_cast<size_t>(n));
      const int64_t tail = std::min(extra, block.size - req.offset() - limit);
      oversize.append(base + limit, static_cast<size_t>(tail));
      oversize.append(static_cast<size_t>(extra - tail), 'X');
      call.write(encode_chunk(oversize.data(), oversize.size()));
    } else {
      call.write(encode_chunk(base + sent, static_cast<size_t>(n)));
    }
    sent += n;
  }
  if (empty_frames) call.write(empty_frame(frames++));
  if (sent < total || one_shot) return;
  // A streaming read ends once the reader acknowledged everything (or let
  // its request stream go), so that its last acknowledgement still lands.
  while (acks.acked() < req.offset() + total && acks.next()) {
  }
}

void handle_write_block(CallContext& ctx) {
  ServerCall& call = ctx.call;
  pb::WriteRequest first;
  if (!read_request(call, first)) return;
  if (!first.has_command()) {
    call.finish(grpc::StatusCode::INVALID_ARGUMENT, "the first WriteRequest must be a command");
    return;
  }
  const pb::WriteCommand cmd = first.command();
  const bool ufs = cmd.request_type() == pb::UfsFile;
  if (ufs && cmd.ufs_create_options().ufs_path().empty()) {
    call.finish(grpc::StatusCode::INVALID_ARGUMENT,
                "a UFS write needs ufs_create_options.ufs_path");
    return;
  }
  if (!ufs && cmd.block_id() < 0) {
    call.finish(grpc::StatusCode::INVALID_ARGUMENT,
                "invalid block id " + std::to_string(cmd.block_id()));
    return;
  }
  // The response head goes out at once: a client may wait for it before it
  // counts the stream as open, and no response message comes before a flush.
  call.send_head();
  const int64_t short_by = ctx.fault_action() == Fault::Action::kShortAck ? ctx.fault->bytes : 0;
  const std::chrono::milliseconds ack_delay(
      ctx.fault_action() == Fault::Action::kSlowAck ? ctx.fault->delay_ms : 0);
  std::string data;
  while (auto bytes = call.read()) {
    pb::WriteRequest req;
    if (!req.ParsePartialFromString(*bytes)) {
      call.finish(grpc::StatusCode::INVALID_ARGUMENT, "malformed WriteRequest");
      return;
    }
    if (req.has_chunk()) {
      data += req.chunk().data();
    } else if (req.has_command() && req.command().flush()) {
      if (ack_delay.count() > 0) call.sleep_for(ack_delay);
      pb::WriteResponse ack;
      ack.set_offset(cmd.offset() +
                     std::max<int64_t>(static_cast<int64_t>(data.size()) - short_by, 0));
      write_message(call, ack);
    }
  }
  // Half-closed: commit. A cancelled stream never commits, and a commit that
  // turns out to have raced a cancellation is undone when the call ends.
  if (call.cancelled()) return;
  ClusterState& state = ctx.core.state;
  if (ufs) {
    std::string path = cmd.ufs_create_options().ufs_path();
    auto stored = state.write_ufs(path, std::move(data));
    call.on_cancelled([&state, path, stored] { state.unwrite_ufs(path, stored); });
  } else {
    int64_t id = cmd.block_id();
    auto stored = state.commit_block(id, std::move(data), ctx.server.index);
    call.on_cancelled([&state, id, stored] { state.uncommit_block(id, stored); });
  }
}

void handle_open_local_block(CallContext& ctx) {
  ServerCall& call = ctx.call;
  pb::OpenLocalBlockRequest req;
  if (!read_request(call, req)) return;
  std::string path;
  int64_t size = 0;
  if (OpResult r = ctx.core.state.open_local_block(req.block_id(), ctx.server.index, &path, &size);
      !r.ok()) {
    call.finish(r.code, r.message);
    return;
  }
  // The block stays locked until the request stream ends, however it ends.
  struct Unlock {
    ClusterState& state;
    int64_t id;
    ~Unlock() { state.release_local_block(id); }
  } unlock{ctx.core.state, req.block_id()};
  pb::OpenLocalBlockResponse resp;
  resp.set_path(path);
  resp.set_block_size(size);
  write_message(call, resp);
  while (call.read()) {
  }
}

}  // namespace korvane::fake
