// The block streams against a worker of our own that answers as the fake
// cluster never does: a read stream kept alive without moving any data (the
// reader's stall bound must still end the read), a flush answered without an
// offset.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/worker.h"
#include "config/korvane_config.h"
#include "io/reader.h"
#include "io/writer.h"
#include "korvane/block.pb.h"
#include "rt/timer.h"
#include "testing/support/loopback_server.h"
#include "testing/support/run.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
using testing::run_inside_runtime;

constexpr const char* kReadBlock = "/com.drelna.vey.korvane.grpc.block.BlockWorker/ReadBlock";
constexpr const char* kWriteBlock = "/com.drelna.vey.korvane.grpc.block.BlockWorker/WriteBlock";
constexpr std::int64_t kBlock = 5;
constexpr std::int64_t kLength = 300;
constexpr auto kStall = std::chrono::milliseconds(300);

std::string chunk_of(std::size_t n) {
  pb::block::ReadResponse response;
  response.mutable_chunk()->set_data(std::string(n, 'a'));
  return response.SerializeAsString();
}

// What a read road returns: the bytes, or the error.
using Road = std::function<asio::awaitable<Result<std::string>>(const WorkerClient&)>;

asio::awaitable<Result<std::string>> read_direct(const WorkerClient& client) {
  Result<GrpcBlockReader> reader =
      co_await GrpcBlockReader::open(client, kBlock, 0, kLength, 64, std::nullopt, kStall);
  if (!reader) co_return reader.error();
  Result<rpc::SliceBytes> all = co_await reader->read_all();
  if (!all) co_return all.error();
  co_return all->to_string();
}

asio::awaitable<Result<std::string>> read_buffered(const WorkerClient& client) {
  BufferedReadSettings settings;
  settings.stall_bound = kStall;
  Result<GrpcBlockReader> reader = co_await GrpcBlockReader::open_buffered(
      client, kBlock, 0, kLength, 64, std::nullopt, settings);
  if (!reader) co_return reader.error();
  std::string out;
  for (;;) {
    Result<std::optional<rpc::SliceBytes>> chunk = co_await reader->read_chunk();
    if (!chunk) co_return chunk.error();
    if (!chunk->has_value()) co_return out;
    out += chunk->value().to_string();
  }
}

asio::awaitable<Result<std::string>> read_positioned(const WorkerClient& client) {
  Result<rpc::SliceBytes> all = co_await GrpcBlockReader::positioned_read(
      client, kBlock, 0, kLength, 64, std::nullopt, kStall);
  if (!all) co_return all.error();
  co_return all->to_string();
}

class WorkerAnswersTest : public ::testing::Test {
 protected:
  WorkerClient connect() {
    KorvaneConfig config;
    config.auth_type = AuthType::NoSasl;
    config.connect_timeout = std::chrono::seconds(5);
    config.request_timeout = std::chrono::seconds(60);
    auto made = run_inside_runtime(WorkerClient::connect(server_.address(), config));
    if (!made.ok()) throw std::runtime_error(made.error().to_string());
    return *made;
  }

  testing::LoopbackServer server_;
};

// Empty frames carry no data, so they must not count as progress: a worker
// that sends nothing else (at once, or after some data) would otherwise hold
// the read forever while the reader spins on its frames.
TEST_F(WorkerAnswersTest, EmptyFramesForeverEndInTheStallBound) {
  for (const std::size_t first : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(first);
    server_.handle(kReadBlock, [first](testing::ServerCall& call) {
      if (!call.read()) return;
      if (first > 0 && !call.write(chunk_of(first))) return;
      const std::string empty = pb::block::ReadResponse().SerializeAsString();
      while (call.write(empty)) {
      }
    });
    const WorkerClient client = connect();
    const struct {
      const char* name;
      Road read;
    } kRoads[] = {
        {"direct", read_direct}, {"buffered", read_buffered}, {"positioned", read_positioned}};
    for (const auto& road : kRoads) {
      SCOPED_TRACE(road.name);
      auto got = run_inside_runtime(rt::with_timeout(road.read(client), std::chrono::seconds(10)));
      ASSERT_FALSE(got.timed_out()) << "the read never ended";
      ASSERT_FALSE(got.value().ok());
      EXPECT_EQ(got.value().error().grpc_code(), GrpcStatus::kDeadlineExceeded)
          << got.value().error();
      EXPECT_NE(got.value().error().message().find(
                    "no data from the worker within 300ms for block_id=5 (" +
                    std::to_string(first) + " of 300 bytes received)"),
                std::string::npos)
          << got.value().error();
    }
  }
}

// A flush answered without an offset: the worker holds what the stream
// carried, and the writer takes that for the acknowledged offset.
TEST_F(WorkerAnswersTest, AFlushAnswerWithoutOffsetAcknowledgesWhatWasSent) {
  server_.handle(kWriteBlock, [](testing::ServerCall& call) {
    while (std::optional<std::string> raw = call.read()) {
      pb::block::WriteRequest request;
      if (!request.ParseFromString(*raw)) return;
      if (request.has_command() && request.command().flush()) {
        call.write(pb::block::WriteResponse().SerializeAsString());
      }
    }
  });
  const WorkerClient client = connect();
  auto writer = run_inside_runtime(
      GrpcBlockWriter::open(client, kBlock, 1 << 20, std::nullopt, kWriteRequestBlock, false));
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(run_inside_runtime(writer->write_chunk(grpc::Slice(std::string("hello")))).ok());
  auto flushed = run_inside_runtime(writer->flush());
  ASSERT_TRUE(flushed.ok()) << flushed.error();
  EXPECT_EQ(*flushed, 5);
  EXPECT_TRUE(run_inside_runtime(writer->close()).ok());
}

}  // namespace
}  // namespace korvane
