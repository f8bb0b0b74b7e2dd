#include "cache/store/uring/driver.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <thread>
#include <unordered_map>

#include "config/number_parse.h"
#include "config/settings.h"
#include "log/log.h"
#include "os/fd.h"
#include "os/signals.h"
#include "os/sleep.h"
#include "rt/asio_bridge.h"
#include "rt/runtime.h"

namespace korvane::cache::uring {

using Waker = rt::ForeignCompletion<void(boost::system::error_code)>;

struct UringRequest::State {
  std::mutex mu;
  // Read: the destination, either the request's own memory (`read_owned`,
  // handed out as the outcome's buffer) or the caller's (kept alive by the
  // request's `keep`).
  std::unique_ptr<std::byte[]> read_owned;
  std::byte* read_dst = nullptr;
  Bytes write_data;  // Write: the bytes to write
  std::string path;  // Open, Unlink: NUL-terminated by std::string
  open_how how{};    // Open with resolve flags: read by the kernel at submission
  std::uint64_t progress = 0;
  std::int32_t result = 0;
  int error = 0;           // errno of a failure
  std::string error_text;  // a failure without an errno
  bool failed = false;
  bool done = false;
  bool taken = false;
  bool abandoned = false;  // the waiter left without taking the outcome
  Waker waker;
};

// The thread loop and the waiting side reach the request's fields here.
class RequestAccess {
 public:
  static UringRequest::State& state(UringRequest& r) { return *r.state_; }
  static int fd(const UringRequest& r) { return r.fd_; }
  static int flags(const UringRequest& r) { return r.flags_; }
  static unsigned mode(const UringRequest& r) { return r.mode_; }
  static std::uint64_t resolve(const UringRequest& r) { return r.resolve_; }
  static std::uint64_t offset(const UringRequest& r) { return r.offset_; }
  static std::uint64_t length(const UringRequest& r) { return r.length_; }
  static std::chrono::steady_clock::time_point deadline(const UringRequest& r) {
    return r.deadline_;
  }
  static void set_deadline(UringRequest& r, std::chrono::steady_clock::time_point d) {
    r.deadline_ = d;
  }
};

namespace {

using State = UringRequest::State;

// A descriptor produced by an Open whose waiter is gone: nobody will ever
// close it (or remove the file it created) otherwise.
void dispose_orphan_open(const UringRequest& r, State& st) {
  if (st.failed || st.result < 0) return;
  ::close(st.result);
  if (RequestAccess::flags(r) & O_CREAT) {
    (void)::unlinkat(RequestAccess::fd(r), st.path.c_str(), 0);
  }
  st.result = -1;
}

// Marks done and returns the waker to call after the lock is released.
Waker finish_locked(UringRequest& r, State& st) {
  st.done = true;
  if (st.abandoned && r.kind() == UringOpKind::Open) dispose_orphan_open(r, st);
  Waker w;
  std::swap(w, st.waker);
  return w;
}

void wake(Waker w) {
  if (w) w.complete(boost::system::error_code{});
}

// Takes the waker out of the request and completes it with `ec`; nothing
// when another path took it first.
void wake_with(UringRequest& req, boost::system::error_code ec) {
  State& s = RequestAccess::state(req);
  Waker taken;
  {
    std::lock_guard l(s.mu);
    std::swap(taken, s.waker);
  }
  if (taken) taken.complete(ec);
}

}  // namespace

UringRequestPtr UringRequest::make(UringOpKind kind, int fd, std::shared_ptr<const void> keep) {
  UringRequestPtr r(new UringRequest());
  r->kind_ = kind;
  r->fd_ = fd;
  r->keep_ = std::move(keep);
  r->state_ = std::make_unique<State>();
  return r;
}

UringRequestPtr UringRequest::read(int fd, std::uint64_t offset, std::uint64_t length,
                                   std::shared_ptr<const void> keep) {
  auto r = make(UringOpKind::Read, fd, std::move(keep));
  r->offset_ = offset;
  r->length_ = length;
  // The one allocation of the read, left uninitialised: the kernel fills it.
  r->state_->read_owned = std::make_unique_for_overwrite<std::byte[]>(length);
  r->state_->read_dst = r->state_->read_owned.get();
  return r;
}

UringRequestPtr UringRequest::read_into(int fd, std::uint64_t offset, std::span<std::byte> dst,
                                        std::shared_ptr<const void> keep) {
  auto r = make(UringOpKind::Read, fd, std::move(keep));
  r->offset_ = offset;
  r->length_ = dst.size();
  r->state_->read_dst = dst.data();
  return r;
}

UringRequestPtr UringRequest::write(int fd, std::uint64_t offset, Bytes data,
                                    std::shared_ptr<const void> keep) {
  auto r = make(UringOpKind::Write, fd, std::move(keep));
  r->offset_ = offset;
  r->length_ = data.size();
  r->state_->write_data = std::move(data);  // shared, not copied
  return r;
}

UringRequestPtr UringRequest::open(int dir_fd, std::string path, int flags, unsigned mode,
                                   std::shared_ptr<const void> keep) {
  auto r = make(UringOpKind::Open, dir_fd, std::move(keep));
  r->flags_ = flags;
  r->mode_ = mode;
  r->state_->path = std::move(path);
  return r;
}

UringRequestPtr UringRequest::open_beneath(int dir_fd, std::string path, int flags,
                                           std::shared_ptr<const void> keep) {
  auto r = open(dir_fd, std::move(path), flags, 0, std::move(keep));
  r->resolve_ = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return r;
}

UringRequestPtr UringRequest::close(int fd) { return make(UringOpKind::Close, fd, nullptr); }

UringRequestPtr UringRequest::unlink(int dir_fd, std::string path,
                                     std::shared_ptr<const void> keep) {
  auto r = make(UringOpKind::Unlink, dir_fd, std::move(keep));
  r->state_->path = std::move(path);
  return r;
}

UringRequest::~UringRequest() = default;

void UringRequest::complete_with_error(int err, std::string text) {
  Waker w;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->failed = true;
    state_->error = err;
    state_->error_text = std::move(text);
    w = finish_locked(*this, *state_);
  }
  wake(std::move(w));
}

