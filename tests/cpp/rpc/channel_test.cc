/*
 * Checks the client's RPC channel layer in two ways: pure functions and tables are compared with
 * literal expectations, and connection behaviour is exercised over real loopback sockets. The
 * connecting tests go through one helper that fills ChannelOptions and drives connect_channel to
 * its result, and a Channel obtained that way is then handed to unary_call or BidiCall. A failed
 * connect arrives as a TransportError and a failed call as a gRPC status, so the tests inspect
 * kinds, codes and exact text. Bounds on elapsed time tell a failure reported at once from one
 * that had to wait for the time-out.
 */
#include "rpc/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "rpc/call.h"
#include "rpc/detail/connect_verdict.h"
#include "rpc/detail/endpoint.h"
#include "rpc/methods.h"
#include "testing/support/loopback_server.h"
#include "testing/support/matchers.h"
#include "testing/support/ports.h"
#include "testing/support/run.h"

namespace korvane::rpc {
namespace {

using korvane::testing::ErrorIs;
using namespace std::chrono_literals;
using korvane::testing::IsOk;
using korvane::testing::LoopbackServer;
using korvane::testing::run_outside_runtime;
using korvane::testing::ServerCall;
using korvane::testing::to_buffer;

TEST(RpcMethodTable, PathsKindsAndNamesAreExact) {
  struct Row {
    const MethodDescriptor* method;
    const char* path;
    CallKind kind;
  };
  // The first table holds bare method names, and this prefix completes them: "GetStatus" is
  // compared as the prefix followed by GetStatus.
  const std::string file = "/com.drelna.vey.korvane.grpc.file.FileSystemMasterClientService/";
  const Row rows[] = {
      {.method = &methods::kGetStatus, .path = "GetStatus", .kind = CallKind::kUnary},
      {.method = &methods::kListStatus, .path = "ListStatus", .kind = CallKind::kServerStreaming},
      {.method = &methods::kCreateDirectory, .path = "CreateDirectory", .kind = CallKind::kUnary},
      {.method = &methods::kCreateFile, .path = "CreateFile", .kind = CallKind::kUnary},
      {.method = &methods::kCompleteFile, .path = "CompleteFile", .kind = CallKind::kUnary},
      {.method = &methods::kRemove, .path = "Remove", .kind = CallKind::kUnary},
      {.method = &methods::kRemoveBlocks, .path = "RemoveBlocks", .kind = CallKind::kUnary},
      {.method = &methods::kRename, .path = "Rename", .kind = CallKind::kUnary},
      {.method = &methods::kScheduleAsyncPersistence,
       .path = "ScheduleAsyncPersistence",
       .kind = CallKind::kUnary},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.method->full_path, file + row.path);
    EXPECT_EQ(row.method->kind, row.kind) << row.path;
  }
  // These methods belong to several services, so each row spells out the whole path and is
  // compared without a prefix.
  const Row others[] = {
      {.method = &methods::kGetWorkerInfoList,
       .path =
           "/com.drelna.vey.korvane.grpc.block.WorkerManagerMasterClientService/GetWorkerInfoList",
       .kind = CallKind::kUnary},
      {.method = &methods::kReadBlock,
       .path = "/com.drelna.vey.korvane.grpc.block.BlockWorker/ReadBlock",
       .kind = CallKind::kBidiStreaming},
      {.method = &methods::kWriteBlock,
       .path = "/com.drelna.vey.korvane.grpc.block.BlockWorker/WriteBlock",
       .kind = CallKind::kBidiStreaming},
      {.method = &methods::kOpenLocalBlock,
       .path = "/com.drelna.vey.korvane.grpc.block.BlockWorker/OpenLocalBlock",
       .kind = CallKind::kBidiStreaming},
      {.method = &methods::kAuthenticate,
       .path = "/com.drelna.vey.korvane.grpc.sasl.SaslAuthenticationService/authenticate",
       .kind = CallKind::kBidiStreaming},
      {.method = &methods::kMetricsHeartbeat,
       .path = "/com.drelna.vey.korvane.grpc.metric.MetricsMasterClientService/MetricsHeartbeat",
       .kind = CallKind::kUnary},
      {.method = &methods::kGetServiceVersion,
       .path = "/com.drelna.vey.korvane.grpc.version.ServiceVersionClientService/getServiceVersion",
       .kind = CallKind::kUnary},
  };
  for (const auto& row : others) {
    EXPECT_EQ(row.method->full_path, row.path);
    EXPECT_EQ(row.method->kind, row.kind) << row.path;
  }

