/*
 * Keeps log events in memory as owned copies, so they can be queried after the emitting code has
 * returned. A scope registers a shared recorder as an extra sink, and dispatch writes to it on the
 * emitting thread. Queries work on a copy taken under the recorder's mutex.
 */
#include "log/capture.h"

#include <mutex>

#include "log/registry.h"

namespace korvane::log {
namespace {

std::vector<CapturedField> copy_fields(std::span<const Field> fields) {
  std::vector<CapturedField> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back({std::string(f.name), f.value, f.is_text});
  return out;
}

}  // namespace

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

class CaptureScope::Recorder final : public Sink {
 public:
  explicit Recorder(Clock clock) : clock_(std::move(clock)) {}

  void write(const EventView& ev, const Filter& filter) override {
    CapturedEvent captured{
        ev.level, std::string(ev.target),           std::string(ev.message), copy_fields(ev.fields),
        {},       format_line(ev, filter, clock_())};
    // Walks from the innermost span outwards; inserting at the front reverses that, so "get"
    // inside "sync" ends as sync, get. A span the filter rejects is left out, but its parents are
    // still visited.
    for (const SpanData* s = ev.span; s != nullptr; s = s->parent.get()) {
      if (!filter.enabled(s->level, s->target)) continue;
      captured.spans.insert(captured.spans.begin(),
                            CapturedSpan{s->level, std::string(s->target), std::string(s->name),
                                         copy_fields(s->fields)});
    }
    // Stamping happens before the lock, so with two threads the earlier stamp may be stored
    // second.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(captured));
  }

  std::vector<CapturedEvent> snapshot() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

// recorder_ must stay declared before id_, whose initialiser reads it.
CaptureScope::CaptureScope(Filter filter, Clock clock)
    : recorder_(std::make_shared<Recorder>(std::move(clock))),
      id_(detail::add_sink(std::move(filter), recorder_)) {}

// A dispatch already under way may still write afterwards; its copy of the sink list keeps the
// recorder alive.
CaptureScope::~CaptureScope() { detail::remove_sink(id_); }

std::vector<CapturedEvent> CaptureScope::events() const { return recorder_->snapshot(); }

std::vector<std::string> CaptureScope::lines() const {
  std::vector<std::string> out;
  // Moving empties only the snapshot, so later calls still find the lines.
  for (auto& e : recorder_->snapshot()) out.push_back(std::move(e.line));
  return out;
}

std::vector<CapturedEvent> CaptureScope::find(Level level, std::string_view message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : recorder_->snapshot()) {
    if (e.level == level && e.message == message) out.push_back(std::move(e));
  }
  return out;
}

void CaptureScope::clear() { recorder_->clear(); }

}  // namespace korvane::log