CompletionStep completion_step(UringOpKind kind, int res, std::uint64_t progress,
                               std::uint64_t length) {
  if (res < 0) return {progress, false, 0, -res};
  const std::uint64_t now = progress + static_cast<std::uint64_t>(res);
  switch (kind) {
    case UringOpKind::Read:
      // 0 is the end of the file: what was read so far is the result.
      if (res != 0 && now < length) return {now, true, 0, 0};
      return {now, false, static_cast<std::int32_t>(now), 0};
    case UringOpKind::Write:
      // No progress and no error: resubmitting would never end.
      if (res == 0 && progress < length) return {progress, false, 0, EIO};
      return {now, now < length, 0, 0};
    case UringOpKind::Open:
      return {progress, false, res, 0};
    case UringOpKind::Close:
    case UringOpKind::Unlink:
      return {progress, false, 0, 0};
  }
  return {progress, false, 0, EINVAL};
}

// ---------------------------------------------------------------------------
// Sizes

namespace {

struct PoolConfig {
  std::mutex mu;
  bool set = false;
  std::uint64_t depth = 0, threads = 0;
};

PoolConfig& pool_config() {
  static auto* c = new PoolConfig();  // leaked: used until the process ends
  return *c;
}

// The pool is process-wide and may be made before any configuration is
// opened, so it reads the configuration's own variables itself. Unlike the
// configuration (which ignores 0), it takes 0 and clamps it to 1.
constexpr std::string_view kQueueDepthVar =
    config::env_variable_of(&KorvaneConfig::cache_uring_queue_depth);
constexpr std::string_view kThreadCountVar =
    config::env_variable_of(&KorvaneConfig::cache_uring_thread_count);
static_assert(!kQueueDepthVar.empty() && !kThreadCountVar.empty());

std::optional<std::uint64_t> env_count(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return parse_env_count(v);
}

}  // namespace

void set_uring_pool_config(std::uint64_t queue_depth, std::uint64_t thread_count) {
  auto& c = pool_config();
  std::lock_guard lock(c.mu);
  if (c.set) return;
  c.set = true;
  c.depth = queue_depth;
  c.threads = thread_count;
}