  // Equal paths collapse in a set, so the final count fails both when a descriptor is missing from
  // kAll and when two share a path. The expected 16 is the nine file methods plus the seven in the
  // second table.
  std::set<std::string_view> paths;
  for (const MethodDescriptor* m : methods::kAll) {
    paths.insert(m->full_path);
    // Service and method names agree with the path, and the path is usable
    // as a C string (gRPC takes it that way).
    EXPECT_EQ(m->full_path, "/" + std::string(m->service_name) + "/" + std::string(m->method_name));
    // Reads the byte just past the view, which is valid only while full_path views a
    // null-terminated string such as a literal. A path built as a slice of a longer string would
    // break this.
    EXPECT_EQ(m->full_path.data()[m->full_path.size()], '\0');
  }
  EXPECT_EQ(paths.size(), 16u);
  EXPECT_EQ(methods::kReadBlock.service_name, "com.drelna.vey.korvane.grpc.block.BlockWorker");
  EXPECT_EQ(methods::kReadBlock.method_name, "ReadBlock");
}

TEST(RpcEndpoint, AddressesThatFormAValidHttpUri) {
  struct Row {
    const char* address;
    const char* target;  // nullptr: invalid
  };
  const Row rows[] = {
      {.address = "127.0.0.1:9200", .target = "ipv4:127.0.0.1:9200"},
      {.address = "localhost:9203", .target = "dns:///localhost:9203"},
      {.address = "[::1]:9200", .target = "ipv6:[::1]:9200"},
      {.address = "master-1.example",
       .target = "dns:///master-1.example:80"},  // http's default port
      {.address = "user@host:1", .target = "dns:///host:1"},
      {.address = "host:1/some/path", .target = "dns:///host:1"},
      {.address = "", .target = nullptr},
      {.address = "host name:9200", .target = nullptr},
      {.address = "host:port", .target = nullptr},
      {.address = "host:65536", .target = nullptr},
      {.address = "host:", .target = nullptr},
      {.address = ":9200", .target = nullptr},
      {.address = "[::1", .target = nullptr},
      {.address = "a:b:c", .target = nullptr},
      {.address = "h\xc3\xa9:1", .target = nullptr},
      {.address = "host<1>:1", .target = nullptr},
  };
  for (const auto& row : rows) {
    auto target = detail::grpc_target_for(row.address);
    if (row.target == nullptr) {
      EXPECT_FALSE(target.has_value()) << row.address;
    } else {
      // The fatal check guards the dereference below; a non-fatal one would go on to read an empty
      // optional.
      ASSERT_TRUE(target.has_value()) << row.address;
      EXPECT_EQ(*target, row.target);
    }
  }
}

TEST(RpcChannelId, RejectsControlBytesOtherThanTab) {
  EXPECT_TRUE(is_valid_channel_id("0f0e2f8c-6c1e-4b8e-9a55-5f1d2b3c4d5e"));
  EXPECT_TRUE(is_valid_channel_id(""));
  EXPECT_TRUE(is_valid_channel_id("a\tb"));
  // Bytes from 0x80 up are accepted without being valid UTF-8, and so are space and tilde, the two
  // ends of printable ASCII.
  EXPECT_TRUE(is_valid_channel_id("\x80\xff ~"));
  // The list takes both sides of the permitted tab (8 and 10), both ends of the low control range
  // (0 and 31) and DEL (127). Each byte is appended as a char, so the zero really becomes part of
  // the string instead of ending it.
  for (int c : {0, 1, 8, 10, 13, 31, 127}) {
    EXPECT_FALSE(is_valid_channel_id(std::string("id") + static_cast<char>(c))) << c;
  }
}

TEST(RpcLimits, BlockChannelsAllowAChunkPlusHeadroom) {
  // One MiB plus 65536 is 1114112, which is below the floor of 4194304, so the floor is the
  // answer.
  EXPECT_EQ(block_channel_max_response_bytes(1 << 20), 4194304u);
  // At 4 MiB the chunk plus 65536 bytes of headroom exceeds the floor, giving 4259840.
  EXPECT_EQ(block_channel_max_response_bytes(4 << 20), (4u << 20) + 65536u);
  // The sum saturates. Plain unsigned addition would wrap round to 65535 and then yield the floor
  // instead of the largest limit.
  EXPECT_EQ(block_channel_max_response_bytes(~0ull), ~0ull);
}

// Runs connect_channel to completion and hands back its result, so a test can treat connecting as
// a plain blocking call. The default time-out is generous because tests that expect success should
// not depend on it.
Result<Channel, TransportError> connect(std::string address,
                                        std::chrono::nanoseconds timeout = 10s) {
  ChannelOptions options;
  options.address = std::move(address);
  options.connect_timeout = timeout;
  return run_outside_runtime(connect_channel(std::move(options)));
}

TEST(RpcConnect, MalformedAddressIsAnInvalidUri) {
  // The space makes the host invalid, so the error kind is kInvalidUri rather than the kTransport
  // that a failed connection gives.
  auto made = connect("bad host:1");
  ASSERT_THAT(made, ErrorIs(TransportError::Kind::kInvalidUri));
}

TEST(RpcConnect, RefusedPortFailsWithoutWaitingForTheTimeOut) {
  korvane::testing::ReservedPort refused;  // bound, never listening
  const auto started = std::chrono::steady_clock::now();
  // The time-out is three times the bound checked below, so finishing within 20 s shows that the
  // refusal itself ended the attempt.
  auto made = connect(refused.address(), 60s);
  ASSERT_THAT(made, ErrorIs(TransportError::Kind::kTransport));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The detail names the address and carries gRPC's reason, down to the
  // operating system's.
  const std::string& detail = made.error().detail();
  EXPECT_THAT(detail, ::testing::StartsWith("cannot connect to " + refused.address() + ": "));
  EXPECT_THAT(detail, ::testing::HasSubstr("Connection refused"));
}

TEST(RpcConnect, SilentServerFailsAtTheConnectTimeOut) {
  // Accepts TCP (the kernel completes the handshake) but never speaks HTTP/2.
  int port = 0;
  // The port is chosen at bind time and returned through the pointer. Nothing ever calls accept,
  // so connections stay in the listen backlog.
  const int fd = korvane::testing::bind_loopback(&port);
  ASSERT_EQ(listen(fd, 8), 0);

  const auto started = std::chrono::steady_clock::now();
  auto made = connect("127.0.0.1:" + std::to_string(port), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  // Closed before the assertions, since a fatal one returns from the test and would leak the
  // descriptor.
  close(fd);
  ASSERT_THAT(made, ErrorIs(TransportError::Kind::kTransport));
  EXPECT_EQ(made.error().detail(), "cannot connect to 127.0.0.1:" + std::to_string(port) +
                                       ": no connection within the connect time-out of 300ms");
  // The lower bound proves that the attempt used its whole time-out and did not fail early for
  // another reason; the upper one leaves ample slack for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 15s);
}

// What a failed connect says of its peer: a silence when the kernel timed
// it out (no SYN answered) or the network's word came only after seconds (a
// neighbour that answered no ARP request); a refusal when the peer or the
// network said so at once; nothing when it failed on this side, or gRPC's
// words name no errno. gRPC's reason is read for strerror's words.
TEST(RpcConnect, AFailureIsJudgedByTheKernelsWordAndHowLongItTook) {
  using Verdict = TransportError::Verdict;
  // The fixed front part of a gRPC failure text. The errno's words are appended to it for each
  // row, so the parser has to find them at the end of a longer message.
  const std::string last =
      "failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:10.1.2.3:9203: Failed to connect to remote host: ";
  struct Row {
    int err;
    std::chrono::milliseconds took;
    Verdict verdict;
  };
  // Time matters only for the unreachable errors: EHOSTUNREACH is a refusal after 20 ms and a
  // silence after 3070 ms. ETIMEDOUT is silent even at 0 ms, ECONNREFUSED is a refusal even at
  // 5000 ms, and a local failure such as EPERM gives no verdict however long it took.
  const Row rows[] = {
      {ETIMEDOUT, 3000ms, Verdict::kSilent},   {ETIMEDOUT, 0ms, Verdict::kSilent},
      {ECONNREFUSED, 0ms, Verdict::kRefused},  {ECONNREFUSED, 5000ms, Verdict::kRefused},
      {ECONNRESET, 0ms, Verdict::kRefused},    {EHOSTUNREACH, 3070ms, Verdict::kSilent},
      {EHOSTUNREACH, 20ms, Verdict::kRefused}, {ENETUNREACH, 0ms, Verdict::kRefused},
      {ENETUNREACH, 2000ms, Verdict::kSilent}, {EMFILE, 0ms, Verdict::kNone},
      {ENFILE, 0ms, Verdict::kNone},           {EADDRNOTAVAIL, 0ms, Verdict::kNone},
      {ENOBUFS, 0ms, Verdict::kNone},          {EPERM, 0ms, Verdict::kNone},
      {EPERM, 4000ms, Verdict::kNone},         {ENOENT, 0ms, Verdict::kNone},
  };
  for (const Row& row : rows) {
    const std::string words = std::generic_category().message(row.err);
    SCOPED_TRACE(words + " after " + std::to_string(row.took.count()) + " ms");
    // Both overloads must agree: one takes the errno itself, the other recovers it from the text.
    EXPECT_EQ(detail::connect_verdict(row.err, row.took), row.verdict);
    EXPECT_EQ(detail::connect_verdict(last + words, row.took), row.verdict);
  }
  // gRPC's own words, with no errno's in them: nothing said of the peer.
  EXPECT_EQ(detail::connect_verdict("connection failed", 0ms), Verdict::kNone);
  EXPECT_EQ(detail::connect_verdict(last + "Socket closed", 0ms), Verdict::kNone);
}

TEST(RpcConnect, EachChannelHasItsOwnConnection) {
  LoopbackServer server;
  std::mutex mu;
  std::set<std::string> peers;
  server.handle("/t.S/M", [&](ServerCall& call) {
    {
      // The lock covers only the insert, because handlers may run on the server's threads, and it
      // is released before the handler reads and writes.
      std::lock_guard lock(mu);
      peers.insert(call.peer());
    }
    call.read();
    call.write("");
  });
  for (int i = 0; i < 2; ++i) {
    auto made = connect(server.address());
    ASSERT_TRUE(made);
    static constexpr MethodDescriptor kM{"/t.S/M", "t.S", "M", CallKind::kUnary};
    auto reply = run_outside_runtime(unary_call(*made, kM, to_buffer("x")));
    ASSERT_THAT(reply, IsOk());
  }
  // A connection shared by both channels would show the server a single peer, and the set would
  // hold one entry.
  EXPECT_EQ(peers.size(), 2u);
}

TEST(RpcShutdown, LaterCallsFailWithTheNotReadyStatusAndSendNothing) {
  LoopbackServer server;
  std::atomic<int> calls{0};
  server.handle("/t.S/M", [&](ServerCall&) { ++calls; });
  auto made = connect(server.address());
  ASSERT_TRUE(made);
  // The tagged channel is made before the shutdown, yet shutting down the original affects it too:
  // the two share their shutdown state.
  const Channel tagged = made->with_channel_id("id");
  EXPECT_TRUE(tagged.ready().ok());
  made->shutdown("connection task failed");
  // The first reason is kept, and both calls below must report it.
  made->shutdown("second reason is ignored");
  EXPECT_TRUE(tagged.is_shut_down());

  static constexpr MethodDescriptor kM{"/t.S/M", "t.S", "M", CallKind::kUnary};
  auto unary = run_outside_runtime(unary_call(tagged, kM, to_buffer("x")));
  ASSERT_THAT(unary,
              ErrorIs(grpc::StatusCode::UNKNOWN, "Service was not ready: connection task failed"));

  // Opening returns a stream even on a channel that is shut down; the failure comes out of
  // start().
  auto stream = BidiCall::open(tagged, kM);
  auto head = run_outside_runtime(stream.start());
  EXPECT_EQ(head.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(head.error_message(), "Service was not ready: connection task failed");
  // The handler counts each call that reaches it, so zero shows that both attempts failed on the
  // client side.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace korvane::rpc
