#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/quote.h"
#include "testing/support/wait_limit.h"

namespace korvane::log {
namespace {

using korvane::testing::join_within;
using std::chrono::system_clock;

// 2024-03-05T07:08:09.012345Z
const system_clock::time_point kTime =
    system_clock::time_point(std::chrono::seconds(1709622489)) + std::chrono::microseconds(12345);

std::string line(const EventView& ev, const Filter& filter = Filter::all()) {
  return format_line(ev, filter, kTime);
}

SpanData span(std::string_view name, std::vector<Field> fields,
              std::shared_ptr<const SpanData> parent = nullptr, Level level = Level::kInfo,
              std::string_view target = "korvane_sdk::client::master") {
  return SpanData{level, target, name, std::move(fields), std::move(parent)};
}

TEST(LogLine, EventFieldsTextDisplayAndNames) {
  const Field fields[] = {
      text("path", "/a \"b\"\\c\n\t"),
      display("attempt", 2u),
      display("ok", true),
      display("error", std::string("gRPC error: [unavailable] down")),
      text("log.target", "dropped"),
      text("r#type", "x"),
      display("message", "second message"),
  };
  EventView ev{Level::kWarn, "korvane_sdk::config", "first message", fields, nullptr};
  EXPECT_EQ(line(ev),
            "2024-03-05T07:08:09.012345Z  WARN korvane_sdk::config: first message "
            "path=\"/a \\\"b\\\"\\\\c\\n\\t\" attempt=2 ok=true "
            "error=gRPC error: [unavailable] down type=\"x\" second message\n");
}

TEST(LogLine, LevelColumnsUnknownTimeAndBareEvent) {
  const struct {
    Level level;
    const char* column;
  } cases[] = {{.level = Level::kTrace, .column = "TRACE"},
               {.level = Level::kDebug, .column = "DEBUG"},
               {.level = Level::kInfo, .column = " INFO"},
               {.level = Level::kWarn, .column = " WARN"},
               {.level = Level::kError, .column = "ERROR"}};
  for (const auto& c : cases) {
    EventView ev{c.level, "t", "m", {}, nullptr};
    EXPECT_EQ(format_line(ev, Filter::all(), std::nullopt),
              std::string("<unknown time> ") + c.column + " t: m\n");
  }
  // No message and only dropped fields: nothing after the target's ": ".
  const Field only_log[] = {text("log.file", "x.rs")};
  EXPECT_EQ(line(EventView{Level::kInfo, "t", "", only_log, nullptr}),
            "2024-03-05T07:08:09.012345Z  INFO t: \n");
  // Fields without a message do not start with a blank.
  const Field one[] = {display("n", 1)};
  EXPECT_EQ(line(EventView{Level::kInfo, "t", "", one, nullptr}),
            "2024-03-05T07:08:09.012345Z  INFO t: n=1\n");
}

TEST(LogLine, SpansOutermostFirstAndFilteredSpansLeftOut) {
  auto outer = std::make_shared<const SpanData>(
      span("get_status", {text("path", "/x"), display("recursive", false)}));
  auto quiet =
      std::make_shared<const SpanData>(span("pick", {display("n", 3)}, outer, Level::kDebug));
  auto inner = std::make_shared<const SpanData>(span("read_block", {}, quiet));
  EventView ev{Level::kWarn, "korvane_sdk::client::worker", "boom", {}, inner.get()};

  EXPECT_EQ(line(ev),
            "2024-03-05T07:08:09.012345Z  WARN "
            "get_status{path=\"/x\" recursive=false}:pick{n=3}:read_block: "
            "korvane_sdk::client::worker: boom\n");
  // A sink whose filter would not have recorded the DEBUG span does not show it.
  EXPECT_EQ(line(ev, *Filter::parse("info")),
            "2024-03-05T07:08:09.012345Z  WARN "
            "get_status{path=\"/x\" recursive=false}:read_block: "
            "korvane_sdk::client::worker: boom\n");
}

// A bare value (a display field, the message, a span's display field) comes
// from callers and servers too: a path or an error text with a line break or
// a terminal escape must not start a line of its own or restyle the terminal.
TEST(LogLine, BareValuesCannotBreakTheLine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {.in = "x\n2024-03-05T07:08:09.000000Z ERROR forged",
       .out = "x\\n2024-03-05T07:08:09.000000Z ERROR forged"},
      {.in = "a\rb", .out = "a\\rb"},
      {.in = std::string("a\0b", 3), .out = "a\\0b"},
      {.in = "\x1b[31mred\x1b[0m\x7f", .out = "\\u{1b}[31mred\\u{1b}[0m\\u{7f}"},
      {.in = "nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9",
       .out = "nel\\u{85} ls\\u{2028} ps\\u{2029}"},
      // Everything else stays as it displays: tab, quotes, backslashes, other text.
      {.in = "t\tq\"b\\ caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0 \xff",
       .out = "t\tq\"b\\ caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0 \xff"},
  };
  for (const auto& c : cases) {
    const Field fields[] = {display("error", c.in), display("message", c.in)};
    auto sp = std::make_shared<const SpanData>(span("op", {display("path", c.in)}));
    const std::string msg = "m " + c.in;
    EventView ev{Level::kWarn, "t", msg, fields, sp.get()};
    EXPECT_EQ(line(ev), "2024-03-05T07:08:09.012345Z  WARN op{path=" + c.out + "}: t: m " + c.out +
                            " error=" + c.out + " " + c.out + "\n")
        << c.out;
  }
}

TEST(LogLine, TimestampIsUtcWithMicroseconds) {
  const struct {
    system_clock::time_point t;
    const char* expected;
  } cases[] = {
      {.t = system_clock::time_point{}, .expected = "1970-01-01T00:00:00.000000Z"},
      {.t = system_clock::time_point(std::chrono::seconds(951825599)) +
            std::chrono::nanoseconds(999999999),
       .expected = "2000-02-29T11:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    EventView ev{Level::kInfo, "t", "m", {}, nullptr};
    EXPECT_EQ(format_line(ev, Filter::all(), c.t), std::string(c.expected) + "  INFO t: m\n");
  }
}

TEST(Quoted, EscapesLikeTheLogAndReprs) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {.in = "", .out = R"("")"},
      {.in = "plain/path", .out = R"("plain/path")"},
      {.in = "a\"b\\c'd", .out = R"("a\"b\\c'd")"},
      {.in = std::string("\t\r\n\0", 4), .out = R"("\t\r\n\0")"},
      {.in = "\x01\x1f\x7f", .out = R"("\u{1}\u{1f}\u{7f}")"},
      {.in = "\xc2\x85", .out = R"("\u{85}")"},  // C1 control
      {.in = "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       .out = "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {.in = "e\xcc\x81", .out = R"("e\u{301}")"},  // combining acute accent
      {.in = "a\xe2\x80\x8b"
             "b",
       .out = R"("a\u{200b}b")"},                      // zero-width space (format char)
      {.in = "\xe2\x80\xa8", .out = R"("\u{2028}")"},  // line separator
      {.in = "\xc2\xa0", .out = R"("\u{a0}")"},        // no-break space
      {.in = "\xff"
             "a\xc3",
       .out = "\"\xef\xbf\xbd"
              "a\xef\xbf\xbd\""},  // invalid bytes become U+FFFD
      {.in = "\xed\xa0\x80",
       .out = "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(log::quoted(c.in), c.out) << c.out;
}

struct WithToString {
  std::string to_string() const { return "via to_string"; }
};
enum class Hint { kSequential };
std::ostream& operator<<(std::ostream& os, Hint) { return os << "Sequential"; }

TEST(DisplayField, RendersValuesBare) {
  using namespace std::chrono_literals;
  const struct {
    Field field;
    const char* expected;
  } cases[] = {
      {.field = display("d", 0ns), .expected = "0ns"},
      {.field = display("d", 7ns), .expected = "7ns"},
      {.field = display("d", 1500ns), .expected = "1.5\u00b5s"},
      {.field = display("d", 250ms), .expected = "250ms"},
      {.field = display("d", 1500ms), .expected = "1.5s"},
      {.field = display("d", 1s), .expected = "1s"},  // not "1000ms"
      {.field = display("d", -1500ns), .expected = "-1.5\u00b5s"},
      {.field = display("d", std::chrono::nanoseconds::min()),
       .expected = "-9223372036.854775808s"},
      {.field = display("d", 1s + 1ns), .expected = "1.000000001s"},
      {.field = display("d", 60s), .expected = "60s"},
      {.field = display("n", -3), .expected = "-3"},
      {.field = display("b", false), .expected = "false"},
      {.field = display("s", WithToString{}), .expected = "via to_string"},
      {.field = display("h", Hint::kSequential), .expected = "Sequential"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.value, c.expected);
    EXPECT_FALSE(c.field.is_text);
  }
}

TEST(FdSink, WritesWholeLineInOnePiece) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = fd_sink(fds[1], [] { return std::optional(kTime); });
  const Field fields[] = {display("n", 1)};
  sink->write(EventView{Level::kError, "korvane_sdk::io::writer", "oops", fields, nullptr},
              Filter::all());
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(got, "2024-03-05T07:08:09.012345Z ERROR korvane_sdk::io::writer: oops n=1\n");

  // A closed descriptor is ignored, not reported.
  auto broken = fd_sink(-1);
  broken->write(EventView{Level::kError, "t", "m", {}, nullptr}, Filter::all());
}

// A line longer than the pipe's buffer needs several write(2) calls; another
// thread's line must not land between them.
TEST(FdSink, LongLinesOfManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  auto sink = fd_sink(fds[1], [] { return std::optional(kTime); });
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 8;
  constexpr std::size_t kFieldSize = 200'000;  // about three pipe buffers
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const Field fields[] = {display("v", std::string(kFieldSize, static_cast<char>('a' + t)))};
      for (int i = 0; i < kLinesEach; ++i) {
        sink->write(EventView{Level::kInfo, "t", "m", fields, nullptr}, Filter::all());
      }
    });
  }
  for (auto& w : writers) join_within(w);
  close(fds[1]);
  join_within(reader);
  close(fds[0]);

  const std::string head = "2024-03-05T07:08:09.012345Z  INFO t: m v=";
  int lines = 0;
  for (std::size_t pos = 0; pos < got.size(); ++lines) {
    const std::size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string_view l(got.data() + pos, end - pos);
    ASSERT_EQ(l.size(), head.size() + kFieldSize) << "line " << lines;
    ASSERT_TRUE(l.starts_with(head)) << "line " << lines;
    const char letter = l[head.size()];
    ASSERT_EQ(l.find_first_not_of(letter, head.size()), std::string_view::npos) << "line " << lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLinesEach);
}