std::optional<std::uint64_t> parse_env_count(std::string_view text) {
  auto parsed = config::parse_u64(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// ---------------------------------------------------------------------------
// One thread and its hand-over queue

struct UringThreadPool::Channel {
  std::mutex mu;
  std::deque<UringRequestPtr> queue;
  std::size_t capacity = 1;
  bool dead = false;  // the thread could not make its ring
  int event_fd = -1;  // wakes the thread; its read stays pending in the ring
  std::atomic<pid_t> tid{0};

  // Offers without waiting. False with the reason when it cannot take it.
  bool offer(UringRequestPtr& req, const char** why) {
    bool wake_thread = false;
    {
      std::lock_guard lock(mu);
      if (dead) {
        *why = "io_uring thread died";
        return false;
      }
      if (queue.size() >= capacity) {
        *why = "io_uring submission channel full";
        return false;
      }
      wake_thread = queue.empty();  // the thread drains the queue whenever it wakes
      queue.push_back(std::move(req));
    }
    if (wake_thread) {
      const std::uint64_t one = 1;
      (void)!::write(event_fd, &one, sizeof one);
    }
    return true;
  }
};

namespace {

constexpr std::uint64_t kEventUserData = 0;
// How long a thread tries again to make a ring the kernel refused for want of
// memory, and its longest pause between attempts (also how late a queued
// waiter may be woken meanwhile).
constexpr std::chrono::seconds kRingRetryFor{10};
constexpr std::chrono::milliseconds kRingRetryPauseMax{50};

std::atomic<RingInit> g_ring_init{nullptr};

int default_ring_init(unsigned entries, io_uring* ring) {
  return ::io_uring_queue_init(entries, ring, 0);
}

RingInit ring_init() {
  const RingInit init = g_ring_init.load(std::memory_order_acquire);
  return init ? init : default_ring_init;
}
// The kernel moves at most this many bytes per read or write call.
constexpr std::uint64_t kMaxTransfer = 0x7ffff000;

std::atomic<std::uint64_t> g_next_user_data{1};

struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::weak_ptr<UringRequest> req;
  bool operator>(const Deadline& o) const { return at > o.at; }
};

// A finished request needs no wake-up.
bool finished(const Deadline& d) {
  const auto req = d.req.lock();
  if (!req) return true;
  State& st = RequestAccess::state(*req);
  std::lock_guard lock(st.mu);
  return st.done;
}

class RingThread {
 public:
  RingThread(std::shared_ptr<UringThreadPool::Channel> ch, std::uint64_t depth, std::size_t index)
      : ch_(std::move(ch)), depth_(depth), index_(index) {}

  void run() {
    // A process-directed signal must land elsewhere: one pending here makes
    // the kernel cancel the ring's requests (under a timer signal and load, a
    // process failed its first page writes and reads that way).
    const os::AsyncSignalsHeld held;
    ch_->tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    if (int rc = make_ring(); rc < 0) {
      KLOG_ERROR(kDriverLogTarget, "failed to create io_uring; thread exiting",
                 log::display("error", os::os_error_text(-rc)), log::display("thread_id", index_));
      fail_channel();
      return;
    }
    arm_event_read();
    for (;;) {
      const int rc = submit_and_wait();
      if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY && rc != -ETIME) {
        KLOG_ERROR(kDriverLogTarget, "failed to submit io_uring batch",
                   log::display("error", os::os_error_text(-rc)),
                   log::display("batch_count", pushed_));
        // What failed stays queued; do not turn a lasting failure into a hot loop.
        os::sleep_for(std::chrono::milliseconds(1));
      }
      pushed_ = 0;
      reap();
      take_new();
      expire(std::chrono::steady_clock::now());
      push_pending();
    }
  }

 private:
  // Blocks until a completion arrives or the earliest deadline passes; with
  // no deadline pending (idle) only a completion or the eventfd wakes it.
  int submit_and_wait() {
    // Finished requests need no wake-up: a thread that has gone idle blocks
    // with no time-out at all.
    while (!deadlines_.empty() && finished(deadlines_.top())) deadlines_.pop();
    auto earliest = queued_deadline_;
    if (!deadlines_.empty()) earliest = std::min(earliest, deadlines_.top().at);
    if (earliest == std::chrono::steady_clock::time_point::max()) {
      return ::io_uring_submit_and_wait(&ring_, 1);
    }
    const auto left = earliest - std::chrono::steady_clock::now();
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    __kernel_timespec ts{};
    ts.tv_sec = ns / 1'000'000'000;
    ts.tv_nsec = ns % 1'000'000'000;
    io_uring_cqe* cqe = nullptr;
    return ::io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
  }

  // The completion queue holds twice the entries, so the in-flight bound of
  // `depth_` (plus the eventfd read) never overflows it.
  //
  // A large ring needs many pages at once, and the kernel refuses it (ENOMEM)
  // while free memory is short, for instance when the page cache has filled
  // RAM, even though plenty could be reclaimed a moment later. Failing would
  // fail every request sent to this thread for the rest of the process, so a
  // shortage is tried again for a while; requests queued meanwhile wait, and
  // those whose deadline passes are woken.
  int make_ring() {
    const auto entries = static_cast<unsigned>(depth_);
    const auto give_up = std::chrono::steady_clock::now() + kRingRetryFor;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      const int rc = ring_init()(entries, &ring_);
      if (rc != -ENOMEM && rc != -EAGAIN) return rc;
      const auto now = std::chrono::steady_clock::now();
      if (now >= give_up) return rc;
      {
        std::lock_guard lock(ch_->mu);
        wake_expired_queued(now);
      }
      // A deadline sleep (os/sleep.h): a pause that signals stretched would
      // delay the wake-ups of queued waiters with it.
      os::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
      pause = std::min(pause * 2, kRingRetryPauseMax);
    }
  }

  // Wakes the waiters of queued requests whose deadline has passed and keeps
  // the next deadline; the requests stay queued. Called with the channel's
  // lock held.
  void wake_expired_queued(std::chrono::steady_clock::time_point now) {
    queued_deadline_ = std::chrono::steady_clock::time_point::max();
    for (const UringRequestPtr& req : ch_->queue) {
      const auto at = RequestAccess::deadline(*req);
      if (at > now) {
        queued_deadline_ = at;
        break;
      }
      wake_with(*req, boost::asio::error::timed_out);
    }
  }

  // Keeps the deadline heap to the requests not yet finished: entries of
  // finished ones are otherwise dropped only on reaching the top, which a
  // single stuck request would hold off for its whole 30 s.
  void prune_deadlines() {
    if (deadlines_.size() <= 2 * (in_flight_.size() + pending_.size()) + 1024) return;
    std::vector<Deadline> live;
    while (!deadlines_.empty()) {
      if (!finished(deadlines_.top())) live.push_back(deadlines_.top());
      deadlines_.pop();
    }
    for (auto& d : live) deadlines_.push(std::move(d));
  }

  // Wakes the waiters whose deadline has passed; their requests stay.
  void expire(std::chrono::steady_clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
      auto req = deadlines_.top().req.lock();
      deadlines_.pop();
      if (req) wake_with(*req, boost::asio::error::timed_out);
    }
  }

  void fail_channel() {
    std::deque<UringRequestPtr> left;
    {
      std::lock_guard lock(ch_->mu);
      ch_->dead = true;
      left.swap(ch_->queue);
    }
    // Waiters learn at once rather than at their deadline.
    for (auto& r : left) r->complete_with_error(0, "io_uring thread died");
  }

  void arm_event_read() {
    io_uring_sqe* sqe = get_sqe();
    if (!sqe) return;  // cannot happen: the ring was just drained
    ::io_uring_prep_read(sqe, ch_->event_fd, &event_value_, sizeof event_value_, 0);
    ::io_uring_sqe_set_data64(sqe, kEventUserData);
  }

  io_uring_sqe* get_sqe() {
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    if (!sqe) {
      ::io_uring_submit(&ring_);
      sqe = ::io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void reap() {
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0, seen = 0;
    bool rearm = false;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      const std::uint64_t ud = ::io_uring_cqe_get_data64(cqe);
      if (ud == kEventUserData) {
        rearm = true;
        continue;
      }
      if (ud == LIBURING_UDATA_TIMEOUT) continue;  // a wait's own time-out
      auto it = in_flight_.find(ud);
      if (it == in_flight_.end()) {
        KLOG_WARN(kDriverLogTarget, "CQE for unknown user_data", log::display("user_data", ud));
        continue;
      }
      UringRequestPtr req = std::move(it->second);
      in_flight_.erase(it);
      on_completion(std::move(req), cqe->res);
    }
    ::io_uring_cq_advance(&ring_, seen);
    if (rearm) arm_event_read();
  }

  void on_completion(UringRequestPtr req, int res) {
    State& st = RequestAccess::state(*req);
    Waker w;
    bool more = false;
    {
      std::lock_guard lock(st.mu);
      const CompletionStep step =
          completion_step(req->kind(), res, st.progress, RequestAccess::length(*req));
      st.progress = step.progress;
      more = step.more;
      if (step.error != 0) {
        st.failed = true;
        st.error = step.error;
      } else if (!more) {
        st.result = step.result;
      }
      if (!more) w = finish_locked(*req, st);
    }
    if (more) {
      pending_.push_front(std::move(req));  // the rest of a partial transfer
      return;
    }
    wake(std::move(w));
  }

  void take_new() {
    const std::size_t room = depth_ > in_flight_.size() + pending_.size()
                                 ? depth_ - in_flight_.size() - pending_.size()
                                 : 0;
    std::lock_guard lock(ch_->mu);
    for (std::size_t n = 0; n < room && !ch_->queue.empty(); ++n) {
      UringRequestPtr& req = ch_->queue.front();
      const auto at = RequestAccess::deadline(*req);
      if (at != std::chrono::steady_clock::time_point::max()) deadlines_.push({at, req});
      pending_.push_back(std::move(req));
      ch_->queue.pop_front();
    }
    // Requests still queued (every slot is in flight) have deadlines too: wake
    // the expired ones and sleep no longer than the next one.
    wake_expired_queued(std::chrono::steady_clock::now());
    prune_deadlines();
  }

  void push_pending() {
    while (!pending_.empty()) {
      io_uring_sqe* sqe = get_sqe();
      if (!sqe) {
        // Still full after a submit: the rest waits for the next cycle.
        KLOG_ERROR(kDriverLogTarget, "failed to push to io_uring SQ",
                   log::display("error", "io_uring submission queue full"));
        return;
      }
      UringRequestPtr req = std::move(pending_.front());
      pending_.pop_front();
      prep(*req, sqe);
      const std::uint64_t ud = g_next_user_data.fetch_add(1);
      ::io_uring_sqe_set_data64(sqe, ud);
      in_flight_.emplace(ud, std::move(req));
      ++pushed_;
    }
  }

  // A read this large goes straight to the kernel's worker threads instead of
  // being copied inline by this ring's thread: the page reads of one batch
  // (and the faults of fresh memory they land in) then run side by side, not
  // one after another on the two ring threads. Smaller reads cost less
  // inline than the hand-off.
  static constexpr std::uint64_t kAsyncReadMin = 256u << 10;
  static void prep(UringRequest& req, io_uring_sqe* sqe) {
    State& st = RequestAccess::state(req);
    std::lock_guard lock(st.mu);
    const int fd = RequestAccess::fd(req);
    const std::uint64_t left = RequestAccess::length(req) - st.progress;
    const auto n = static_cast<unsigned>(std::min(left, kMaxTransfer));
    const std::uint64_t at = RequestAccess::offset(req) + st.progress;
    switch (req.kind()) {
      case UringOpKind::Read:
        ::io_uring_prep_read(sqe, fd, st.read_dst + st.progress, n, at);
        if (n >= kAsyncReadMin) ::io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
        break;
      case UringOpKind::Write:
        ::io_uring_prep_write(sqe, fd, st.write_data.data() + st.progress, n, at);
        break;
      case UringOpKind::Open:
        if (const std::uint64_t resolve = RequestAccess::resolve(req); resolve != 0) {
          st.how.flags = static_cast<std::uint64_t>(RequestAccess::flags(req) | O_CLOEXEC);
          st.how.mode = (RequestAccess::flags(req) & O_CREAT) ? RequestAccess::mode(req) : 0;
          st.how.resolve = resolve;
          ::io_uring_prep_openat2(sqe, fd, st.path.c_str(), &st.how);
        } else {
          ::io_uring_prep_openat(sqe, fd, st.path.c_str(), RequestAccess::flags(req) | O_CLOEXEC,
                                 RequestAccess::mode(req));
        }
        break;
      case UringOpKind::Close:
        ::io_uring_prep_close(sqe, fd);
        break;
      case UringOpKind::Unlink:
        ::io_uring_prep_unlinkat(sqe, fd, st.path.c_str(), 0);
        break;
    }
  }

  std::shared_ptr<UringThreadPool::Channel> ch_;
  std::uint64_t depth_;
  std::size_t index_;
  io_uring ring_{};
  std::uint64_t event_value_ = 0;
  std::unordered_map<std::uint64_t, UringRequestPtr> in_flight_;
  std::deque<UringRequestPtr> pending_;
  std::uint64_t pushed_ = 0;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::chrono::steady_clock::time_point queued_deadline_ =
      std::chrono::steady_clock::time_point::max();
};

