/*
 * Runs unary calls against a LoopbackServer and checks how the server's behaviour, the channel's
 * options and the caller's cancellation turn into a reply or an error status. The fixture provides
 * an echo handler that also records the channel id it saw; tests that need another answer register
 * their own handler before calling. Server-side events come back through promises, and counters or
 * strings are read after the call has returned. Besides raw buffers, the tests cover the typed
 * wrapper, which encodes the request and decodes the reply, and the size limits for replies and
 * requests.
 */
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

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
using korvane::testing::wait_within;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using korvane::testing::connect;
using korvane::testing::ends_aborted;
using korvane::testing::IsOk;
using korvane::testing::LoopbackServer;
using korvane::testing::run_outside_runtime;
using korvane::testing::ServerCall;
using korvane::testing::to_buffer;
using korvane::testing::to_string;

constexpr MethodDescriptor kEcho{"/t.S/Echo", "t.S", "Echo", CallKind::kUnary};
constexpr MethodDescriptor kAnswer{"/t.S/Answer", "t.S", "Answer", CallKind::kUnary};
constexpr MethodDescriptor kHang{"/t.S/Hang", "t.S", "Hang", CallKind::kUnary};

// Gives each test a fresh server with an echo method. The handler captures this and writes to the
// fixture's members, so they show what the server received.
class RpcUnary : public ::testing::Test {
 protected:
  RpcUnary() {
    server_.handle("/t.S/Echo", [this](ServerCall& call) {
      ++calls_;
      seen_id_ = call.metadata("channel-id").value_or("<none>");
      auto request = call.read();
      // There is no finish(): a handler that returns after writing its message ends the call with
      // OK, which the successful cases rely on.
      call.write(*request);
    });
  }

  LoopbackServer server_;
  // Atomic because the handler counts on the server's side while the test reads from its own
  // thread.
  std::atomic<int> calls_{0};
  std::string seen_id_;
};

TEST_F(RpcUnary, EchoCarriesTheChannelIdOnlyWhenTheHandleHasOne) {
  Channel plain = connect(server_);
  auto reply = run_outside_runtime(
      unary_call(plain.with_channel_id("0f0e2f8c-6c1e-4b8e"), kEcho, to_buffer("ping")));
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(to_string(*reply), "ping");
  EXPECT_EQ(seen_id_, "0f0e2f8c-6c1e-4b8e");

  // A default-constructed buffer goes out as the empty (zero-length) message.
  reply = run_outside_runtime(unary_call(plain, kEcho, grpc::ByteBuffer()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 0u);
  EXPECT_EQ(seen_id_, "<none>");
}

TEST_F(RpcUnary, InvalidChannelIdFailsBeforeSending) {
  Channel plain = connect(server_);
  // The last two are valid metadata values that gRPC C++ cannot send (it
  // would abort the process): refused the same way.
  for (std::string id : {std::string("a\nb"), std::string(1, '\0'), std::string("\x7f"),
                         std::string("a\tb"), std::string("\x80")}) {
    auto reply = run_outside_runtime(unary_call(plain.with_channel_id(id), kEcho, to_buffer("x")));
    ASSERT_THAT(reply, ErrorIs(grpc::StatusCode::INTERNAL, "invalid channel-id"));

    // open() returns a call object even for a refused id; the error comes out of start().
    auto stream = BidiCall::open(plain.with_channel_id(id), kEcho);
    EXPECT_EQ(run_outside_runtime(stream.start()).error_message(), "invalid channel-id");
  }
  // Five ids, tried with two kinds of call, make ten attempts, and none may have reached the echo
  // handler.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(RpcUnary, HowTheServersAnswerBecomesTheResult) {
  // One case: how the handler answers, and the code and text the caller must end up with.
  struct Row {
    const char* name;
    std::function<void(ServerCall&)> server;
    grpc::StatusCode code;
    std::string message;  // status message, or the reply bytes when OK
  };
  const std::string limit_text =
      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes";
  // An empty message is a valid reply, but OK without a message is an error, with or without a
  // head. The size limit is inclusive: 4194304 bytes pass and 4194305 do not.
  const Row rows[] = {
      {.name = "zero-length message",
       .server = [](ServerCall& c) { c.write(""); },
       .code = grpc::StatusCode::OK,
       .message = ""},
      {.name = "no message",
       .server = [](ServerCall& c) { c.finish(grpc::Status::OK); },
       .code = grpc::StatusCode::INTERNAL,
       .message = "Missing response message."},
      {.name = "head only, then OK",
       .server =
           [](ServerCall& c) {
             c.send_initial_metadata();
             c.finish(grpc::Status::OK);
           },
       .code = grpc::StatusCode::INTERNAL,
       .message = "Missing response message."},
      {.name = "error status",
       .server = [](ServerCall& c) { c.finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "nope")); },
       .code = grpc::StatusCode::NOT_FOUND,
       .message = "nope"},
      {.name = "message at the limit",
       .server = [](ServerCall& c) { c.write(std::string(4194304, 'a')); },
       .code = grpc::StatusCode::OK,
       .message = std::string(4194304, 'a')},
      {.name = "message over the limit",
       .server = [](ServerCall& c) { c.write(std::string(4194305, 'a')); },
       .code = grpc::StatusCode::OUT_OF_RANGE,
       .message = limit_text},
  };
  for (const auto& row : rows) {
    // Registered again for each row, so the newest handler for a path has to be the one that
    // counts. It refers to row, which lasts for the whole round.
    server_.handle("/t.S/Answer", [&](ServerCall& c) {
      c.read();
      row.server(c);
    });
    Channel channel = connect(server_);
    auto reply = run_outside_runtime(unary_call(channel, kAnswer, to_buffer("q")));
    if (row.code == grpc::StatusCode::OK) {
      ASSERT_THAT(reply, IsOk());
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of up to 4 MiB.
      EXPECT_TRUE(to_string(*reply) == row.message) << row.name;
    } else {
      EXPECT_THAT(reply, ErrorIs(row.code, row.message)) << row.name;
    }
  }
}

