/*
 * Runs server-streaming and bidirectional calls against a LoopbackServer whose handlers are
 * lambdas inside the tests, and checks the messages, the final status and what the server notices.
 * The handlers report back through promises, so a test can wait until the server has reached a
 * known point before it cancels, reads or drops the call. Client coroutines run to completion
 * through run_outside_runtime, which hands their result to the test body. Two rules recur: once a
 * stream has ended, later reads repeat the same end, and a caller that gives up on a call makes
 * the server see a cancel. The 20s bounds in the handlers are there to keep a failed test from
 * hanging.
 */
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "testing/support/loopback_server.h"
#include "testing/support/matchers.h"
#include "testing/support/run.h"

namespace korvane::rpc {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::get_within;
using korvane::testing::IsOk;
using korvane::testing::join_within;
using korvane::testing::wait_within;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using korvane::testing::connect;
using korvane::testing::ends_aborted;
using korvane::testing::LoopbackServer;
using korvane::testing::run_outside_runtime;
using korvane::testing::ServerCall;
using korvane::testing::to_buffer;
using korvane::testing::to_string;
namespace asio = boost::asio;

// The path has to equal the string given to LoopbackServer::handle, since that is how a call finds
// its handler.
constexpr MethodDescriptor kList{"/t.S/List", "t.S", "List", CallKind::kServerStreaming};
constexpr MethodDescriptor kChat{"/t.S/Chat", "t.S", "Chat", CallKind::kBidiStreaming};

// Everything a stream yields until it ends: the messages, then "<end>" or
// "<status CODE: message>".
template <class Next>
asio::awaitable<std::vector<std::string>> drain(Next next) {
  // The end marker is pushed as the last element whichever way the stream ends, so the vector is
  // never empty and callers may use back() on it.
  std::vector<std::string> seen;
  for (;;) {
    // A ReadResult has three outcomes: an error carrying the call's status, an empty optional for
    // a clean end, or a message. The error must be ruled out before the optional is looked at.
    ReadResult item = co_await next();
    if (!item) {
      seen.push_back("<status " + std::to_string(item.error().error_code()) + ": " +
                     item.error().error_message() + ">");
      co_return seen;
    }
    if (!item->has_value()) {
      seen.push_back("<end>");
      co_return seen;
    }
    // The first star unwraps the result and the second the optional; both were checked above.
    seen.push_back(to_string(**item));
  }
}

TEST(RpcServerStreaming, MessagesThenTheCallsEnd) {
  // One case: what the handler writes, the status it finishes with, and what drain() must return.
  // The number in a status marker is the gRPC code, so 5 is NOT_FOUND and 11 is OUT_OF_RANGE.
  struct Row {
    const char* name;
    std::vector<std::string> sent;
    grpc::Status end;
    std::vector<std::string> seen;
  };
  // In the oversize case 4194305 is one byte more than 4 * 1024 * 1024 = 4194304. The client
  // refuses that message, so its own status 11 replaces the server's OK and "never read" does not
  // show up. The empty string in the second case must come out as a message, not as an end.
  const Row rows[] = {
      {.name = "empty stream", .sent = {}, .end = grpc::Status::OK, .seen = {"<end>"}},
      {.name = "three messages",
       .sent = {"a", "", "c"},
       .end = grpc::Status::OK,
       .seen = {"a", "", "c", "<end>"}},
      {.name = "error after messages",
       .sent = {"a", "b"},
       .end = grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"),
       .seen = {"a", "b", "<status 5: gone>"}},
      {.name = "oversize item",
       .sent = {"a", std::string(4194305, 'x'), "never read"},
       .end = grpc::Status::OK,
       .seen = {"a",
                "<status 11: Error, decoded message length too large: found 4194305 bytes, the "
                "limit is: "
                "4194304 bytes>"}},
  };
  for (const auto& row : rows) {
    LoopbackServer server;
    std::string request;
    server.handle("/t.S/List", [&](ServerCall& c) {
      request = c.read().value_or("<none>");
      EXPECT_FALSE(c.read().has_value());  // the client half-closed after its one request
      for (const auto& m : row.sent) c.write(m);
      c.finish(row.end);
    });
    // The Channel from connect() is a temporary that is gone after this statement, so the stream
    // has to keep working without the caller holding one.
    auto stream = ServerStream::open(connect(server), kList, to_buffer("req"));
    // start() is OK even for the rows that end in an error, because there the error comes after
    // messages and so after the head.
    EXPECT_TRUE(run_outside_runtime(stream.start()).ok()) << row.name;
    auto seen = run_outside_runtime(drain([&] { return stream.next(); }));
    EXPECT_EQ(seen, row.seen) << row.name;
    // The end (or failure) is sticky.
    EXPECT_EQ(run_outside_runtime(drain([&] { return stream.next(); })).back(), row.seen.back())
        << row.name;
    // The handler stores the request before it writes or finishes, so by the time the stream has
    // been drained the value is settled.
    EXPECT_EQ(request, "req");
  }
}

// The reader starts only once the size failure has cancelled the call (the
// server has seen the cancel), so the message before the oversized one is
// sure to be waiting unread in the layer's buffer.
TEST(RpcStreams, AnOversizedMessageEndsTheStreamAfterTheMessagesBeforeIt) {
  const std::string too_large =
      "<status 11: Error, decoded message length too large: found 4194305 bytes, the limit is: "
      "4194304 bytes>";
  // One case: which kind of call to open, whether the caller cancels before reading, and what is
  // then left to read.
  struct Row {
    const char* name;
    bool bidi;
    bool caller_cancels;  // before reading: the caller's cancel drops what is buffered
    std::vector<std::string> seen;
  };
  const Row rows[] = {
      {.name = "server streaming",
       .bidi = false,
       .caller_cancels = false,
       .seen = {"a", too_large}},
      {.name = "bidirectional", .bidi = true, .caller_cancels = false, .seen = {"a", too_large}},
      {.name = "cancelled by the caller",
       .bidi = true,
       .caller_cancels = true,
       .seen = {too_large}},
  };
  for (const auto& row : rows) {
    LoopbackServer server;
    std::promise<bool> saw_cancel;
    // Serves both paths. It never reads, so it makes no difference that only the server-streaming
    // call carries a request.
    auto handler = [&](ServerCall& c) {
      c.write("a");
      c.write(std::string(4194305, 'x'));
      // No one has read anything at this point, so a cancel seen here comes from the client
      // refusing the oversized message by itself.
      saw_cancel.set_value(c.wait_cancelled(20s));
    };
    server.handle("/t.S/List", handler);
    server.handle("/t.S/Chat", handler);
    Channel channel = connect(server);
    // Just one of the two is filled per row. They live outside the branch because the reading
    // lambda below refers to them until the end of the round.
    std::optional<ServerStream> list;
    std::optional<BidiCall> chat;
    if (row.bidi) {
      chat.emplace(BidiCall::open(channel, kChat));
    } else {
      list.emplace(ServerStream::open(channel, kList, to_buffer("req")));
    }
    ASSERT_TRUE(get_within(saw_cancel.get_future())) << row.name;
    // This dereferences chat, so a row with caller_cancels set must also have bidi set. The size
    // failure came first and stays the result: the cancel drops the buffered "a" but does not turn
    // the status into CANCELLED.
    if (row.caller_cancels) chat->cancel();
    auto next = [&] { return row.bidi ? chat->read() : list->next(); };
    EXPECT_EQ(run_outside_runtime(drain(next)), row.seen) << row.name;
    EXPECT_EQ(run_outside_runtime(drain(next)).back(), too_large) << row.name;  // sticky
    // finish() has to agree with the reads: both report the size failure as OUT_OF_RANGE, code 11.
    if (row.bidi) {
      EXPECT_EQ(run_outside_runtime(chat->finish()).error_code(), grpc::StatusCode::OUT_OF_RANGE)
          << row.name;
    }
  }
}

TEST(RpcServerStreaming, CancellingTheReaderCancelsTheCall) {
  LoopbackServer server;
  std::promise<void> wrote;
  std::promise<bool> saw_cancel;
  server.handle("/t.S/List", [&](ServerCall& c) {
    c.read();
    c.write("first");
    wrote.set_value();
    saw_cancel.set_value(c.wait_cancelled(20s));
  });
  auto stream = ServerStream::open(connect(server), kList, to_buffer("req"));
  auto first = run_outside_runtime(stream.next());
  ASSERT_TRUE(first && first->has_value());
  // The handler writes one message and then only waits, so this second next() has nothing to
  // deliver and is still pending when it is cancelled. Waiting for wrote first puts the cancel
  // after the server's write.
  EXPECT_TRUE(ends_aborted(stream.next(), [&] { wait_within(wrote.get_future()); }));
  EXPECT_TRUE(get_within(saw_cancel.get_future()));
  // The call itself ended cancelled.
  auto after = run_outside_runtime(stream.next());
  // The aborted wait does not leave the stream usable: a fresh next() gets the call's own
  // CANCELLED status.
  ASSERT_THAT(after, ErrorIs(grpc::StatusCode::CANCELLED));
}

// With a time-out of 200ms, the silent method sends no head and must fail with DEADLINE_EXCEEDED.
// The slow one sends "a" at once and "b" some 600ms later, and must still deliver both, because
// the limit stops counting when the head is in.
TEST(RpcStreams, RequestTimeOutBoundsTheWaitForTheHeadOnly) {
  LoopbackServer server;
  std::promise<bool> saw_cancel;
  server.handle("/t.S/Silent", [&](ServerCall& c) { saw_cancel.set_value(c.wait_cancelled(20s)); });
  server.handle("/t.S/Slow", [](ServerCall& c) {
    c.write("a");
    c.wait_cancelled(600ms);  // longer than the time-out, after the head
    c.write("b");
  });
  ChannelOptions options;
  options.address = server.address();
  options.request_timeout = 200ms;
  auto made = run_outside_runtime(connect_channel(options));
  ASSERT_TRUE(made);
  constexpr MethodDescriptor kSilent{"/t.S/Silent", "t.S", "Silent", CallKind::kServerStreaming};
  constexpr MethodDescriptor kSlow{"/t.S/Slow", "t.S", "Slow", CallKind::kServerStreaming};

  // The same checks for both kinds of call; the next argument hides that one reads with next() and
  // the other with read().
  auto check = [&](auto silent, auto slow, auto next) {
    grpc::Status head = run_outside_runtime(silent.start());
    EXPECT_EQ(head.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_TRUE(get_within(saw_cancel.get_future()));
    auto after = run_outside_runtime(next(silent));
    ASSERT_THAT(after, ErrorIs(grpc::StatusCode::DEADLINE_EXCEEDED));
    // The slow stream is drained without a start() of its own, so reading alone must be enough to
    // get past the head.
    EXPECT_EQ(run_outside_runtime(drain([&] { return next(slow); })),
              (std::vector<std::string>{"a", "b", "<end>"}));
  };
  {
    SCOPED_TRACE("server streaming");
    check(ServerStream::open(*made, kSilent, to_buffer("q")),
          ServerStream::open(*made, kSlow, to_buffer("q")),
          [](ServerStream& s) { return s.next(); });
  }
  {
    // A bidirectional call whose request side stays open.
    SCOPED_TRACE("bidirectional");
    // A promise can be fulfilled only once, so the second round needs a new one. The handler holds
    // the variable by reference and so sets the new promise. The swap must come before the calls
    // below are opened, and after the first check has waited for the old one.
    saw_cancel = std::promise<bool>();
    check(BidiCall::open(*made, kSilent), BidiCall::open(*made, kSlow),
          [](BidiCall& s) { return s.read(); });
  }
}

// Answers every request with "re:" + the request, then ends with OK.
void serve_echo(LoopbackServer& server) {
  server.handle("/t.S/Chat", [](ServerCall& c) {
    while (auto m = c.read()) c.write("re:" + *m);
    // Reached when read() has no more requests to give, so a caller that waits for the end must
    // half-close first.
    c.finish(grpc::Status::OK);
  });
}

TEST(RpcBidi, ConversationWithARequestQueuedBeforeStart) {
  LoopbackServer server;
  serve_echo(server);
  auto call = BidiCall::open(connect(server), kChat);
  // The coroutine reaches call through the closure object, not through its own frame, so talk has
  // to stay alive until the coroutine is done. It does, because run_outside_runtime(talk()) blocks
  // while talk is still in scope.
  auto talk = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // The first request goes out before anyone waits for the head.
    if (!co_await call.write(to_buffer("one"))) seen.push_back("<write failed>");
    grpc::Status head = co_await call.start();
    seen.push_back(head.ok() ? "<head>" : "<no head>");
    // Reads run one step behind writes: the first pass reads "re:one" and writes "two", the second
    // reads "re:two" and writes "three". "re:three" is left for the drain below.
    for (const char* m : {"two", "three"}) {
      auto reply = co_await call.read();
      seen.push_back(reply && reply->has_value() ? to_string(**reply) : "<?>");
      co_await call.write(to_buffer(m));
    }
    call.writes_done();
    // After the half-close a write is answered with false rather than an error or a wait, and the
    // reads that follow are not disturbed.
    EXPECT_FALSE(co_await call.write(to_buffer("after half-close")));
    auto rest = co_await drain([&] { return call.read(); });
    seen.insert(seen.end(), rest.begin(), rest.end());
    grpc::Status status = co_await call.finish();
    seen.push_back(status.ok() ? "<ok>" : status.error_message());
    co_return seen;
  };
  EXPECT_EQ(run_outside_runtime(talk()),
            (std::vector<std::string>{"<head>", "re:one", "re:two", "re:three", "<end>", "<ok>"}));
}

// send() queues without waiting, in one order with write(), and is refused
// once the request side is half-closed; nothing waits on what it queued.
TEST(RpcBidi, SentRequestsKeepTheirPlaceAmongWrittenOnes) {
  LoopbackServer server;
  serve_echo(server);
  auto call = BidiCall::open(connect(server), kChat);
  auto talk = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    if (!call.send(to_buffer("one"))) seen.push_back("<send refused>");
    if (!co_await call.write(to_buffer("two"))) seen.push_back("<write failed>");
    for (const char* m : {"three", "four"}) {
      if (!call.send(to_buffer(m))) seen.push_back("<send refused>");
    }
    call.writes_done();
    if (call.send(to_buffer("after half-close"))) seen.push_back("<sent after half-close>");
    // The replies show the order in which the server got the requests, so a send() that overtook
    // the write() or fell behind it would show up here.
    auto rest = co_await drain([&] { return call.read(); });
    seen.insert(seen.end(), rest.begin(), rest.end());
    // All four replies and the end have been read by now, so no request can still be queued and
    // the count must be 0.
    seen.push_back(std::to_string(call.queued_writes()));
    co_return seen;
  };
  EXPECT_EQ(run_outside_runtime(talk()),
            (std::vector<std::string>{"re:one", "re:two", "re:three", "re:four", "<end>", "0"}));
}