// The pool of this process and the generation it was made in. The fork
// handlers hold both locks across fork(), so a child never finds one taken by
// a thread it does not have.
struct PoolSlot {
  std::mutex mu;
  std::atomic<UringThreadPool*> pool{nullptr};
  std::atomic<std::uint64_t> generation{0};
};

PoolSlot& pool_slot() {
  static PoolSlot* s = [] {
    auto* made = new PoolSlot();  // leaked on purpose, like the pool
    ::pthread_atfork(
        [] {
          pool_slot().mu.lock();
          pool_config().mu.lock();
        },
        [] {
          pool_config().mu.unlock();
          pool_slot().mu.unlock();
        },
        [] {
          // Made anew: a lock taken by the parent's thread is not reliably
          // unlocked in the child.
          std::construct_at(&pool_config().mu);
          std::construct_at(&pool_slot().mu);
        });
    return made;
  }();
  return *s;
}

}  // namespace

UringThreadPool::UringThreadPool(std::uint64_t depth, std::uint64_t threads) : depth_(depth) {
  for (std::uint64_t i = 0; i < threads; ++i) {
    auto ch = std::make_shared<Channel>();
    ch->capacity = depth;
    ch->event_fd = ::eventfd(0, EFD_CLOEXEC);
    if (ch->event_fd < 0) {
      spawn_error_ = "Failed to spawn io_uring thread";
      break;
    }
    try {
      std::thread t([ch, depth, i] {
        const std::string name = "kvn-uring-" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        RingThread(ch, depth, i).run();
      });
      t.detach();  // lives until the process ends
    } catch (const std::system_error&) {
      spawn_error_ = "Failed to spawn io_uring thread";
      break;
    }
    channels_.push_back(std::move(ch));
  }
  KLOG_INFO(kDriverLogTarget, "io_uring thread pool initialised for page cache",
            log::display("thread_count", channels_.size()), log::display("queue_depth", depth_));
}

