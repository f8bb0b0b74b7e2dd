// The text line of an event.

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "log/log.h"
#include "log/quote.h"
#include "text/utf8.h"

namespace korvane::log {
namespace {

// Whether a character would end the line or drive the terminal: control
// characters other than tab (C0, DEL, C1) and the Unicode line and paragraph
// separators.
bool breaks_line(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// A value written bare (the message, a display field) as it displays, except
// that the characters of breaks_line take their quoted escapes: a path or a
// server's error text holding a line feed must not forge a line of its own.
void append_bare(std::string& out, std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    // Bytes that can begin such a character: C0 and DEL, 0xC2 (C1), 0xE2 (U+2028/9).
    std::size_t run = i;
    while (run < value.size()) {
      const auto b = static_cast<unsigned char>(value[run]);
      if ((b < 0x20 && b != '\t') || b == 0x7F || b == 0xC2 || b == 0xE2) break;
      ++run;
    }
    out.append(value.substr(i, run - i));
    if (run == value.size()) break;
    const text::Utf8Char c = text::decode_utf8(value, run);
    const std::string_view raw = value.substr(run, c.length);
    i = run + c.length;
    if (c.valid && breaks_line(c.value)) {
      // The quoted form minus its quotes.
      const std::string q = quoted(raw);
      out.append(q, 1, q.size() - 2);
    } else {
      out.append(raw);
    }
  }
}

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
    append_bare(out, message);
  }
  for (const Field& f : fields) {
    std::string_view name = f.name;
    if (name.starts_with("log.")) continue;
    pad();
    if (name == "message") {
      append_bare(out, f.value);
      continue;
    }
    if (name.starts_with("r#")) name.remove_prefix(2);
    out += name;
    out.push_back('=');
    if (f.is_text) {
      append_quoted(out, f.value);
    } else {
      append_bare(out, f.value);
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