// Standard error may be a non-blocking pipe (set so by a process sharing it):
// a full pipe answers EAGAIN mid-line. The sink waits for room and finishes
// the line instead of dropping its rest, which would glue the next line onto
// the torn one.
TEST(FdSink, NonBlockingFullPipeStillGetsTheWholeLine) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // A limit far beyond any scheduling delay: the reader below starts late.
  auto sink = fd_sink(
      fds[1], [] { return std::optional(kTime); }, std::chrono::minutes(2));
  const std::string value(3 * static_cast<std::size_t>(capacity), 'x');
  std::thread writer([&] {
    const Field fields[] = {display("v", value)};
    for (int i = 0; i < 2; ++i) {
      sink->write(EventView{Level::kInfo, "t", "m", fields, nullptr}, Filter::all());
    }
  });
  // Read only once the writer has filled the pipe: its next write(2) finds no
  // room.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int queued = 0; queued < capacity;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pipe never filled";
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
    if (queued < capacity) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string one = "2024-03-05T07:08:09.012345Z  INFO t: m v=" + value + "\n";
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    pollfd p{fds[0], POLLIN, 0};
    while (got.size() < 2 * one.size() && poll(&p, 1, 10'000) == 1) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
  });
  join_within(writer);
  close(fds[1]);
  join_within(reader);
  close(fds[0]);
  EXPECT_EQ(got.size(), 2 * one.size());
  EXPECT_TRUE(got == one + one) << "the lines were torn";

  // Nobody reads at all: the wait for room ends, and the caller goes on.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  while (write(fds[1], value.data(), value.size()) > 0) {
  }
  auto stuck = fd_sink(
      fds[1], [] { return std::optional(kTime); }, std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  stuck->write(EventView{Level::kInfo, "t", "m", {}, nullptr}, Filter::all());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  close(fds[1]);
  close(fds[0]);
}