UringThreadPool::~UringThreadPool() = default;

void set_ring_init_for_testing(RingInit init) {
  g_ring_init.store(init, std::memory_order_release);
}

UringThreadPool& UringThreadPool::instance() {
  auto& slot = pool_slot();
  const std::uint64_t gen = rt::process_generation();
  UringThreadPool* pool = slot.pool.load(std::memory_order_acquire);
  if (pool && slot.generation.load(std::memory_order_acquire) == gen) return *pool;
  std::lock_guard lock(slot.mu);
  pool = slot.pool.load(std::memory_order_acquire);
  if (pool && slot.generation.load(std::memory_order_acquire) == gen) return *pool;
  // First use, or a forked child: the parent's threads are not here. The old
  // pool is left as it is (its memory belongs to threads that no longer run).
  std::uint64_t depth = kDefaultQueueDepth, threads = kDefaultThreadCount;
  {
    auto& c = pool_config();
    std::lock_guard cl(c.mu);
    if (c.set) {
      depth = c.depth;
      threads = c.threads;
    } else {
      depth = env_count(kQueueDepthVar).value_or(depth);
      threads = env_count(kThreadCountVar).value_or(threads);
    }
  }
  depth = std::clamp<std::uint64_t>(depth, 1, kMaxRingEntries);
  threads = std::clamp<std::uint64_t>(threads, 1, 1024);
  pool = new UringThreadPool(depth, threads);  // never destroyed
  slot.generation.store(gen, std::memory_order_release);
  slot.pool.store(pool, std::memory_order_release);
  return *pool;
}

