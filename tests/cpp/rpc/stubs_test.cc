// Every typed call reaches its method's path with the encoded request and
// hands back the decoded response, against a real loopback server.

#include "rpc/stubs.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "korvane/metric.pb.h"
#include "korvane/sasl.pb.h"
#include "korvane/version.pb.h"
#include "testing/support/hex.h"
#include "testing/support/loopback_server.h"
#include "testing/support/matchers.h"
#include "testing/support/run.h"

namespace korvane::rpc {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::hex;
using korvane::testing::IsOk;
using korvane::testing::IsOkAndHolds;
using korvane::testing::LoopbackServer;
using korvane::testing::run_outside_runtime;
using korvane::testing::ServerCall;
using korvane::testing::unhex;

// Test handlers and test bodies share seen_, so both sides take mu_ around it. A test registers
// its handlers on server_ first, then opens a channel and calls.
class Stubs : public ::testing::Test {
 protected:
  // Answers one request on `path` with `reply` and records what came in.
  void answer(const std::string& path, std::string reply) {
    // The handler runs after answer() has returned, so it holds its own copy of the reply.
    server_.handle(path, [this, reply](ServerCall& call) {
      auto request = call.read();
      std::lock_guard lock(mu_);
      seen_ = request.value_or("<none>");
      // The reply goes out after the request is recorded. The client's call cannot succeed before
      // this write, so a test that has its reply finds its own request in seen_.
      call.write(reply);
    });
  }

  std::string seen() {
    std::lock_guard lock(mu_);
    return hex(seen_);
  }

  // Throws because a gtest ASSERT works only in functions that return void; gtest reports the
  // exception as a failure of the test.
  Channel channel() {
    auto made = run_outside_runtime(connect_channel({.address = server_.address()}));
    if (!made) throw std::runtime_error("connect failed");
    return *made;
  }