// Another thread is stuck mid-line on a full pipe when the process forks: the
// child, which has only the forking thread, must still be able to log.
TEST(FdSink, ForkedChildLogsWhileAnotherThreadWasMidLine) {
  int stuck[2];
  int child_out[2];
  ASSERT_EQ(pipe(stuck), 0);
  ASSERT_EQ(pipe(child_out), 0);
  const int capacity = fcntl(stuck[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  auto stuck_sink = fd_sink(stuck[1], [] { return std::optional(kTime); });
  std::thread writer([&] {
    const Field fields[] = {display("v", std::string(4 * capacity, 'x'))};
    stuck_sink->write(EventView{Level::kInfo, "t", "m", fields, nullptr}, Filter::all());
  });
  // The writer is inside its line once the pipe is full.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int queued = 0; queued < capacity;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pipe never filled";
    ASSERT_EQ(ioctl(stuck[0], FIONREAD, &queued), 0);
    if (queued < capacity) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto sink = fd_sink(child_out[1], [] { return std::optional(kTime); });
    sink->write(EventView{Level::kWarn, "t", "from the child", {}, nullptr}, Filter::all());
    _exit(0);
  }
  close(child_out[1]);
  pollfd p{child_out[0], POLLIN, 0};
  const bool answered = poll(&p, 1, 10'000) == 1;
  std::string got;
  char buf[256];
  if (answered) {
    for (ssize_t n; (n = read(child_out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  } else {
    kill(pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(answered) << "the child hung on the log line lock";
  EXPECT_EQ(got, "2024-03-05T07:08:09.012345Z  WARN t: from the child\n");

  // Let the parent's writer finish its line.
  std::thread drain([&] {
    char big[65536];
    while (read(stuck[0], big, sizeof big) > 0) {
    }
  });
  join_within(writer);
  close(stuck[1]);
  join_within(drain);
  close(stuck[0]);
  close(child_out[0]);
}

}  // namespace
}  // namespace korvane::log