std::size_t UringThreadPool::pick() noexcept {
  return static_cast<std::size_t>(next_thread_.fetch_add(1) % channels_.size());
}

void UringThreadPool::submit(UringRequestPtr req) {
  if (channels_.empty() || !spawn_error_.empty()) {
    req->complete_with_error(0, "Failed to spawn io_uring thread");
    return;
  }
  const char* why = nullptr;
  UringRequestPtr offered = req;
  if (!channels_[pick()]->offer(offered, &why)) req->complete_with_error(0, why);
}

void UringThreadPool::close_fd_async(int fd) {
  if (!channels_.empty() && spawn_error_.empty()) {
    const char* why = nullptr;
    UringRequestPtr req = UringRequest::close(fd);
    if (channels_[pick()]->offer(req, &why)) return;
  }
  ::close(fd);
}

std::vector<pid_t> UringThreadPool::thread_tids() const {
  std::vector<pid_t> out;
  for (const auto& ch : channels_) out.push_back(ch->tid.load());
  return out;
}

// ---------------------------------------------------------------------------
// Waiting

namespace {

// Marks the request abandoned when the waiting coroutine goes away without
// taking the outcome (cancelled, timed out, destroyed).
struct AbandonOnExit {
  UringRequestPtr req;
  ~AbandonOnExit() {
    State& st = RequestAccess::state(*req);
    std::lock_guard lock(st.mu);
    if (st.taken) return;
    st.abandoned = true;
    if (st.done && req->kind() == UringOpKind::Open) dispose_orphan_open(*req, st);
  }
};

UringOutcome take_outcome(UringRequest& req) {
  State& st = RequestAccess::state(req);
  std::lock_guard lock(st.mu);
  if (st.taken) return {};
  st.taken = true;
  if (st.failed) {
    UringOutcome out;
    out.result = st.error > 0 ? -st.error : -1;
    out.error_text = std::move(st.error_text);
    return out;
  }
  UringOutcome out;
  out.result = st.result;
  if (req.kind() == UringOpKind::Read && st.read_owned) {
    std::shared_ptr<const std::byte[]> owned(std::move(st.read_owned));
    const std::byte* data = owned.get();
    out.buffer = Bytes::borrowed(std::move(owned), data, static_cast<std::size_t>(st.progress));
  }
  return out;
}

// Hands `req` to `pool` and waits. Completed by the request's thread: with
// success when the request is done, with timed_out at its deadline; by a
// cancellation with operation_aborted.
//
// The request is handed over only once the waker is in place: a thread that
// reached the deadline (or finished the request) before the waiter had
// registered would otherwise find no one to wake, and the waiter would sleep
// until the kernel completes the request, which for some requests is never.
boost::asio::awaitable<rt::Timed<UringOutcome>> submit_and_await(UringThreadPool& pool,
                                                                 UringRequestPtr req) {
  auto init = [req, &pool](auto handler) {
    Waker w(std::move(handler));
    // Holds the request weakly: the hook may outlive the wait in its slot and
    // must not keep the request (and what it keeps) alive.
    w.on_cancel([weak = std::weak_ptr<UringRequest>(req)](boost::asio::cancellation_type) {
      if (auto r = weak.lock()) wake_with(*r, boost::asio::error::operation_aborted);
    });
    {
      State& st = RequestAccess::state(*req);
      std::unique_lock lock(st.mu);
      if (st.done) {  // completed before it was ever handed over
        lock.unlock();
        w.complete(boost::system::error_code{});
        return;
      }
      Waker fresh(std::move(w));
      std::swap(st.waker, fresh);
    }
    // Outside the request's lock: a failed hand-over completes the request
    // (and so takes that lock) at once.
    pool.submit(req);
  };
  try {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                         void(boost::system::error_code)>(
        std::move(init), boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::timed_out) throw;
    co_return rt::Timed<UringOutcome>::timed_out_result();
  }
  co_return take_outcome(*req);
}

}  // namespace

boost::asio::awaitable<rt::Timed<UringOutcome>> run_request(
    UringRequestPtr req, std::chrono::steady_clock::duration timeout) {
  AbandonOnExit guard{req};
  RequestAccess::set_deadline(*req, rt::deadline_after(timeout));
  auto waited = co_await submit_and_await(UringThreadPool::instance(), req);
  co_return waited;
}

}  // namespace korvane::cache::uring