  LoopbackServer server_;
  std::mutex mu_;
  // Raw request bytes when answer() fills it, which seen() turns into hex. The WriteBlock test
  // stores finished hex text here and so reads it without seen().
  std::string seen_;
};

TEST_F(Stubs, UnaryCallsUseTheirPathsAndMessages) {
  const std::string file = "/com.drelna.vey.korvane.grpc.file.FileSystemMasterClientService/";
  struct Row {
    std::string path;
    std::string reply;
    // Each stub returns its own response type; turning the reply into text inside the call lets
    // one table hold them all.
    std::function<StatusOr<std::string>(const Channel&)> call;  // decoded reply as text
    std::string request_hex;
    std::string reply_text;
  };
  // An error passes through with its status, so a failed row shows the cause instead of a text
  // mismatch.
  auto text = [](auto result) -> StatusOr<std::string> {
    if (!result) return result.error();
    return result->ShortDebugString();
  };
  pb::file::GetStatusPRequest get_status_request;
  get_status_request.set_path("/a");
  // Touching the options makes the empty submessage present, which adds the 12 00 after the path's
  // 0A 02 2F 61. Without this line those two bytes would be missing.
  get_status_request.mutable_options();
  pb::file::RemoveBlocksPRequest remove_blocks_request;
  // 300 needs a two-byte varint: 300 = 2 * 128 + 44, so the low byte is 44 + 128 = AC and the next
  // is 02. The tag 08 ahead of it shows an id sent unpacked.
  remove_blocks_request.add_block_ids(300);
  pb::version::GetServiceVersionPRequest probe;
  probe.set_service_type(7);
  // A field set to false is still sent, as the 10 00 in the expected request shows; leaving it
  // unset is not the same.
  probe.set_flag(false);

  Row rows[] = {
      {.path = file + "GetStatus",
       .reply = unhex("0A 02 08 05"),
       .call =
           [&](const Channel& c) {
             return text(run_outside_runtime(get_status(c, get_status_request)));
           },
       .request_hex = "0A 02 2F 61 12 00",
       .reply_text = "file_info { file_id: 5 }"},
      {.path = file + "CreateDirectory",
       .reply = "",
       .call = [&](const Channel& c) { return text(run_outside_runtime(create_directory(c, {}))); },
       .request_hex = "",
       .reply_text = ""},
      {.path = file + "CreateFile",
       .reply = unhex("0A 00"),
       .call = [&](const Channel& c) { return text(run_outside_runtime(create_file(c, {}))); },
       .request_hex = "",
       .reply_text = "file_info { }"},
      {.path = file + "CompleteFile",
       .reply = "",
       .call = [&](const Channel& c) { return text(run_outside_runtime(complete_file(c, {}))); },
       .request_hex = "",
       .reply_text = ""},
      {.path = file + "Remove",
       .reply = "",
       .call = [&](const Channel& c) { return text(run_outside_runtime(remove(c, {}))); },
       .request_hex = "",
       .reply_text = ""},
      {.path = file + "RemoveBlocks",
       .reply = unhex("08 05"),
       .call =
           [&](const Channel& c) {
             // The reply bytes 08 05 carry field 1 as the number 5, yet the expected text is
             // empty: such a field must neither fail the call nor show in the result.
             return text(run_outside_runtime(remove_blocks(c, remove_blocks_request)));
           },
       .request_hex = "08 AC 02",
       .reply_text = ""},
      {.path = file + "Rename",
       .reply = "",
       .call = [&](const Channel& c) { return text(run_outside_runtime(rename(c, {}))); },
       .request_hex = "",
       .reply_text = ""},
      {.path = file + "ScheduleAsyncPersistence",
       .reply = "",
       .call =
           [&](const Channel& c) {
             return text(run_outside_runtime(schedule_async_persistence(c, {})));
           },
       .request_hex = "",
       .reply_text = ""},
      {.path =
           "/com.drelna.vey.korvane.grpc.block.WorkerManagerMasterClientService/GetWorkerInfoList",
       .reply = unhex("0A 02 08 01"),
       .call =
           [&](const Channel& c) { return text(run_outside_runtime(get_worker_info_list(c, {}))); },
       .request_hex = "",
       .reply_text = "worker_infos { id: 1 }"},
      {.path = "/com.drelna.vey.korvane.grpc.metric.MetricsMasterClientService/MetricsHeartbeat",
       .reply = "",
       .call =
           [&](const Channel& c) { return text(run_outside_runtime(metrics_heartbeat(c, {}))); },
       .request_hex = "",
       .reply_text = ""},
      {.path = "/com.drelna.vey.korvane.grpc.version.ServiceVersionClientService/getServiceVersion",
       .reply = unhex("08 03"),
       .call =
           [&](const Channel& c) {
             return text(run_outside_runtime(get_service_version(c, probe)));
           },
       .request_hex = "08 07 10 00",
       .reply_text = "version: 3"},
  };
  // All paths are answered before the channel opens, and the one channel then serves every row in
  // turn.
  for (const Row& row : rows) answer(row.path, row.reply);
  Channel c = channel();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    StatusOr<std::string> reply = row.call(c);
    EXPECT_THAT(reply, IsOkAndHolds(row.reply_text));
    // Passing the expected hex through unhex and hex gives it the same spacing and case as seen().
    EXPECT_EQ(seen(), hex(unhex(row.request_hex)));
  }
}

// The tag 0A means field 1 with wire type 2 (1 * 8 + 2), a length-delimited value, while version
// is a varint. The server's reply arrives intact, so the INTERNAL status comes from decoding on
// the client and names the message and field.
TEST_F(Stubs, UnaryReplyThatDoesNotDecodeFailsTheCall) {
  answer("/com.drelna.vey.korvane.grpc.version.ServiceVersionClientService/getServiceVersion",
         unhex("0A 00"));
  auto reply = run_outside_runtime(get_service_version(channel(), {}));
  EXPECT_THAT(reply,
              ErrorIs(grpc::StatusCode::INTERNAL,
                      "failed to decode Protobuf message: GetServiceVersionPResponse.version: "
                      "invalid wire type: LengthDelimited (expected Varint)"));
}

TEST_F(Stubs, ListStatusStreamsDecodedItems) {
  server_.handle("/com.drelna.vey.korvane.grpc.file.FileSystemMasterClientService/ListStatus",
                 [](ServerCall& call) {
                   call.read();
                   call.write(unhex("0A 02 08 01"));
                   // A message of zero bytes is a valid item with no fields set. It must come out
                   // as an item, the "" in the expected list, and not be taken for the end of the
                   // stream.
                   call.write(unhex(""));
                 });
  // The temporary channel is gone after this statement, so the stream must work without the caller
  // keeping one.
  auto stream = list_status(channel(), {});
  auto texts = run_outside_runtime([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto item = co_await stream.next();
      // An error replaces the items collected so far, so the comparison below prints its message.
      if (!item) co_return std::vector<std::string>{item.error().error_message()};
      // A result that holds no item is the normal end of the stream, distinct from an error.
      if (!item->has_value()) co_return out;
      out.push_back((*item)->ShortDebugString());
    }
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"file_infos { file_id: 1 }", ""}));
}

