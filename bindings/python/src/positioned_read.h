#pragma once
// The positioned block read: one block of a file, or part of it, read
// straight from a worker, without the file-information cache, the page
// cache or short-circuit reads. The
// asynchronous and the blocking client run the same start function from
// their shared table row.
//
// The call, in order (the order decides which error a call raises):
//   1. conversions in signature order: path, block_index (0 to 2^64 - 1),
//      offset, length, chunk_size (signed 64-bit); OverflowError unchanged,
//      a non-integer TypeError with the argument prefix;
//   2. offset < 0: ValueError "offset must be non-negative";
//   3. chunk_size <= 0: ValueError "chunk_size must be positive";
//   4. the handle (closed client);
// so nothing reaches the cluster when one of these fails.
//
// The operation, in order:
//   1. the file's status from the master (always asked; NotFound for a
//      missing path);
//   2. resolve_block (its ValueError);
//   3. offset not below block_size_bytes: ValueError "offset=<offset> >=
//      block_size_bytes=<block size>";
//   4. the read length: a negative length reads to the end of the block's
//      data, min(block size, file length - the block's offset), so the last,
//      short block of a file reads whole; an offset at or past that end
//      then reads nothing. A file that is not complete yet has no length
//      that bounds its blocks: there a negative length reads
//      block_size_bytes - offset. A length that is not negative is cut to
//      block_size_bytes - offset; bytes it asks beyond the block's data
//      fail the read (a request for bytes that do not exist is refused, not
//      shortened);
//   5. a read length of 0 yields b"" without contacting any worker;
//   6. read_block_via_worker_pool; its bytes are copied once into the bytes
//      object at delivery.
// Arithmetic on offsets and lengths saturates: nothing wraps.
//
// Cancellation drops whatever the operation waits on (the status request,
// an acquisition or reconnection, the block stream).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "block/router.h"
#include "block/snapshot.h"
#include "context.h"
#include "filesystem.h"
#include "pending_error.h"
#include "result.h"
#include "rpc/chunk_codec.h"
#include "uri_status.h"

namespace korvane::py {

// The block a block index names.
struct BlockChoice {
  std::int64_t block_id = 0;
  // The file's block_size_bytes, as its status gives it.
  std::int64_t block_size = 0;
  // Where the block starts in the file: its info's offset, or its index
  // times the block size when the info has none or the ids came from
  // block_ids.
  std::int64_t file_offset = 0;
};

// The block list is blocks_by_index (block/layout.h): the status's block
// infos that carry a block id above 0, ordered by their offset (absent: 0;
// stable); when none qualifies, the status's block_ids as stored. ValueError "path <path> has no
// blocks (empty file or directory)" for an empty list, "block_index=<i> out of range (file <path>
// has <n> block(s))" for an index not below its length. No lock needed.
Result<BlockChoice, PendingError> resolve_block(const URIStatus& status, std::uint64_t block_index,
                                                std::string_view path);

// The "host:port" of the worker that `snapshot` (of the context's router)
// routes `block_id` to: an absent or empty host is "127.0.0.1", an absent
// port 9203. Errors: the routing's, mapped (NoWorkerAvailable), then
// RuntimeError "selected worker has no address" for a record without an
// address. Runs without waiting.
Result<std::string, PendingError> routed_worker_address(const WorkerSnapshot& snapshot,
                                                        std::int64_t block_id);

// The bytes [offset, offset + length) of one block (length > 0,
// chunk_size > 0), read through BlockAccess (io/block_access.h) on a
// snapshot of the context's router and its worker pool: routing (an absent
// or empty host is "127.0.0.1") and one reconnect after an authentication
// failure on connect or on the read. No other worker is tried: a routed
// worker that cannot be reached, goes away or stays silent past the read
// bound fails the read with its own error, reworded to name the block and
// the worker ("block <id> cannot be read from worker <host:port>: ...") and
// kept as it is for its class. A worker record without an address is
// RuntimeError "selected worker has no address"; every other SdkError comes
// back mapped by sdk_error_to_py_err.
// Runs without the lock.
boost::asio::awaitable<Result<rpc::SliceBytes, PendingError>> read_block_via_worker_pool(
    std::shared_ptr<FileSystemContext> context, std::int64_t block_id, std::int64_t offset,
    std::int64_t length, std::int64_t chunk_size);

// The table row's start function: the call's steps 1 to 4 above.
Operation start_positioned_read(const FsCall& call);

}  // namespace korvane::py
