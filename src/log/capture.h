#pragma once

// Test support: capture log events in-process, whether or not the default
// subscriber is installed. Usable from the tests of any subsystem:
//
//   log::CaptureScope capture;                 // everything, trace and up
//   ... run the code ...
//   auto warns = capture.find(log::Level::kWarn, "reconnect failed; will retry reconnect on next
//   attempt"); ASSERT_EQ(warns.size(), 1u); EXPECT_EQ(warns[0].field("attempt"), "2");
//   EXPECT_EQ(warns[0].spans.back().name, "get_status");
//
// A scope sees the events of every thread while it lives. Several scopes may
// be open at once; each sees every event its filter passes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace korvane::log {

struct CapturedField {
  std::string name;   // as recorded (a leading "r#" kept)
  std::string value;  // raw value: text unquoted, display as shown
  bool is_text = false;
};

struct CapturedSpan {
  Level level;
  std::string target;
  std::string name;
  std::vector<CapturedField> fields;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;
  std::vector<CapturedSpan> spans;  // enclosing recorded spans, outermost first
  std::string line;                 // the formatted line, "\n" included

  // The raw value of the first field with this name, if any.
  std::optional<std::string> field(std::string_view name) const;
  bool has_field(std::string_view name) const { return field(name).has_value(); }
};

class CaptureScope {
 public:
  // Captures what `filter` passes; `clock` stamps the formatted lines (pass a
  // fixed clock to compare whole lines).
  explicit CaptureScope(Filter filter = Filter::all(), Clock clock = system_clock());
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  // Snapshots of what was captured so far, in emission order.
  std::vector<CapturedEvent> events() const;
  std::vector<std::string> lines() const;
  // Events with this level and exact message.
  std::vector<CapturedEvent> find(Level level, std::string_view message) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::uint64_t id_;
};

}  // namespace korvane::log