// A last request goes out with the half-close: the server reads it, then
// the end of the requests; nothing is sent after it.
TEST(RpcBidi, ALastRequestHalfClosesAfterItself) {
  LoopbackServer server;
  serve_echo(server);
  auto call = BidiCall::open(connect(server), kChat);
  auto talk = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    if (!call.send(to_buffer("one"))) seen.push_back("<send refused>");
    // No writes_done() follows. The echo handler finishes only after the requests have ended, so
    // the "<end>" expected below proves that send_last() did the half-close.
    if (!call.send_last(to_buffer("two"))) seen.push_back("<last refused>");
    if (call.send(to_buffer("after the last"))) seen.push_back("<sent after the last>");
    auto rest = co_await drain([&] { return call.read(); });
    seen.insert(seen.end(), rest.begin(), rest.end());
    co_return seen;
  };
  EXPECT_EQ(run_outside_runtime(talk()), (std::vector<std::string>{"re:one", "re:two", "<end>"}));
}

// A bounded wait that runs out ends as a cancelled one does (the server sees
// the cancel, later waits get CANCELLED) and says "timed out"; one that
// completes first yields its value.
TEST(RpcBidi, ABoundedWaitThatRunsOutCancelsTheCall) {
  enum class Wait { kRead, kWrite, kFinish };
  // Each kind of wait gets its own server and call, because running out of time ends the call for
  // good.
  for (Wait wait : {Wait::kRead, Wait::kWrite, Wait::kFinish}) {
    SCOPED_TRACE(static_cast<int>(wait));
    LoopbackServer server;
    std::promise<bool> saw_cancel;
    // The handler neither reads, writes nor finishes, so a read or a finish on the client has
    // nothing to complete it before the deadline.
    server.handle("/t.S/Chat", [&](ServerCall& c) { saw_cancel.set_value(c.wait_cancelled(20s)); });
    auto call = BidiCall::open(connect(server), kChat);
    const rt::Clock::time_point soon = rt::deadline_after(100ms);
    // A write waits once flow control stops taking data the server never reads.
    const grpc::ByteBuffer big = to_buffer(std::string(16 << 20, 'w'));
    bool timed_out = false;
    // The buffer is 16 << 20 = 16777216 bytes, enough for the write to be still waiting after
    // 100ms. The other two waits do not use it.
    switch (wait) {
      case Wait::kRead:
        timed_out = run_outside_runtime(call.read_until(soon)).timed_out();
        break;
      case Wait::kWrite:
        timed_out = run_outside_runtime(call.write_until(MessageBuffer(big), soon)).timed_out();
        break;
      case Wait::kFinish:
        timed_out = run_outside_runtime(call.finish_until(soon)).timed_out();
        break;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(get_within(saw_cancel.get_future()));
    // The time-out is reported only by the wait that ran out. The call itself ends as CANCELLED,
    // not as DEADLINE_EXCEEDED.
    EXPECT_EQ(run_outside_runtime(call.finish()).error_code(), grpc::StatusCode::CANCELLED);
  }
  LoopbackServer server;
  serve_echo(server);
  auto call = BidiCall::open(connect(server), kChat);
  // One deadline is shared by the three waits below, which are expected to finish long before it.
  const rt::Clock::time_point later = rt::deadline_after(20s);
  // A Timed value may be dereferenced only after timed_out() has been ruled out, hence the ASSERT
  // before each star. What is inside is the plain result of the wait, here the bool that write()
  // gives.
  rt::Timed<bool> written = run_outside_runtime(call.write_until(to_buffer("one"), later));
  ASSERT_FALSE(written.timed_out());
  EXPECT_TRUE(*written);
  rt::Timed<ReadResult> read = run_outside_runtime(call.read_until(later));
  ASSERT_FALSE(read.timed_out());
  const ReadResult& reply = *read;
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(to_string(**reply), "re:one");
  // Without the half-close the echo handler would go on reading and finish_until would run into
  // the deadline.
  call.writes_done();
  rt::Timed<grpc::Status> finished = run_outside_runtime(call.finish_until(later));
  ASSERT_FALSE(finished.timed_out());
  EXPECT_THAT(*finished, IsOk());
}

// A call let go of ends by itself when its server ends it: the server sees
// the end of the requests, never a cancel. One whose server does not end
// it is cancelled after the grace.
TEST(RpcBidi, ALingeringCallEndsCleanlyOrIsCancelledAfterItsGrace) {
  {
    LoopbackServer server;
    std::promise<bool> cancelled_at_end;
    server.handle("/t.S/Chat", [&](ServerCall& c) {
      // The test never calls writes_done(), so this loop ends only if linger() half-closes the
      // request side, or if the call is cancelled, which the check below would reveal.
      while (c.read()) {
      }
      c.write("nobody reads this");
      // A wait of 0ms just asks whether a cancel has arrived by now. The client's grace is 20s, so
      // a cancel at this point could not come from the grace running out.
      cancelled_at_end.set_value(c.wait_cancelled(0ms));
      c.finish(grpc::Status::OK);
    });
    auto call = BidiCall::open(connect(server), kChat);
    ASSERT_TRUE(call.send(to_buffer("one")));
    call.linger(20s);
    EXPECT_FALSE(get_within(cancelled_at_end.get_future()));
  }
  {
    LoopbackServer server;
    std::promise<bool> saw_cancel;
    server.handle("/t.S/Chat", [&](ServerCall& c) {
      while (c.read()) {
      }
      // The requests have ended but the handler does not finish, so only the end of the 100ms
      // grace can release it. The 20s bound leaves ample room for that.
      saw_cancel.set_value(c.wait_cancelled(20s));
    });
    auto call = BidiCall::open(connect(server), kChat);
    call.linger(100ms);
    EXPECT_TRUE(get_within(saw_cancel.get_future()));
  }
}

TEST(RpcBidi, StartTellsAFailureBeforeTheStreamFromALaterOne) {
  // One case: whether the server sends its head before failing, what start() then reports, and how
  // the reads end.
  struct Row {
    const char* name;
    bool head_first;
    std::string start_status;  // "" for OK
    std::string read_result;
  };
  const Row rows[] = {
      {.name = "fails before its stream existed",
       .head_first = false,
       .start_status = "denied",
       .read_result = "<status 16: denied>"},
      {.name = "fails after the head",
       .head_first = true,
       .start_status = "",
       .read_result = "<status 16: denied>"},
  };
  for (const auto& row : rows) {
    LoopbackServer server;
    server.handle("/t.S/Chat", [&](ServerCall& c) {
      // This line is the whole difference between the rows. With it the client gets a head and
      // start() succeeds; without it the failure is the first thing to arrive and start() returns
      // it.
      if (row.head_first) c.send_initial_metadata();
      c.finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "denied"));
    });
    auto call = BidiCall::open(connect(server), kChat);
    grpc::Status head = run_outside_runtime(call.start());
    EXPECT_EQ(head.error_message(), row.start_status) << row.name;
    EXPECT_EQ(head.ok(), row.start_status.empty()) << row.name;
    // Reads and finish() report the failure in both rows, so a caller that ignores start() still
    // learns of it.
    EXPECT_EQ(run_outside_runtime(drain([&] { return call.read(); })).back(), row.read_result)
        << row.name;
    EXPECT_EQ(run_outside_runtime(call.finish()).error_code(), grpc::StatusCode::UNAUTHENTICATED)
        << row.name;
  }
}

