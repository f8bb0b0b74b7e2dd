#pragma once

// Structured logging of the SDK.
//
// An event has a level, a target naming the emitting module
// ("korvane_sdk::client::master"), a message and ordered named fields. A span
// is a named scope (level, target, name, fields) that events can be emitted
// in; spans nest through an explicit parent. Coroutines hop threads at every
// co_await, so there is no thread-local "current span": the span is a cheap
// ref-counted value that the code passes along.
//
// Nothing is written anywhere until `install_default` installs a filter and a
// sink (the Python `enable_tracing` does that with the stderr sink), or a test
// opens a `CaptureScope`.
//
// Typical use:
//
//   constexpr std::string_view kTarget = "korvane_sdk::client::master";
//   log::Span span = KLOG_INFO_SPAN(kTarget, "get_status", log::text("path", path));
//   ...
//   KLOG_WARN_IN(span, kTarget, "retriable error; will reconnect and retry",
//                log::text("op", op), log::display("attempt", n + 1),
//                log::display("max", kMaxRetries), log::display("error", err));
//
// The macros evaluate their message and field arguments only when some sink
// wants the event, so building fields costs nothing for filtered events.
//
// Targets and span names must be string literals (or otherwise outlive the
// process's logging): they are kept as views. Field names likewise.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::log {

// ---------------------------------------------------------------------------
// Levels

// Severity of an event or span, from most verbose to most severe.
enum class Level : std::uint8_t { kTrace = 0, kDebug, kInfo, kWarn, kError };

// A filter's threshold: events at or above it pass; kOff passes nothing.
enum class LevelFilter : std::uint8_t { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);
// The five-character column of the log line: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_column(Level level);
// Parses a level name, ASCII case-insensitively; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);

inline bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// Name of the environment variable holding filter directives.
inline constexpr char kFilterEnvVar[] = "KORVANE_LOG";

// ---------------------------------------------------------------------------
// Fields

// One named field. A value recorded as text is written in double quotes with
// escapes (see quote.h); a value recorded for display is written bare.
struct Field {
  std::string_view name;  // static storage; a leading "r#" is dropped when shown
  std::string value;
  bool is_text = false;
};

// A field whose value is text: shown quoted, e.g. path="/a b".
inline Field text(std::string_view name, std::string_view value) {
  return Field{name, std::string(value), true};
}

// Display form of a duration as the log shows it: the largest fitting unit with
// a trimmed decimal fraction, e.g. "1.5s", "250ms", "12.003µs", "7ns", "0ns".
std::string display_duration(std::chrono::nanoseconds d);

namespace detail {
template <class T>
concept HasToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
// Renders a value through operator<< (kept out of line to spare <sstream>).
std::string stream_display(void (*write)(std::ostream&, const void*), const void* value);
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

// A field whose value is shown bare: numbers, booleans (true/false),
// durations, error displays, enum names. Any fmt-formattable type works, as
// does a type with `to_string()` or `operator<<`.
template <class T>
Field display(std::string_view name, const T& value) {
  if constexpr (detail::IsDuration<T>::value) {
    return Field{
        name, display_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value)), false};
  } else if constexpr (fmt::is_formattable<T>::value) {
    return Field{name, fmt::format("{}", value), false};
  } else if constexpr (detail::HasToString<T>) {
    return Field{name, std::string(value.to_string()), false};
  } else {
    static_assert(detail::Streamable<T>, "log::display needs a formattable value");
    return Field{
        name,
        detail::stream_display(
            [](std::ostream& os, const void* v) { os << *static_cast<const T*>(v); }, &value),
        false};
  }
}

// ---------------------------------------------------------------------------
// Spans

// What a recorded span holds; immutable once made.
struct SpanData {
  Level level;
  std::string_view target;
  std::string_view name;
  std::vector<Field> fields;
  std::shared_ptr<const SpanData> parent;  // nearest recorded ancestor, or null
};

// A span handle: a shared, ref-counted, immutable value. Copying is one atomic
// increment. A span that the filters turned off ("disabled") records nothing:
// it only remembers its nearest enabled ancestor, so events emitted in it still
// show the enclosing enabled spans.
class Span {
 public:
  Span() = default;  // no span: events in it show no span prefix

  // No span, for callers that have none to lend.
  static const Span& none() {
    static const Span kNone;
    return kNone;
  }
  // The caller's span when it lent one, else none(): what an operation that
  // takes an optional `const Span*` logs in.
  static const Span& or_none(const Span* caller) { return caller != nullptr ? *caller : none(); }

  // True when this span itself was recorded (some sink enabled it).
  bool enabled() const { return own_; }

