// Routing of events and spans to the installed default and to test captures.

#include <algorithm>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "log/registry.h"

namespace korvane::log {
namespace detail {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::kOff)};

namespace {

struct Installed {
  Filter filter;
  std::unique_ptr<Sink> sink;
};

struct Extra {
  std::uint64_t id;
  Filter filter;
  std::shared_ptr<Sink> sink;
};
using ExtraList = std::vector<Extra>;

// The default is set once and then lives for the rest of the process (events
// may be emitted from any thread up to exit), so it is deliberately leaked.
std::atomic<const Installed*> g_default{nullptr};
std::mutex g_install_mu;

// Captures: replaced as a whole under the mutex; readers copy the pointer, so
// a sink removed mid-dispatch stays alive until its last write returns.
std::mutex g_extra_mu;
std::shared_ptr<const ExtraList> g_extras;
std::atomic<std::size_t> g_extra_count{0};
std::uint64_t g_next_id = 1;

std::shared_ptr<const ExtraList> extras() {
  if (g_extra_count.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(g_extra_mu);
  return g_extras;
}

// Call with g_extra_mu held (or g_install_mu for the default change).
void recompute_max_level() {
  auto most = static_cast<std::uint8_t>(LevelFilter::kOff);
  if (const Installed* d = g_default.load(std::memory_order_acquire)) {
    most = std::min(most, static_cast<std::uint8_t>(d->filter.max_level()));
  }
  if (g_extras) {
    for (const auto& e : *g_extras) {
      most = std::min(most, static_cast<std::uint8_t>(e.filter.max_level()));
    }
  }
  g_max_level.store(most, std::memory_order_relaxed);
}

void write_safely(Sink& sink, const EventView& ev, const Filter& filter) {
  // A failing sink must never reach the code that emitted the event.
  try {
    sink.write(ev, filter);
  } catch (...) {
  }
}

}  // namespace

bool enabled_slow(Level level, std::string_view target) {
  if (const Installed* d = g_default.load(std::memory_order_acquire)) {
    if (d->filter.enabled(level, target)) return true;
  }
  if (auto list = extras()) {
    for (const auto& e : *list) {
      if (e.filter.enabled(level, target)) return true;
    }
  }
  return false;
}

void dispatch(Level level, std::string_view target, const Span* span, std::string_view message,
              std::span<const Field> fields) {
  const EventView ev{level, target, message, fields,
                     span != nullptr ? span->scope().get() : nullptr};
  if (const Installed* d = g_default.load(std::memory_order_acquire)) {
    if (d->filter.enabled(level, target)) write_safely(*d->sink, ev, d->filter);
  }
  if (auto list = extras()) {
    for (const auto& e : *list) {
      if (e.filter.enabled(level, target)) write_safely(*e.sink, ev, e.filter);
    }
  }
}

std::uint64_t add_sink(Filter filter, std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_extra_mu);
  auto next = std::make_shared<ExtraList>(g_extras ? *g_extras : ExtraList{});
  const std::uint64_t id = g_next_id++;
  next->push_back(Extra{id, std::move(filter), std::move(sink)});
  g_extras = std::move(next);
  g_extra_count.store(g_extras->size(), std::memory_order_release);
  recompute_max_level();
  return id;
}

void remove_sink(std::uint64_t id) {
  std::lock_guard lock(g_extra_mu);
  if (!g_extras) return;
  auto next = std::make_shared<ExtraList>(*g_extras);
  std::erase_if(*next, [&](const Extra& e) { return e.id == id; });
  g_extra_count.store(next->size(), std::memory_order_release);
  g_extras = next->empty() ? nullptr : std::shared_ptr<const ExtraList>(std::move(next));
  recompute_max_level();
}

}  // namespace detail

bool install_default(Filter filter, std::unique_ptr<Sink> sink, std::string* reason) {
  std::lock_guard install_lock(detail::g_install_mu);
  if (detail::g_default.load(std::memory_order_acquire) != nullptr) {
    if (reason != nullptr) *reason = "a process-wide default log subscriber has already been set";
    return false;
  }
  // Ownership passes to the process: see g_default.
  auto installed =
      std::make_unique<detail::Installed>(detail::Installed{std::move(filter), std::move(sink)});
  detail::g_default.store(installed.release(), std::memory_order_release);
  std::lock_guard extra_lock(detail::g_extra_mu);
  detail::recompute_max_level();
  return true;
}

bool default_installed() { return detail::g_default.load(std::memory_order_acquire) != nullptr; }

void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  detail::dispatch(level, target, nullptr, message, fields);
}

Span Span::make(Level level, std::string_view target, std::string_view name,
                std::vector<Field> fields, const Span* parent) {
  if (!log::enabled(level, target)) return disabled_child(parent);
  Span s;
  s.scope_ = std::make_shared<const SpanData>(SpanData{
      level, target, name, std::move(fields), parent != nullptr ? parent->scope_ : nullptr});
  s.own_ = true;
  return s;
}

void Span::event(Level level, std::string_view target, std::string_view message,
                 std::vector<Field> fields) const {
  if (!log::enabled(level, target)) return;
  detail::dispatch(level, target, this, message, fields);
}

}  // namespace korvane::log