TEST(RpcBidi, CancellingAnyWaitCancelsTheCall) {
  enum class Wait { kStart, kRead, kWrite, kFinish, kDrop };
  for (Wait wait : {Wait::kStart, Wait::kRead, Wait::kWrite, Wait::kFinish, Wait::kDrop}) {
    SCOPED_TRACE(static_cast<int>(wait));
    LoopbackServer server;
    std::promise<void> arrived;
    std::promise<bool> saw_cancel;
    server.handle("/t.S/Chat", [&](ServerCall& c) {
      arrived.set_value();
      saw_cancel.set_value(c.wait_cancelled(20s));
    });
    auto call = BidiCall::open(connect(server), kChat);
    // The cancel has to wait until the handler is running, otherwise the call could end before the
    // server ever sees it and saw_cancel would stay unset. get_future() may be called once per
    // promise, so this may run once per round.
    auto until_arrived = [&] { wait_within(arrived.get_future()); };
    // A write waits once flow control stops taking data the server never reads.
    const grpc::ByteBuffer big = to_buffer(std::string(16 << 20, 'w'));
    switch (wait) {
      case Wait::kStart:
        EXPECT_TRUE(ends_aborted(call.start(), until_arrived));
        break;
      case Wait::kRead:
        EXPECT_TRUE(ends_aborted(call.read(), until_arrived));
        break;
      case Wait::kWrite:
        EXPECT_TRUE(ends_aborted(call.write(MessageBuffer(big)), until_arrived));
        break;
      case Wait::kFinish:
        EXPECT_TRUE(ends_aborted(call.finish(), until_arrived));
        break;
      // No wait is pending here. The call is moved into a local whose scope ends at once, so its
      // destruction is what must cancel the call.
      case Wait::kDrop:
        until_arrived();
        { BidiCall dropped = std::move(call); }
        break;
    }
    EXPECT_TRUE(get_within(saw_cancel.get_future()));
    // In the drop case call has been moved from, so it must not be used again.
    if (wait != Wait::kDrop) {
      EXPECT_EQ(run_outside_runtime(call.finish()).error_code(), grpc::StatusCode::CANCELLED);
      EXPECT_FALSE(run_outside_runtime(call.write(to_buffer("late"))));
    }
  }
}