  // The nearest recorded span: this one when enabled, else an ancestor (may be null).
  const std::shared_ptr<const SpanData>& scope() const { return scope_; }

  // Function forms (fields are built by the caller even when filtered out;
  // prefer the KLOG_*_IN macros on hot paths).
  void event(Level level, std::string_view target, std::string_view message,
             std::vector<Field> fields = {}) const;

  // Makes a span under `parent` (null: a root span); returns a disabled child
  // when no sink enables (level, target).
  static Span make(Level level, std::string_view target, std::string_view name,
                   std::vector<Field> fields, const Span* parent = nullptr);
  // The cheap path for a span that the filters turned off.
  static Span disabled_child(const Span* parent) {
    Span s;
    if (parent != nullptr) s.scope_ = parent->scope_;
    return s;
  }

 private:
  std::shared_ptr<const SpanData> scope_;
  bool own_ = false;
};

// ---------------------------------------------------------------------------
// Filters

// Directives: comma-separated; a bare level ("warn") sets the default; a
// "target=level" directive sets the level of every target beginning with that
// text (longest matching prefix wins; of two directives for the same target the
// later wins); a bare target ("korvane_sdk") means target=trace. Levels are the
// five names and "off", case-insensitive. Empty directives are skipped. Targets
// no directive matches are off; with no directive at all only errors pass.
class Filter {
 public:
  // Passes everything (trace for every target).
  static Filter all();
  // Parses directives; on failure returns nullopt and sets *reason (when given)
  // to a short text saying why, e.g. invalid level "loud" in directive "a=loud".
  static std::optional<Filter> parse(std::string_view directives, std::string* reason = nullptr);

  LevelFilter level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return passes(level, level_for(target));
  }
  // The most verbose level any target can get; events below it never pass.
  LevelFilter max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    LevelFilter level;
  };
  std::vector<Directive> directives_;  // longest target first
  LevelFilter default_ = LevelFilter::kOff;
};

// ---------------------------------------------------------------------------
// Sinks and installation

// One event as sinks see it. Views are valid only during `Sink::write`.
struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanData* span;  // innermost recorded span, or null
};

// Reads the wall clock; nullopt when it cannot be read ("<unknown time>").
using Clock = std::function<std::optional<std::chrono::system_clock::time_point>()>;
Clock system_clock();

// Receives the events that its filter passed. Called from any thread,
// concurrently; must not throw and must not block for long.
class Sink {
 public:
  virtual ~Sink() = default;
  // `filter` is the filter the sink was installed with; a sink uses it to skip
  // enclosing spans that it would not have recorded.
  virtual void write(const EventView& event, const Filter& filter) = 0;
};

// The one-line text of an event (timestamp, level, spans, target, fields, "\n").
// Spans that `filter` turns off are left out of the prefix.
std::string format_line(const EventView& event, const Filter& filter,
                        std::optional<std::chrono::system_clock::time_point> time);

// How long a line waits for a full non-blocking descriptor to take more.
// Every logging thread waits behind it (the line lock), so a reader that
// stopped reading costs the process this much per line, not its logging.
inline constexpr std::chrono::milliseconds kFdSinkStallLimit{2000};

// Writes each line on `fd` under one process-wide lock, so lines of different
// threads never interleave, however long; failures are ignored. No colour
// codes ever. On a non-blocking `fd` a full pipe is waited for, up to
// `stall_limit` without progress.
std::unique_ptr<Sink> fd_sink(int fd, Clock clock = system_clock(),
                              std::chrono::milliseconds stall_limit = kFdSinkStallLimit);
// fd_sink(2): the standard-error sink of `enable_tracing`.
std::unique_ptr<Sink> stderr_sink();

// Installs `filter` + `sink` as the process-wide default, once per process.
// Returns false (and sets *reason when given) if a default is already
// installed; the existing one stays. Never uninstalled.
bool install_default(Filter filter, std::unique_ptr<Sink> sink, std::string* reason = nullptr);
bool default_installed();

// True when some installed sink wants an event of this level and target. The
// first check is one relaxed atomic load; call it before building fields.
namespace detail {
// The most verbose LevelFilter over all active sinks (kOff when none).
// Defined in one place (not inline): every shared object that logs must see
// the one value the installed sinks set.
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::enabled_slow(level, target);
}

// Function form of an event outside any span (fields built eagerly).
void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