TEST_F(Stubs, ReadBlockHandsOutChunksAndFailsOnBadOnes) {
  server_.handle("/com.drelna.vey.korvane.grpc.block.BlockWorker/ReadBlock", [](ServerCall& call) {
    call.read();
    // Field 1 holds a chunk of five bytes, whose own field 1 holds the three bytes "abc".
    call.write(unhex("0A 05 0A 03 61 62 63"));
    // Here the chunk's field 1 is a varint (tag 08) where bytes are expected, so this message must
    // fail to decode.
    call.write(unhex("0A 02 08 01"));
    // Waiting for a second request, which the client does not send, keeps the call open while the
    // client reads both replies.
    call.read();
  });
  auto stream = read_block(channel());
  auto result = run_outside_runtime([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    pb::block::ReadRequest request;
    request.set_block_id(1);
    co_await stream.write(request);
    std::vector<std::string> out;
    for (;;) {
      auto item = co_await stream.read();
      if (!item) {
        // The error is added after the chunks already read, which shows that the good chunk was
        // handed out before the bad one failed.
        out.push_back(item.error().error_message());
        co_return out;
      }
      if (!item->has_value()) co_return out;
      out.push_back((*item)->data.to_string());
    }
  }());
  EXPECT_EQ(result, (std::vector<std::string>{
                        "abc",
                        "failed to decode Protobuf message: Chunk.data: ReadResponse.chunk: "
                        "invalid wire type: Varint (expected LengthDelimited)"}));
}

TEST_F(Stubs, WriteBlockSendsDataAsChunks) {
  server_.handle("/com.drelna.vey.korvane.grpc.block.BlockWorker/WriteBlock",
                 [this](ServerCall& call) {
                   std::string got;
                   while (auto request = call.read()) got += hex(*request) + "|";
                   {
                     // The requests are stored before the ack is written, so they are complete
                     // once the client has read it.
                     std::lock_guard lock(mu_);
                     seen_ = got;
                   }
                   call.write(unhex("08 03"));
                 });
  auto stream = write_block(channel());
  auto ack = run_outside_runtime([&]() -> boost::asio::awaitable<std::string> {
    pb::block::WriteRequest command;
    // Encodes as 0A 02 20 01: field 1, two bytes long, holding field 4 set to true.
    command.mutable_command()->set_flush(true);
    co_await stream.write(command);
    std::string data = "abc";
    // The caller passes bare bytes and the stream wraps them: 12 05 is field 2 with five bytes,
    // and 0A 03 inside it precedes "abc".
    co_await stream.write_data(std::as_bytes(std::span(data)));
    // The handler reads until the requests end and only then acks. Without this call both sides
    // would wait for each other.
    stream.writes_done();
    auto item = co_await stream.read();
    if (!item || !item->has_value()) co_return std::string("no ack");
    co_return (*item)->ShortDebugString();
  }());
  EXPECT_EQ(ack, "offset: 3");
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_, "0A 02 20 01|12 05 0A 03 61 62 63|");
}

// Both streams are open on one channel at once, and each must get the reply of its own method.
TEST_F(Stubs, AuthenticateAndOpenLocalBlockReachTheirMethods) {
  server_.handle("/com.drelna.vey.korvane.grpc.sasl.SaslAuthenticationService/authenticate",
                 [](ServerCall& call) {
                   call.read();
                   call.write(unhex("08 01"));
                 });
  server_.handle("/com.drelna.vey.korvane.grpc.block.BlockWorker/OpenLocalBlock",
                 [](ServerCall& call) {
                   call.read();
                   // Field 1 is the two-byte path "/b", and 10 07 is field 2 with the value 7.
                   call.write(unhex("0A 02 2F 62 10 07"));
                 });
  Channel c = channel();
  auto sasl = authenticate(c);
  auto local = open_local_block(c);
  auto texts = run_outside_runtime([&]() -> boost::asio::awaitable<std::string> {
    // Both requests are written before either reply is read, so the two calls overlap.
    co_await sasl.write({});
    co_await local.write({});
    auto a = co_await sasl.read();
    auto b = co_await local.read();
    if (!a || !a->has_value() || !b || !b->has_value()) co_return std::string("failed");
    co_return (*a)->ShortDebugString() + " / " + (*b)->ShortDebugString();
  }());
  EXPECT_EQ(texts, "message_type: 1 / path: \"/b\" block_size: 7");
}

}  // namespace
}  // namespace korvane::rpc
