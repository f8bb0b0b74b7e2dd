#pragma once
// The file readers: AsyncFileReader (methods return awaitables) and its
// blocking twin FileReader, both over one opened KorvaneFileInStream, and
// the one opening step every client uses.
//
// A reader's state is one record behind an asynchronous FIFO mutex: the
// stream (null once closed) and the read-ahead bytes that follow the
// logical position. Every call that touches either holds the mutex for its
// whole run, so calls on one reader are whole and ordered: two threads (or
// two tasks) never lose, duplicate or reorder bytes between them. An
// asynchronous call takes its place in line when it is made (a ticket), not
// when its first step runs. The only things done without waiting are
// tell() (a try-lock: it refuses while a call holds or waits for the
// mutex) and FileReader.read(size) served from the read-ahead (a try-lock;
// when the mutex is busy or the read-ahead is empty, the call goes through
// the guard and waits for its turn).
//
// Checks, in order: argument conversion (signature order), the receiver,
// the call-time checks (seek's whence, read_at's negative offset), then the
// road (a running loop for the asynchronous reader; the streaming guard of
// blocking_road.h for the blocking one), then, inside the operation, the
// closed check. A call the guard refuses has changed nothing: the read-ahead
// is only ever touched under the mutex, inside the operation.
//
// read(size):
//   - size >= 0 with read-ahead bytes parked: at most `size` of them, no
//     I/O (fewer than asked when fewer are parked; size 0: empty bytes);
//   - size >= 0 without: one fill of min(max(size, 1 MiB), bytes left in
//     the file), the first `size` bytes returned and the rest parked;
//   - size < 0: the parked bytes followed by the rest of the file.
//   Buffers are never larger than what remains of the file, so read(2**40)
//   of a small file works; memory that cannot be had raises MemoryError
//   with nothing changed. A failing stream read loses the bytes read so far
//   in that call (and, for size < 0, the parked bytes): the stream has moved
//   past them.
// seek(offset, whence): whence outside 0..2 raises ValueError at the call;
//   inside the operation the read-ahead is emptied, a negative whence-0
//   offset raises ValueError, and whence 1 / 2 targets are the logical
//   position / the length plus the offset, saturating at the 64-bit limits.
//   The stream clamps the target to [0, length] and returns it.
// read_at(offset, length): a negative offset raises ValueError at the call;
//   the length is cut so that offset + length cannot overflow. Touches no
//   position and no read-ahead.
// close(): drops the stream and the read-ahead; a second close is harmless.
// Cancelling an awaitable stops its operation at its next wait; a call that
// had not had its turn yet leaves the line.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bridge.h"
#include "pending_error.h"
#include "py.h"

namespace korvane {
class FileSystemContext;
class KorvaneFileInStream;
}  // namespace korvane

namespace korvane::py {

// Which of the two reader classes an opened stream becomes.
enum class ReaderClass { Async, Blocking };

using OpenedStream = std::variant<std::unique_ptr<KorvaneFileInStream>, PendingError>;

// Opens `path` in the context for a reader (configuration check, status,
// directory and completeness checks: KorvaneFileInStream::open), its
// SdkError mapped by sdk_error_to_py_err. Needs no interpreter lock.
boost::asio::awaitable<OpenedStream> open_file_in_stream(std::shared_ptr<FileSystemContext> context,
                                                         std::string path);

// Lock held: a new reader object over the stream (the stream is dropped on
// failure, which throws PyErrOccurred).
PyObject* new_file_reader(ReaderClass cls, std::unique_ptr<KorvaneFileInStream> stream);

// open_file of both clients: the opened stream as a new reader object.
Operation open_file_op(std::shared_ptr<FileSystemContext> context, std::string path,
                       ReaderClass cls);

// AsyncKorvane.batch_open_file: every path opened (run_batch's window and
// order), then one reader per path, in input order; the first failure in
// input order fails the whole call and no reader is returned.
Operation batch_open_file_op(std::shared_ptr<FileSystemContext> context,
                             std::vector<std::string> paths);

}  // namespace korvane::py