namespace detail {
void dispatch(Level level, std::string_view target, const Span* span, std::string_view message,
              std::span<const Field> fields);

template <class... F>
void emit(Level level, std::string_view target, const Span* span, std::string_view message,
          F&&... fields) {
  std::array<Field, sizeof...(F)> arr{Field(std::forward<F>(fields))...};
  dispatch(level, target, span, message, std::span<const Field>(arr.data(), arr.size()));
}

template <class... F>
Span make_span(Level level, std::string_view target, std::string_view name, const Span* parent,
               F&&... fields) {
  std::vector<Field> v;
  v.reserve(sizeof...(F));
  (v.push_back(Field(std::forward<F>(fields))), ...);
  return Span::make(level, target, name, std::move(v), parent);
}
}  // namespace detail

}  // namespace korvane::log

// ---------------------------------------------------------------------------
// Macros. `target` is evaluated twice: pass a constant. Message and fields are
// evaluated only when the event is enabled. The message may be any expression
// convertible to std::string_view (e.g. fmt::format(...)).

#define KLOG_EVENT_IN_IMPL_(span_ptr, level, target, message, ...)       \
  do {                                                                   \
    if (::korvane::log::enabled((level), (target))) {                    \
      ::korvane::log::detail::emit((level), (target), (span_ptr),        \
                                   (message)__VA_OPT__(, ) __VA_ARGS__); \
    }                                                                    \
  } while (0)

// An event outside any span: KLOG_EVENT(Level::kWarn, target, message, fields...).
#define KLOG_EVENT(level, target, message, ...) \
  KLOG_EVENT_IN_IMPL_(nullptr, level, target, message __VA_OPT__(, ) __VA_ARGS__)
// An event in a span (a log::Span lvalue): KLOG_EVENT_IN(span, level, target, message, fields...).
#define KLOG_EVENT_IN(span, level, target, message, ...) \
  KLOG_EVENT_IN_IMPL_(&(span), level, target, message __VA_OPT__(, ) __VA_ARGS__)

#define KLOG_TRACE(target, message, ...) \
  KLOG_EVENT(::korvane::log::Level::kTrace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) \
  KLOG_EVENT(::korvane::log::Level::kDebug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO(target, message, ...) \
  KLOG_EVENT(::korvane::log::Level::kInfo, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN(target, message, ...) \
  KLOG_EVENT(::korvane::log::Level::kWarn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR(target, message, ...) \
  KLOG_EVENT(::korvane::log::Level::kError, target, message __VA_OPT__(, ) __VA_ARGS__)

#define KLOG_TRACE_IN(span, target, message, ...) \
  KLOG_EVENT_IN(span, ::korvane::log::Level::kTrace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG_IN(span, target, message, ...) \
  KLOG_EVENT_IN(span, ::korvane::log::Level::kDebug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO_IN(span, target, message, ...) \
  KLOG_EVENT_IN(span, ::korvane::log::Level::kInfo, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN_IN(span, target, message, ...) \
  KLOG_EVENT_IN(span, ::korvane::log::Level::kWarn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR_IN(span, target, message, ...) \
  KLOG_EVENT_IN(span, ::korvane::log::Level::kError, target, message __VA_OPT__(, ) __VA_ARGS__)

// Spans; each expression yields a log::Span. Fields are built only when the
// span is enabled.
//   log::Span s = KLOG_SPAN(Level::kInfo, target, "name", fields...);           // root
//   log::Span c = KLOG_SPAN_IN(parent, Level::kDebug, target, "name", fields...);  // child
#define KLOG_SPAN_IMPL_(parent_ptr, level, target, name, ...)                      \
  (::korvane::log::enabled((level), (target))                                      \
       ? ::korvane::log::detail::make_span((level), (target), (name),              \
                                           (parent_ptr)__VA_OPT__(, ) __VA_ARGS__) \
       : ::korvane::log::Span::disabled_child(parent_ptr))
#define KLOG_SPAN(level, target, name, ...) \
  KLOG_SPAN_IMPL_(nullptr, level, target, name __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_SPAN_IN(parent, level, target, name, ...) \
  KLOG_SPAN_IMPL_(&(parent), level, target, name __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO_SPAN(target, name, ...) \
  KLOG_SPAN(::korvane::log::Level::kInfo, target, name __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO_SPAN_IN(parent, target, name, ...) \
  KLOG_SPAN_IN(parent, ::korvane::log::Level::kInfo, target, name __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG_SPAN(target, name, ...) \
  KLOG_SPAN(::korvane::log::Level::kDebug, target, name __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG_SPAN_IN(parent, target, name, ...) \
  KLOG_SPAN_IN(parent, ::korvane::log::Level::kDebug, target, name __VA_OPT__(, ) __VA_ARGS__)