TEST(RpcBidi, ServerGoingAwayMidStreamIsUnavailable) {
  LoopbackServer server;
  std::promise<void> arrived;
  server.handle("/t.S/Chat", [&](ServerCall& c) {
    arrived.set_value();
    c.wait_cancelled(20s);
  });
  auto call = BidiCall::open(connect(server), kChat);
  wait_within(arrived.get_future());
  // Stopping runs on a second thread because the read below blocks this one until the server has
  // gone.
  std::thread stopper([&] { server.stop(); });
  auto read = run_outside_runtime(call.read());
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable would terminate the process.
  join_within(stopper);
  ASSERT_THAT(read, ErrorIs(grpc::StatusCode::UNAVAILABLE));
}

TEST(RpcBidi, FinishDiscardsUnreadMessages) {
  LoopbackServer server;
  server.handle("/t.S/Chat", [](ServerCall& c) {
    // These are 50 * 100000 = 5000000 bytes that the test never reads. The status comes behind
    // them, so finish() has to take them off the stream itself or it would never return.
    for (int i = 0; i < 50; ++i) c.write(std::string(100000, 'm'));
    c.finish(grpc::Status::OK);
  });
  auto call = BidiCall::open(connect(server), kChat);
  call.writes_done();
  EXPECT_THAT(run_outside_runtime(call.finish()), IsOk());
}

