#pragma once
// The batch methods' shared shape: the list conversion and the ordered
// runner.
//
// run_batch(items, item_op) runs item_op(item) for every item, at most
// kBatchConcurrencyLimit at a time, all inside the calling coroutine's own
// executor (the items are not separate runtime tasks: on an event loop's
// channel one batch never occupies more than one thread at a time; on the
// blocking road, whose context gRPC's threads share (rt/inline_steps.h),
// items may take steps on several of them at once, hence the window's
// lock). The window of 64 places counts running items and finished results
// that wait for an earlier position alike, so a slow early item holds back
// the start of new ones once 63 later results wait behind it. Every item
// runs to its end (no early exit on a failure); then the first failure in
// input order, not in time, is the batch's result and every value is
// dropped. Otherwise the values come back in input order.
//
// Cancelling the awaiting coroutine cancels every running item where it
// waits, starts no further item and drops the results collected so far.
// Requests already sent are not undone.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors.h"
#include "pending_error.h"
#include "py.h"
#include "rt/abandoned.h"
#include "rt/event.h"
#include "rt/job.h"

namespace korvane::py {

// How many items of one batch call are in flight (or wait to be released in
// order) at once.
inline constexpr std::size_t kBatchConcurrencyLimit = 64;

// The list argument `arg` (`paths`, `dirs`, `pairs`) as UTF-8 strings in
// iteration order. A str, a non-sequence and a non-str element raise
// TypeError with the "argument '<arg>': " prefix; a lone surrogate raises
// UnicodeEncodeError unchanged. Lock held; throws PyErrOccurred.
std::vector<std::string> extract_path_list(PyObject* obj, const char* arg);

// The value of a batch: one T per item in input order (nothing for items
// without a value), or the first failure in input order.
template <class T>
using BatchValues = std::conditional_t<std::is_void_v<T>, std::monostate, std::vector<T>>;
template <class T>
using BatchResult = std::variant<BatchValues<T>, PendingError>;

namespace detail {

template <class T>
using ItemValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct BatchWindow {
  struct Slot {
    // The running item's own signal. A place's next item never takes over
    // its predecessor's: Asio still uses the signal for one more step of the
    // spawned coroutine after the item has ended (and so after its place was
    // freed), which the spawn's function object keeps it alive for.
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    std::optional<std::variant<ItemValue<T>, PendingError>> result;
    bool running = false;
  };
  std::mutex mu;
  std::vector<Slot> ring = std::vector<Slot>(kBatchConcurrencyLimit);
  std::shared_ptr<rt::Event> wake;  // set by the next finishing item
  std::size_t finished = 0;         // items ended so far

  // Records an item's end; the driver's wake-up is set outside the lock.
  void finish(std::size_t pos, std::variant<ItemValue<T>, PendingError>&& r) {
    std::shared_ptr<rt::Event> to_wake;
    {
      std::lock_guard lk(mu);
      Slot& s = ring[pos % kBatchConcurrencyLimit];
      s.result = std::move(r);
      s.running = false;
      ++finished;
      to_wake = std::exchange(wake, nullptr);
    }
    if (to_wake) to_wake->set();
  }
};

// An item that ended with an exception instead of a result.
inline PendingError item_fault(std::exception_ptr e) {
  return PendingError{ExcClass::OperationFailed,
                      "the asynchronous operation failed unexpectedly: " +
                          rt::exception_message(e, "an internal fault occurred")};
}

}  // namespace detail

// `item_op(Item)` returns an awaitable of Result<T>; errors are mapped by
// sdk_error_to_py_err when the item ends. T may be void.
template <class T, class Item, class ItemOp>
boost::asio::awaitable<BatchResult<T>> run_batch(std::vector<Item> items, ItemOp item_op) {
  using Window = detail::BatchWindow<T>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto window = std::make_shared<Window>();
  // Leaving early (cancellation) cancels every item still running; their
  // ends still land in the window, which they keep alive.
  struct CancelRunning {
    Window& w;
    bool done = false;
    ~CancelRunning() {
      if (done) return;
      // Emitted outside the lock: a cancelled wait may complete its item at
      // once, and the item's end takes the lock. Items end only on this
      // executor, and never beside this step (a loop's channel runs one step
      // at a time; the blocking road stops sharing its context with gRPC's
      // threads before it cancels), so the flags read here stay true while
      // the signals go out.
      std::vector<std::shared_ptr<boost::asio::cancellation_signal>> running;
      {
        std::lock_guard lk(w.mu);
        for (auto& s : w.ring) {
          if (s.running) running.push_back(s.signal);
        }
      }
      for (auto& signal : running) signal->emit(boost::asio::cancellation_type::terminal);
    }
  } cancel_running{*window};

  const std::size_t n = items.size();
  // Values land in their final vector as they are released in order; the
  // first failure in input order is kept beside them (later ones are
  // dropped), so nothing is moved again once the window is done.
  BatchValues<T> values;
  if constexpr (!std::is_void_v<T>) values.reserve(n);
  std::optional<PendingError> first_failure;
  std::size_t next_start = 0;
  std::size_t next_release = 0;
  std::size_t seen = 0;  // window->finished at the last look

  while (next_release < n) {
    // A cancellation that came while this coroutine's wake-up was already
    // on its way found no wait to abort: it is only recorded. Nothing more
    // may start after it.
    co_await rt::stop_if_abandoned();
    // Fill: running and waiting entries share the window's places.
    while (next_start < n && next_start - next_release < kBatchConcurrencyLimit) {
      std::size_t pos = next_start++;
      auto signal = std::make_shared<boost::asio::cancellation_signal>();
      {
        std::lock_guard lk(window->mu);
        typename Window::Slot& slot = window->ring[pos % kBatchConcurrencyLimit];
        slot.running = true;
        slot.signal = signal;
      }
      auto body = [](std::shared_ptr<Window> w, std::size_t p,
                     auto op) -> boost::asio::awaitable<void> {
        auto r = co_await std::move(op);
        std::variant<detail::ItemValue<T>, PendingError> out;
        if (!r) {
          out = sdk_error_to_py_err(std::move(r).error());
        } else if constexpr (!std::is_void_v<T>) {
          out = std::move(r).value();
        }
        w->finish(p, std::move(out));
      };
      auto on_end = [window, pos](std::exception_ptr e) {
        if (e) window->finish(pos, detail::item_fault(e));
      };
      // The function object lives as long as the spawned coroutine's last
      // step, and keeps the item's signal for it.
      auto item = [keep = signal,
                   run = body(window, pos, item_op(std::move(items[pos])))]() mutable {
        return std::move(run);
      };
      boost::asio::co_spawn(executor, std::move(item),
                            boost::asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
    }
    // Drive: wait for an end, then release every result now due.
    std::shared_ptr<rt::Event> wake;
    {
      std::lock_guard lk(window->mu);
      if (window->finished == seen) {
        wake = std::make_shared<rt::Event>();
        window->wake = wake;
      }
    }
    if (wake) co_await wake->wait();
    std::lock_guard lk(window->mu);
    seen = window->finished;
    for (;;) {
      auto& s = window->ring[next_release % kBatchConcurrencyLimit];
      if (next_release >= next_start || !s.result) break;
      if (auto* e = std::get_if<PendingError>(&*s.result)) {
        if (!first_failure) first_failure = std::move(*e);
      } else if constexpr (!std::is_void_v<T>) {
        values.push_back(std::move(std::get<0>(*s.result)));
      }
      s.result.reset();
      ++next_release;
    }
  }
  cancel_running.done = true;

  if (first_failure) co_return std::move(*first_failure);
  co_return values;
}

}  // namespace korvane::py