TEST_F(RpcUnary, TheChannelsOwnLimitApplies) {
  server_.handle("/t.S/Answer", [](ServerCall& c) {
    c.read();
    // 5 << 20 is 5242880 bytes, more than the 4194304 allowed by default, so the first call below
    // succeeds only if the raised limit is in force.
    c.write(std::string(5 << 20, 'b'));
  });
  ChannelOptions block;
  block.max_response_bytes = block_channel_max_response_bytes(5 << 20);
  auto reply = run_outside_runtime(unary_call(connect(server_, block), kAnswer, to_buffer("q")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 5u << 20);

  ChannelOptions small;
  // Now the same reply is refused, and the message must name this channel's limit of 1000, not the
  // default.
  small.max_response_bytes = 1000;
  reply = run_outside_runtime(unary_call(connect(server_, small), kAnswer, to_buffer("q")));
  EXPECT_THAT(reply, ErrorIs(grpc::StatusCode::OUT_OF_RANGE,
                             "Error, decoded message length too large: found 5242880 bytes, the "
                             "limit is: 1000 bytes"));
}

TEST(RpcRequestSize, FourGibibytesOrMoreIsRefused) {
  EXPECT_TRUE(check_request_size(0).ok());
  // The largest size allowed is 2^32 - 1 = 4294967295. Only the number is checked, so no buffer of
  // that size is needed.
  EXPECT_TRUE(check_request_size((1ull << 32) - 1).ok());
  // Cut down to 32 bits these sizes would become 0 and 7 and pass, so the check has to work on the
  // full 64 bits.
  for (std::uint64_t size : {1ull << 32, (1ull << 40) + 7}) {
    grpc::Status s = check_request_size(size);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(), "Cannot return body with more than 4GB of data but got " +
                                     std::to_string(size) + " bytes");
  }
}

TEST_F(RpcUnary, RequestTimeOutIsTheDeadline) {
  std::promise<bool> server_saw_cancel;
  server_.handle("/t.S/Hang",
                 [&](ServerCall& c) { server_saw_cancel.set_value(c.wait_cancelled(20s)); });
  ChannelOptions options;
  options.request_timeout = 200ms;
  auto reply = run_outside_runtime(unary_call(connect(server_, options), kHang, to_buffer("q")));
  ASSERT_THAT(reply, ErrorIs(grpc::StatusCode::DEADLINE_EXCEEDED));
  // The deadline also reaches the server: its handler is released by a cancel instead of waiting
  // out the 20s.
  EXPECT_TRUE(get_within(server_saw_cancel.get_future()));

  // A time-out too large to add to the clock means no deadline at all.
  options.request_timeout = std::chrono::nanoseconds::max();
  // If the sum wrapped around, the deadline would lie in the past and this echo would fail at
  // once.
  reply = run_outside_runtime(unary_call(connect(server_, options), kEcho, to_buffer("q")));
  EXPECT_TRUE(reply);
}

TEST_F(RpcUnary, CancellingTheCoroutineCancelsTheCall) {
  std::promise<void> arrived;
  std::promise<bool> server_saw_cancel;
  server_.handle("/t.S/Hang", [&](ServerCall& c) {
    // Set before the wait so that the client cancels only when the handler is already running;
    // otherwise the server might never see the call.
    arrived.set_value();
    server_saw_cancel.set_value(c.wait_cancelled(20s));
  });
  Channel channel = connect(server_);
  EXPECT_TRUE(ends_aborted(unary_call(channel, kHang, to_buffer("q")),
                           [&] { wait_within(arrived.get_future()); }));
  EXPECT_TRUE(get_within(server_saw_cancel.get_future()));
}

TEST_F(RpcUnary, LostServerIsUnavailable) {
  Channel channel = connect(server_);
  // The channel was connected while the server was up, so this covers losing a server, not failing
  // to reach one at first.
  server_.stop();
  auto reply = run_outside_runtime(unary_call(channel, kEcho, to_buffer("q")));
  ASSERT_THAT(reply, ErrorIs(grpc::StatusCode::UNAVAILABLE));
}

TEST_F(RpcUnary, TypedCallsEncodeAndDecode) {
  Channel channel = connect(server_);
  google::protobuf::Int64Value request;
  request.set_value(-42);
  // The echo returns the bytes as they came, so getting -42 back shows that encoding and decoding
  // agree, here for a negative number.
  auto reply = run_outside_runtime(unary<google::protobuf::Int64Value>(channel, kEcho, request));
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->value(), -42);

  server_.handle("/t.S/Answer", [](ServerCall& c) {
    c.read();
    c.write("\xff");  // a truncated field key
  });
  // The call itself succeeds on the server; the INTERNAL status is made on the client when the
  // reply does not decode.
  reply = run_outside_runtime(unary<google::protobuf::Int64Value>(channel, kAnswer, request));
  ASSERT_THAT(reply, ErrorIs(grpc::StatusCode::INTERNAL,
                             StartsWith("failed to decode Protobuf message: ")));
}

}  // namespace
}  // namespace korvane::rpc