TEST(RpcBidi, TypedMessageThatDoesNotDecodeFailsTheStream) {
  LoopbackServer server;
  std::promise<bool> saw_cancel;
  server.handle("/t.S/Chat", [&](ServerCall& c) {
    auto request = c.read();
    c.write(*request);  // a valid echo first
    // The byte announces a further byte that never comes, so it cannot be parsed as a message. The
    // server itself has reported no error.
    c.write("\xff");
    saw_cancel.set_value(c.wait_cancelled(20s));
  });
  auto call = TypedBidiCall<google::protobuf::StringValue, google::protobuf::StringValue>::open(
      connect(server), kChat);
  google::protobuf::StringValue hello;
  hello.set_value("hello");
  EXPECT_TRUE(run_outside_runtime(call.write(hello)));
  auto first = run_outside_runtime(call.read());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->value(), "hello");
  auto second = run_outside_runtime(call.read());
  ASSERT_THAT(second, ErrorIs(grpc::StatusCode::INTERNAL,
                              StartsWith("failed to decode Protobuf message: ")));
  EXPECT_TRUE(get_within(saw_cancel.get_future()));
  // The decode failure becomes the status of the whole call: finish() repeats its text instead of
  // a plain cancel.
  EXPECT_EQ(run_outside_runtime(call.finish()).error_message(), second.error().error_message());
}

