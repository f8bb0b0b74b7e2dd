/*
 * Reads a byte range of one block of a file and hands it to Python as a bytes object. The entry
 * point turns the Python arguments into plain values and checks them, then creates an operation
 * that fetches the file's status, picks the block by index, works out how many bytes to ask for
 * and reads them through the worker pool. A step that fails ends the operation with a pending
 * error. The bytes object is made only at delivery, under the interpreter lock.
 */
#include "positioned_read.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "block/layout.h"
#include "block/snapshot.h"
#include "client/worker.h"
#include "client/worker_pool.h"
#include "convert.h"
#include "errors.h"
#include "fs/base_filesystem.h"
#include "io/block_access.h"
#include "io/reader.h"
#include "result_bytes.h"

namespace korvane::py {
namespace {

// Stands for "to the end of the block's data". read_length treats any other negative length the
// same way.
constexpr std::int64_t kDefaultLength = -1;
constexpr std::int64_t kDefaultChunkSize = 1 << 20;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Clamps instead of overflowing. Subtracting a negative number can only overflow upwards and
// subtracting a positive one only downwards, so the sign of b picks the limit: kMax - (-1) gives
// kMax, kMin - 1 gives kMin.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? kMax : kMin;
}

// An overflowing product has two non-zero factors, so equal signs mean it was too large and
// different signs too small: kMax * 2 gives kMax, kMax * -2 gives kMin.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) == (b < 0) ? kMax : kMin;
}

// The index is clamped before the cast, since a value above kMax would turn negative. Index 3 with
// blocks of 67108864 bytes gives 201326592.
std::int64_t index_offset(std::uint64_t index, std::int64_t block_size) {
  const std::int64_t i =
      index > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(index);
  return saturating_mul(i, block_size);
}

// One positioned read; the bytes land in `out` (as received, not copied).
boost::asio::awaitable<Result<std::size_t>> read_slices(WorkerClient client, std::int64_t block_id,
                                                        std::int64_t offset, std::int64_t length,
                                                        std::int64_t chunk_size,
                                                        Duration stall_bound,
                                                        rpc::SliceBytes& out) {
  // `out` is assigned only after a successful read. It is a reference to the caller's variable,
  // which must outlive this coroutine, while the client is held by value in the coroutine's own
  // frame.
  Result<rpc::SliceBytes> read = co_await GrpcBlockReader::positioned_read(
      client, block_id, offset, length, chunk_size, std::nullopt, stall_bound);
  if (!read) co_return std::move(read).error();
  out = std::move(read).value();
  co_return out.size();
}

// How many bytes the read asks for (0: none), or the offset's ValueError.
Result<std::int64_t, PendingError> read_length(const BlockChoice& block, const URIStatus& status,
                                               std::int64_t offset, std::int64_t length) {
  // With a block size of 100, offset 100 leaves 0 and is refused, while offset 99 leaves 1.
  const std::int64_t remaining = saturating_sub(block.block_size, offset);
  if (remaining <= 0) {
    return PendingError{ExcClass::ValueError,
                        "offset=" + std::to_string(offset) +
                            " >= block_size_bytes=" + std::to_string(block.block_size)};
  }
  // An explicit length is cut to the block size only, not to the file's end: at offset 80 of a
  // 100-byte block, a length of 50 becomes 20.
  if (length >= 0) return std::min(length, remaining);
  // The length of a file still being written does not cover the blocks it
  // already lists (it may still say 0): only a complete file's length tells
  // where its last block's data ends.
  if (!status.completed) return remaining;
  // To the end of the block's data: the last block of a file is shorter
  // than the block size, and a request past its end would fail.
  const std::int64_t data_end =
      std::min(block.block_size, saturating_sub(status.length, block.file_offset));
  // Take blocks of 100 bytes and a complete file of 250: the block at file offset 200 has min(100,
  // 50) = 50 bytes of data. Offset 10 then yields 40, and offset 60 yields -10, raised to 0, so
  // the caller gets empty bytes and not an error.
  return std::max<std::int64_t>(0, saturating_sub(data_end, offset));
}

Operation positioned_read_op(FsHandle handle, std::string path, std::uint64_t block_index,
                             std::int64_t offset, std::int64_t length, std::int64_t chunk_size) {
  Result<URIStatus> status = co_await handle.fs->get_status(path);
  if (!status) co_return sdk_error_to_py_err(std::move(status).error());
  Result<BlockChoice, PendingError> block = resolve_block(*status, block_index, path);
  if (!block) co_return std::move(block).error();
  Result<std::int64_t, PendingError> wanted = read_length(*block, *status, offset, length);
  if (!wanted) co_return std::move(wanted).error();
  // No worker is contacted for an empty read, but the path, block index and offset have been
  // checked by now, so their errors still come first.
  if (*wanted == 0) {
    co_return Outcome::convert([] { return PyBytes_FromStringAndSize(nullptr, 0); });
  }
  auto read = co_await read_block_via_worker_pool(std::move(handle.context), block->block_id,
                                                  offset, *wanted, chunk_size);
  if (!read) co_return std::move(read).error();
  // The closure owns the received slices until delivery, where they are copied once, straight into
  // the new bytes object. If that object cannot be made, the null result passes the Python error
  // on.
  co_return Outcome::convert([data = std::move(read).value()]() -> PyObject* {
    PyObject* obj = new_unfilled_bytes(data.size());
    if (obj) data.copy_to(reinterpret_cast<std::byte*>(PyBytes_AsString(obj)));
    return obj;
  });
}

}  // namespace

