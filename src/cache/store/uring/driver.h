#pragma once
// The io_uring request threads: a process-wide pool of named threads
// ("kvn-uring-<i>"), each owning one ring. The io_uring page store builds a
// UringRequest, hands it to a thread round-robin and awaits its completion on
// its own executor, for at most 30 s.
//
// A thread blocks in io_uring_submit_and_wait until a completion arrives; new
// requests wake it through an eventfd whose read is kept pending in its own
// ring. An idle thread therefore costs nothing: it never polls or spins.
// The thread also keeps its requests' deadlines: it sleeps at most until the
// earliest one and then wakes that waiter with "timed out" (the request itself
// stays until the kernel completes it). Keeping deadlines there, rather than
// a timer per wait on the runtime, saves a timer arm and cancel per read.
//
// Sizes: the queue depth bounds each thread's hand-over queue and its requests
// in flight (the ring has that many entries, clamped to the kernel's 32768);
// set once per process by set_uring_pool_config, else read from
// KORVANE_USER_CLIENT_CACHE_URING_QUEUE_DEPTH / _THREAD_COUNT (an optional
// "+" then decimal digits; anything else counts as absent), else 16384 and 8.
// A thread count or depth of 0 is taken as 1.
//
// Outcome of a request: `result` >= 0 is the operation's value (new
// descriptor for Open, bytes read for Read, 0 for Write, Close, Unlink); < 0
// is the negated errno, or -1 for a failure with no errno (then `error_text`
// says what happened: "io_uring submission channel full", "io_uring thread
// died", "Failed to spawn io_uring thread").
//
// Lifetimes: the thread keeps its reference to a request (and so its buffer
// and whatever `keep` holds, such as the directory or file a path or
// descriptor belongs to) until the kernel has completed it, whatever the
// waiter does. A waiter that leaves before taking an Open's outcome makes the
// descriptor close where it lands (and an O_CREAT file be removed), so no
// descriptor is ever left behind.
//
// Fork: a child made by fork() gets a fresh pool on its first use (the
// parent's threads do not exist there).
//
// Events go to the target "korvane_sdk::cache::store::uring::driver".

#include <sys/types.h>

struct io_uring;

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/bytes.h"
#include "rt/deadline.h"
#include "rt/timer.h"

namespace korvane::cache::uring {

inline constexpr std::string_view kDriverLogTarget = "korvane_sdk::cache::store::uring::driver";
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::uint64_t kDefaultQueueDepth = 16384;
inline constexpr std::uint64_t kDefaultThreadCount = 8;
// The largest ring the kernel accepts.
inline constexpr std::uint64_t kMaxRingEntries = 32768;

enum class UringOpKind : std::uint8_t { Read = 0, Write = 1, Open = 2, Close = 3, Unlink = 4 };

struct UringOutcome {
  std::int32_t result = 0;
  Bytes buffer;            // Read: the bytes read
  std::string error_text;  // set for failures without an errno
};

class UringRequest;
using UringRequestPtr = std::shared_ptr<UringRequest>;

class UringRequest {
 public:
  // Reads `length` bytes at `offset` into a buffer of that size; ends early at
  // the end of the file.
  static UringRequestPtr read(int fd, std::uint64_t offset, std::uint64_t length,
                              std::shared_ptr<const void> keep);
  // Reads into `dst` (its size is the length) without a buffer of its own;
  // `keep` must keep `dst` alive, since the kernel may still write there
  // after a waiter has left. The outcome's buffer stays empty.
  static UringRequestPtr read_into(int fd, std::uint64_t offset, std::span<std::byte> dst,
                                   std::shared_ptr<const void> keep);
  // Writes all of `data` at `offset`; a write the kernel completes with 0
  // bytes before the end fails with EIO (it would never progress).
  static UringRequestPtr write(int fd, std::uint64_t offset, Bytes data,
                               std::shared_ptr<const void> keep);
  // openat(dir_fd, path, flags | O_CLOEXEC, mode).
  static UringRequestPtr open(int dir_fd, std::string path, int flags, unsigned mode,
                              std::shared_ptr<const void> keep);
  // An Open of the relative `path` below `dir_fd` that follows no symbolic
  // link and leaves no path beneath `dir_fd` (openat2 with RESOLVE_BENEATH |
  // RESOLVE_NO_SYMLINKS): a link on the way fails with ELOOP.
  static UringRequestPtr open_beneath(int dir_fd, std::string path, int flags,
                                      std::shared_ptr<const void> keep);
  static UringRequestPtr close(int fd);
  // unlinkat(dir_fd, path, 0).
  static UringRequestPtr unlink(int dir_fd, std::string path, std::shared_ptr<const void> keep);

