#include "rt/shared_work.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "rt/runtime.h"

namespace korvane::rt {
namespace {

// Shared with the helpers, which may start after the call has returned: they
// then find no piece left and touch nothing else.
struct SharedWork {
  explicit SharedWork(std::size_t count, const std::function<void(std::size_t)>& piece)
      : count(count), piece(&piece) {}

  const std::size_t count;
  // Valid while pieces remain: the caller returns only after the last one.
  const std::function<void(std::size_t)>* piece;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex error_mu;
  std::exception_ptr error;

  // Takes and runs pieces until none is left.
  void take_pieces() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*piece)(i);
      } catch (...) {
        std::lock_guard lock(error_mu);
        if (!error) error = std::current_exception();
        // The pieces nobody took are given up, and count as finished.
        const std::size_t taken = next.exchange(count, std::memory_order_relaxed);
        if (taken < count) finish(count - taken);
      }
      finish(1);
    }
  }

  void finish(std::size_t n) {
    if (finished.fetch_add(n, std::memory_order_acq_rel) + n == count) finished.notify_all();
  }

  void wait_all() {
    for (std::size_t seen = finished.load(std::memory_order_acquire); seen < count;
         seen = finished.load(std::memory_order_acquire)) {
      finished.wait(seen, std::memory_order_acquire);
    }
  }
};

}  // namespace

void run_shared(std::size_t count, std::size_t helpers,
                const std::function<void(std::size_t)>& piece) {
  if (count == 0) return;
  auto work = std::make_shared<SharedWork>(count, piece);
  if (helpers >= count) helpers = count - 1;
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      shared_runtime().post_blocking([work] { work->take_pieces(); });
    } catch (...) {
      break;  // no helper to be had: the caller does the rest alone
    }
  }
  work->take_pieces();
  work->wait_all();
  if (work->error) std::rethrow_exception(work->error);
}

}  // namespace korvane::rt