// Once the caller stops a stream (cancel(), fail(), or a message that does
// not decode), nothing more comes out of it: a read that was already under
// way when the call stopped must not hand its message on. Racy by nature (the
// read completes on gRPC's thread just after the stop), so each way is tried
// many times against a server that streams without pause.
TEST(RpcStreams, NothingIsReadAfterTheCallerStopsTheCall) {
  LoopbackServer server;
  const std::string item("\x0a\x01x", 3);  // a valid StringValue "x"
  server.handle("/t.S/List", [&](ServerCall& c) {
    // The request is an encoded StringValue in one case and the bare "q" in the others. The text
    // stands unchanged inside the encoding, so a substring search tells them apart without
    // decoding.
    const bool bad_second = c.read().value_or("").find("bad second") != std::string::npos;
    // A failed write means the call is over, so the handler returns early instead of going through
    // the remaining items.
    if (!c.write(item)) return;
    if (bad_second && !c.write("\xff")) return;
    for (int i = 0; i < 2000; ++i) {
      if (!c.write(item)) return;
    }
  });
  Channel channel = connect(server);
  enum class Stop { kCancel, kFail, kUndecodable };
  const std::pair<Stop, const char*> ways[] = {
      {Stop::kCancel, "cancel()"},
      {Stop::kFail, "fail()"},
      {Stop::kUndecodable, "a message that does not decode"}};
  for (const auto& [stop, name] : ways) {
    SCOPED_TRACE(name);
    int delivered_after_stop = 0;
    // Stops at the first round that delivers something after the stop, since one such message
    // already fails the test. Otherwise each way gets 200 calls.
    for (int round = 0; round < 200 && delivered_after_stop == 0; ++round) {
      // Here the stop happens inside the second next(), when the bad message fails to decode, so
      // no explicit stop call is made.
      if (stop == Stop::kUndecodable) {
        google::protobuf::StringValue request;
        request.set_value("bad second");
        auto stream = server_streaming<google::protobuf::StringValue>(channel, kList, request);
        auto first = run_outside_runtime(stream.next());
        ASSERT_TRUE(first && first->has_value());
        auto second = run_outside_runtime(stream.next());
        ASSERT_THAT(second, ErrorIs(grpc::StatusCode::INTERNAL,
                                    StartsWith("failed to decode Protobuf message: ")));
        auto after = run_outside_runtime(stream.next());
        if (after) {
          ++delivered_after_stop;
        } else {
          EXPECT_EQ(after.error().error_message(), second.error().error_message());
        }
        continue;
      }
      auto stream = ServerStream::open(channel, kList, to_buffer("q"));
      auto first = run_outside_runtime(stream.next());
      ASSERT_TRUE(first && first->has_value());
      if (stop == Stop::kCancel) {
        stream.cancel();
      } else {
        // The status handed to fail() becomes the end of the stream, so the next read must return
        // INTERNAL where cancel() gives CANCELLED.
        stream.fail(grpc::Status(grpc::StatusCode::INTERNAL, "caller failed it"));
      }
      auto after = run_outside_runtime(stream.next());
      if (after) {
        ++delivered_after_stop;
      } else {
        EXPECT_EQ(after.error().error_code(),
                  stop == Stop::kCancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::INTERNAL);
      }
    }
    EXPECT_EQ(delivered_after_stop, 0);
  }
}

}  // namespace
}  // namespace korvane::rpc
