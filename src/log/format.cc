// The text line of an event.

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "log/log.h"
#include "log/quote.h"

namespace korvane::log {
namespace {

void append_time(std::string& out, std::optional<std::chrono::system_clock::time_point> time) {
  if (!time) {
    out += "<unknown time>";
    return;
  }
  using namespace std::chrono;
  const auto since_epoch = time->time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    out += "<unknown time>";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros);
}

// Writes the fields as "name=value" separated by single spaces; the field
// named message is written bare, "log." fields are skipped, "r#" is dropped.
void append_fields(std::string& out, std::string_view message, std::span<const Field> fields) {
  bool first = true;
  const auto pad = [&] {
    if (!first) out.push_back(' ');
    first = false;
  };
  if (!message.empty()) {
    pad();
    out += message;
  }
  for (const Field& f : fields) {
    std::string_view name = f.name;
    if (name.starts_with("log.")) continue;
    pad();
    if (name == "message") {
      out += f.value;
      continue;
    }
    if (name.starts_with("r#")) name.remove_prefix(2);
    out += name;
    out.push_back('=');
    if (f.is_text) {
      append_quoted(out, f.value);
    } else {
      out += f.value;
    }
  }
}

void append_spans(std::string& out, const SpanData* innermost, const Filter& filter) {
  std::vector<const SpanData*> chain;
  for (const SpanData* s = innermost; s != nullptr; s = s->parent.get()) {
    // A span this sink's filter turns off was never part of its view.
    if (filter.enabled(s->level, s->target)) chain.push_back(s);
  }
  if (chain.empty()) return;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const SpanData& s = **it;
    out += s.name;
    std::string fields;
    append_fields(fields, {}, s.fields);
    if (!fields.empty()) {
      out.push_back('{');
      out += fields;
      out.push_back('}');
    }
    out.push_back(':');
  }
  out.push_back(' ');
}

}  // namespace

std::string format_line(const EventView& event, const Filter& filter,
                        std::optional<std::chrono::system_clock::time_point> time) {
  std::string out;
  out.reserve(128);
  append_time(out, time);
  out.push_back(' ');
  out += level_column(event.level);
  out.push_back(' ');
  append_spans(out, event.span, filter);
  out += event.target;
  out += ": ";
  append_fields(out, event.message, event.fields);
  out.push_back('\n');
  return out;
}

}  // namespace korvane::log