  UringOpKind kind() const noexcept { return kind_; }

  // Stores a failure (an errno, or 0 with a text), marks the request done and
  // wakes its waiter.
  void complete_with_error(int err, std::string text = {});

  ~UringRequest();

  struct State;  // the changing part, behind the request's lock (driver.cc)

 private:
  friend class RequestAccess;
  UringRequest() = default;
  static UringRequestPtr make(UringOpKind kind, int fd, std::shared_ptr<const void> keep);

  UringOpKind kind_{};
  int fd_ = -1;
  int flags_ = 0;
  unsigned mode_ = 0;
  std::uint64_t resolve_ = 0;  // Open: RESOLVE_* flags; 0 is a plain openat
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
  std::shared_ptr<const void> keep_;
  // When its waiter stops waiting (set when it is submitted with a waiter).
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<State> state_;
};

// What one completion does to a request: Read and Write continue until
// `length` bytes have moved (a Read also ends at 0, the end of the file; a
// Write of 0 bytes before the end fails with EIO); a negative `res` is the
// failure -res.
struct CompletionStep {
  std::uint64_t progress;  // bytes moved so far
  bool more;               // submit again for the rest
  std::int32_t result;     // when finished without error
  int error;               // errno when failed, else 0
};
CompletionStep completion_step(UringOpKind kind, int res, std::uint64_t progress,
                               std::uint64_t length);

// Process-wide sizes, set once (later calls are ignored). The cache opening
// calls it with the configured values before it makes an io_uring store.
void set_uring_pool_config(std::uint64_t queue_depth, std::uint64_t thread_count);

// Parses an environment value: optional "+" then decimal digits fitting 64
// bits; nullopt otherwise.
std::optional<std::uint64_t> parse_env_count(std::string_view text);

// How a thread makes its ring: io_uring_queue_init(entries, ring, 0), 0 or a
// negated errno. A thread refused for want of memory (ENOMEM, EAGAIN) tries
// again for up to 10 s, pausing at most 50 ms between attempts, and wakes the
// waiters of its queued requests as their deadlines pass; any other refusal,
// or a shortage that outlasts the 10 s, ends the thread.
using RingInit = int (*)(unsigned entries, io_uring* ring);
// For tests: replaces how threads started from now on make their rings;
// nullptr restores io_uring_queue_init.
void set_ring_init_for_testing(RingInit init);

class UringThreadPool {
 public:
  // The pool of this process, created on first use (rebuilt in a forked
  // child). Never destroyed.
  static UringThreadPool& instance();

  // Hands `req` to the next thread round-robin; never blocks. Every failure
  // to hand over completes the request with an error.
  void submit(UringRequestPtr req);

  // Closes `fd` on a thread without waiting; on the caller's thread when it
  // cannot be handed over.
  void close_fd_async(int fd);

  std::uint64_t queue_depth() const noexcept { return depth_; }
  std::size_t thread_count() const noexcept { return channels_.size(); }
  // Thread ids of the pool's threads, for CPU accounting in the benchmark.
  std::vector<pid_t> thread_tids() const;

  struct Channel;
  ~UringThreadPool();

 private:
  UringThreadPool(std::uint64_t depth, std::uint64_t threads);
  std::size_t pick() noexcept;

  std::uint64_t depth_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::string spawn_error_;  // set when a thread could not be started
  std::atomic<std::uint64_t> next_thread_{0};
};

// Submits `req` and waits for its outcome until `timeout` has passed (timed
// out: the request stays with its thread). The request reaches its thread
// only after the waiter is registered, so a deadline that passes at once (even
// a zero timeout) always ends the wait. Cancellation throws
// boost::system::system_error (operation_aborted); the request is abandoned
// the same way.
boost::asio::awaitable<rt::Timed<UringOutcome>> run_request(
    UringRequestPtr req, std::chrono::steady_clock::duration timeout = kRequestTimeout);

}  // namespace korvane::cache::uring