Result<BlockChoice, PendingError> resolve_block(const URIStatus& status, std::uint64_t block_index,
                                                std::string_view path) {
  const std::vector<IndexedBlock> blocks = blocks_by_index(status);
  const std::size_t count = blocks.size();
  if (count == 0) {
    return PendingError{ExcClass::ValueError,
                        "path " + std::string(path) + " has no blocks (empty file or directory)"};
  }
  if (block_index >= count) {
    return PendingError{ExcClass::ValueError, "block_index=" + std::to_string(block_index) +
                                                  " out of range (file " + std::string(path) +
                                                  " has " + std::to_string(count) + " block(s))"};
  }
  const IndexedBlock& block = blocks[static_cast<std::size_t>(block_index)];
  // The size is the file's nominal block size, even for a shorter last block; read_length does the
  // trimming. A block without a recorded file offset gets index times block size.
  BlockChoice choice;
  choice.block_id = block.block_id;
  choice.block_size = status.block_size_bytes;
  choice.file_offset =
      block.file_offset.value_or(index_offset(block_index, status.block_size_bytes));
  return choice;
}

Result<std::string, PendingError> routed_worker_address(const WorkerSnapshot& snapshot,
                                                        std::int64_t block_id) {
  Result<WorkerInfo> worker = snapshot.select_worker_for_block(block_id);
  if (!worker) return sdk_error_to_py_err(std::move(worker).error());
  if (!worker->has_address()) {
    return PendingError{ExcClass::RuntimeError, std::string(kPositionedReadRoad.no_address)};
  }
  return worker_connect_address(worker->address(), kPositionedReadRoad.empty_host_is_local);
}

boost::asio::awaitable<Result<rpc::SliceBytes, PendingError>> read_block_via_worker_pool(
    std::shared_ptr<FileSystemContext> context, std::int64_t block_id, std::int64_t offset,
    std::int64_t length, std::int64_t chunk_size) {
  // One snapshot serves both the address check and the block access, so the two cannot disagree
  // about which workers exist.
  const WorkerSnapshot snapshot = context->router()->worker_snapshot();
  // A worker record without an address is this call's own refusal, told
  // before the block access routes the block (the same way, on the same
  // snapshot) and would word it as an SDK error.
  if (Result<std::string, PendingError> routed = routed_worker_address(snapshot, block_id);
      !routed) {
    co_return std::move(routed).error();
  }
  BlockAccess blocks(kPositionedReadRoad, {context->worker_pool(), nullptr}, snapshot);
  rpc::SliceBytes bytes;
  // The callback captures this coroutine's locals by reference, which holds because blocks.read is
  // awaited before they go away. The data arrives through `bytes`; the value in `served` is not
  // used.
  const BlockAccess::Read read = [&](const WorkerClient& client) {
    return read_slices(client, block_id, offset, length, chunk_size,
                       context->config().read_stall_timeout, bytes);
  };
  Result<BlockAccess::Served> served = co_await blocks.read(block_id, read);
  if (!served) co_return sdk_error_to_py_err(std::move(served).error());
  co_return std::move(bytes);
}

// Reads the Python arguments, so it needs the interpreter lock. Everything is converted to C++
// values here, and a bad argument throws before an operation exists. A null entry means the
// argument was omitted and takes its default. A negative length is accepted on purpose, unlike a
// negative offset.
Operation start_positioned_read(const FsCall& c) {
  std::string path = to_string(c.args[0], "path");
  const std::uint64_t block_index = c.args[1] ? to_u64(c.args[1], "block_index") : 0;
  const std::int64_t offset = c.args[2] ? to_i64(c.args[2], "offset") : 0;
  const std::int64_t length = c.args[3] ? to_i64(c.args[3], "length") : kDefaultLength;
  const std::int64_t chunk_size = c.args[4] ? to_i64(c.args[4], "chunk_size") : kDefaultChunkSize;
  if (offset < 0) throw PendingError{ExcClass::ValueError, "offset must be non-negative"};
  if (chunk_size <= 0) throw PendingError{ExcClass::ValueError, "chunk_size must be positive"};
  return positioned_read_op(c.handle(), std::move(path), block_index, offset, length, chunk_size);
}

}  // namespace korvane::py
