// GrpcBlockReader against the fake cluster. One conformance table of
// (operation, block shape) runs over every read road so that each road
// returns the same bytes; one fault table {fault, bytes before it, error,
// metric deltas} over the block reader's own roads. Roads are rows: those of
// the block reader in kRoads, those through a file (the range reader, the
// Python positioned road, the file input stream, over gRPC and over short
// circuit) in kFileRoads, which read a file made of
// the one block. The file roads that reach workers also run the fail-over
// tables: a worker that cannot be connected, an expired session after a
// fail-over, and workers that go away (under a pooled client, mid-stream,
// silent past the stall bound, hung, restarted, or the only one).

#include "io/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "block/snapshot.h"
#include "client/worker.h"
#include "client/worker_pool.h"
#include "fake_cluster/fixture.h"
#include "io/block_access.h"
#include "io/file_in_stream.h"
#include "io/file_reader.h"
#include "io/slices.h"
#include "io/writer.h"
#include "korvane/block.pb.h"
#include "log/capture.h"
#include "read_fixture.h"
#include "rpc/call.h"
#include "rt/timer.h"
#include "testing/support/cluster.h"
#include "testing/support/eventually.h"
#include "testing/support/patience.h"

namespace korvane {
namespace {

using testing::pattern;
using testing::read_fault;
using testing::run_inside_runtime;
namespace asio = boost::asio;

struct ReadArgs {
  std::int64_t block_id = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t chunk_size = 1024;
  std::optional<pb::block::UfsBlockReadOptions> ufs = std::nullopt;
  // The file whose only block is block_id (the file roads read it).
  std::string path = {};
};

// What a road may use to reach the block: the cluster, and a client of the
// block's worker. Roads that need more (a short-circuit factory, a context)
// build it from these.
struct RoadEnv {
  fake::FakeCluster& cluster;
  const WorkerClient& client;
  // The file roads' contexts, without and with short circuit.
  std::shared_ptr<FileSystemContext> context = nullptr;
  std::shared_ptr<FileSystemContext> short_circuit = nullptr;
};

// A read road: the bytes of one range of one block, read the road's way.
using RoadFn = std::function<asio::awaitable<Result<std::string>>(const RoadEnv&, ReadArgs)>;
// What a road counts: Client.BytesReadLocal and Client.BlocksReadTotal for a
// read of [offset, offset + length) of a block of block_size bytes.
using CountFn = std::int64_t (*)(std::int64_t offset, std::int64_t length, std::int64_t block_size);
std::int64_t the_range(std::int64_t, std::int64_t length, std::int64_t) { return length; }
std::int64_t the_rest_of_the_block(std::int64_t offset, std::int64_t, std::int64_t block_size) {
  return block_size - offset;
}
std::int64_t nothing(std::int64_t, std::int64_t, std::int64_t) { return 0; }
std::int64_t one_block(std::int64_t, std::int64_t, std::int64_t) { return 1; }
std::int64_t one_block_unless_empty(std::int64_t, std::int64_t length, std::int64_t) {
  return length > 0 ? 1 : 0;
}

struct Road {
  const char* name;
  RoadFn read;
  CountFn bytes_read_local;
  CountFn blocks_read_total;
};

asio::awaitable<Result<std::string>> read_direct(const RoadEnv& env, ReadArgs a) {
  Result<GrpcBlockReader> reader = co_await GrpcBlockReader::open(env.client, a.block_id, a.offset,
                                                                  a.length, a.chunk_size, a.ufs);
  if (!reader) co_return reader.error();
  Result<rpc::SliceBytes> all = co_await reader->read_all();
  if (!all) co_return all.error();
  co_return all->to_string();
}

asio::awaitable<Result<std::string>> read_buffered(const RoadEnv& env, ReadArgs a) {
  BufferedReadSettings settings;
  settings.buffer_messages = 4;
  Result<GrpcBlockReader> reader = co_await GrpcBlockReader::open_buffered(
      env.client, a.block_id, a.offset, a.length, a.chunk_size, a.ufs, settings);
  if (!reader) co_return reader.error();
  std::string out;
  for (;;) {
    Result<std::optional<rpc::SliceBytes>> chunk = co_await reader->read_chunk();
    if (!chunk) co_return chunk.error();
    if (!chunk->has_value()) break;
    out += reader->requested_part(std::move(**chunk)).to_string();
  }
  if (!reader->complete()) {
    // An early end: the reader is spent, and asking again says why.
    EXPECT_FALSE(reader->usable());
    Result<std::optional<rpc::SliceBytes>> again = co_await reader->read_chunk();
    if (!again) co_return again.error();
  }
  co_return out;
}

asio::awaitable<Result<std::string>> read_positioned(const RoadEnv& env, ReadArgs a) {
  Result<rpc::SliceBytes> all = co_await GrpcBlockReader::positioned_read(
      env.client, a.block_id, a.offset, a.length, a.chunk_size, a.ufs);
  if (!all) co_return all.error();
  co_return all->to_string();
}

// The range copied chunk by chunk into a destination of exactly its size.
std::string to_string(const std::vector<std::byte>& bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

asio::awaitable<Result<std::string>> read_direct_into(const RoadEnv& env, ReadArgs a) {
  Result<GrpcBlockReader> reader = co_await GrpcBlockReader::open(env.client, a.block_id, a.offset,
                                                                  a.length, a.chunk_size, a.ufs);
  if (!reader) co_return reader.error();
  std::vector<std::byte> dst(static_cast<std::size_t>(std::max<std::int64_t>(a.length, 0)));
  Result<std::size_t> n = co_await reader->read_into(dst);
  if (!n) co_return n.error();
  co_return to_string(dst, *n);
}

asio::awaitable<Result<std::string>> read_positioned_into(const RoadEnv& env, ReadArgs a) {
  std::vector<std::byte> dst(static_cast<std::size_t>(std::max<std::int64_t>(a.length, 0)));
  Result<std::size_t> n = co_await GrpcBlockReader::positioned_read_into(
      env.client, a.block_id, a.offset, a.length, a.chunk_size, dst, a.ufs);
  if (!n) co_return n.error();
  co_return to_string(dst, *n);
}

const Road kRoads[] = {
    {"direct", read_direct, the_range, one_block},
    {"buffered", read_buffered, the_range, nothing},
    {"positioned", read_positioned, the_range, one_block},
    {"direct into", read_direct_into, the_range, one_block},
    {"positioned into", read_positioned_into, the_range, one_block},
};

asio::awaitable<Result<std::string>> read_at_through(std::shared_ptr<FileSystemContext> context,
                                                     ReadArgs a) {
  Result<std::unique_ptr<KorvaneFileInStream>> stream =
      co_await KorvaneFileInStream::open(std::move(context), a.path);
  if (!stream) co_return stream.error();
  Result<FileBytes> got =
      co_await (*stream)->read_at(a.offset, static_cast<std::uint64_t>(a.length));
  if (!got) co_return got.error();
  co_return std::string(got->view());
}

// Seeks to the range and reads on to the end of the file with an odd buffer
// (the range first, then the rest, so that the block stream ends by itself).
asio::awaitable<Result<std::string>> read_sequentially_through(
    std::shared_ptr<FileSystemContext> context, ReadArgs a) {
  Result<std::unique_ptr<KorvaneFileInStream>> opened =
      co_await KorvaneFileInStream::open(std::move(context), a.path);
  if (!opened) co_return opened.error();
  KorvaneFileInStream& stream = **opened;
  Result<std::int64_t> moved = co_await stream.seek(a.offset);
  if (!moved) co_return moved.error();
  std::string all;
  std::vector<std::byte> buf(777);
  for (;;) {
    Result<std::size_t> n = co_await stream.read(buf);
    if (!n) co_return n.error();
    if (*n == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return all.substr(0, static_cast<std::size_t>(a.length));
}

asio::awaitable<Result<std::string>> read_file_through(std::shared_ptr<FileSystemContext> context,
                                                       ReadArgs a) {
  Result<FileBytes> got =
      co_await KorvaneFileReader::read_file_with_context(std::move(context), a.path);
  if (!got) co_return got.error();
  co_return std::string(got->view())
      .substr(static_cast<std::size_t>(a.offset), static_cast<std::size_t>(a.length));
}

asio::awaitable<Result<std::string>> read_range_through(std::shared_ptr<FileSystemContext> context,
                                                        ReadArgs a) {
  Result<FileBytes> got = co_await KorvaneFileReader::read_range_with_context(
      std::move(context), a.path, static_cast<std::uint64_t>(a.offset),
      static_cast<std::uint64_t>(a.length));
  if (!got) co_return got.error();
  co_return std::string(got->view());
}

// The Python positioned read's road: the block by its id, through the block
// access on a snapshot of the router, without short circuit.
asio::awaitable<Result<std::size_t>> positioned_into(WorkerClient client, ReadArgs a,
                                                     Duration stall_bound, std::string& out) {
  Result<rpc::SliceBytes> got = co_await GrpcBlockReader::positioned_read(
      std::move(client), a.block_id, a.offset, a.length, a.chunk_size, std::nullopt, stall_bound);
  if (!got) co_return got.error();
  out = got->to_string();
  co_return out.size();
}

asio::awaitable<Result<std::string>> read_positioned_road(
    std::shared_ptr<FileSystemContext> context, ReadArgs a) {
  const WorkerSnapshot snapshot = context->router()->worker_snapshot();
  BlockAccess blocks(kPositionedReadRoad, {context->worker_pool(), nullptr}, snapshot);
  std::string out;
  Result<BlockAccess::Served> served =
      co_await blocks.read(a.block_id, [&](const WorkerClient& client) {
        return positioned_into(client, a, context->config().read_stall_timeout, out);
      });
  if (!served) co_return served.error();
  co_return out;
}

std::int64_t the_whole_block(std::int64_t, std::int64_t, std::int64_t block_size) {
  return block_size;
}

const Road kFileRoads[] = {
    {"read_file",
     [](const RoadEnv& env, ReadArgs a) { return read_file_through(env.context, std::move(a)); },
     the_whole_block, one_block},
    {"read_range",
     [](const RoadEnv& env, ReadArgs a) { return read_range_through(env.context, std::move(a)); },
     the_range, one_block_unless_empty},
    {"short-circuit read_range",
     [](const RoadEnv& env, ReadArgs a) {
       return read_range_through(env.short_circuit, std::move(a));
     },
     nothing, nothing},
    {"positioned road",
     [](const RoadEnv& env, ReadArgs a) { return read_positioned_road(env.context, std::move(a)); },
     the_range, one_block},
    {"stream read_at",
     [](const RoadEnv& env, ReadArgs a) { return read_at_through(env.context, std::move(a)); },
     the_range, one_block_unless_empty},
    {"stream sequential",
     [](const RoadEnv& env, ReadArgs a) {
       return read_sequentially_through(env.context, std::move(a));
     },
     the_rest_of_the_block, nothing},
    {"short-circuit read_at",
     [](const RoadEnv& env, ReadArgs a) {
       return read_at_through(env.short_circuit, std::move(a));
     },
     nothing, nothing},
    {"short-circuit sequential",
     [](const RoadEnv& env, ReadArgs a) {
       return read_sequentially_through(env.short_circuit, std::move(a));
     },
     nothing, nothing},
};

const Road& file_road(std::string_view name) {
  for (const Road& road : kFileRoads) {
    if (name == road.name) return road;
  }
  throw std::logic_error("no road " + std::string(name));
}

std::vector<std::int64_t> acks_in(const fake::CallRecord& record) {
  std::vector<std::int64_t> acks;
  for (std::size_t i = 1; i < record.requests.size(); ++i) {
    pb::block::ReadRequest r;
    EXPECT_TRUE(r.ParseFromString(record.requests[i]));
    EXPECT_TRUE(r.has_offset_received());
    EXPECT_FALSE(r.has_block_id() || r.has_offset() || r.has_length() || r.has_chunk_size());
    acks.push_back(r.offset_received());
  }
  return acks;
}

struct Deltas {
  std::int64_t bytes_read_local, blocks_read_total, in_progress;
};

class Metrics {
 public:
  Metrics() : start_(now()) {}
  Deltas deltas() const {
    Deltas n = now();
    return {n.bytes_read_local - start_.bytes_read_local,
            n.blocks_read_total - start_.blocks_read_total, n.in_progress - start_.in_progress};
  }

 private:
  static Deltas now() {
    return {testing::counter(metric::kBytesReadLocal), testing::counter(metric::kBlocksReadTotal),
            metrics_gauge(metric::kBlocksReadInProgress)->load()};
  }
  Deltas start_;
};

class GrpcBlockReaderTest : public testing::ContextReadTest {
 protected:
  void SetUp() override {
    fake::FakeClusterTest::SetUp();
    config_ = testing::config_for(cluster(), AuthType::NoSasl);
    // No test here measures a connect: a sanitizer's pauses must not fail
    // one (a short request time-out still bounds its client's).
    config_.connect_timeout = std::chrono::seconds(60);
    client_.emplace(connect_worker(config_));
  }

  WorkerClient connect_worker(const KorvaneConfig& config) {
    auto made = run_inside_runtime(WorkerClient::connect(cluster().worker_address(0), config));
    if (!made.ok()) throw std::runtime_error(made.error().to_string());
    return *made;
  }

  // A client whose channel gives up on the worker after `timeout`. The
  // time-out bounds the connect as well, which a busy machine can miss:
  // nullopt then, unless `last` (see testing::with_growing_timeouts).
  std::optional<WorkerClient> connect_within(std::chrono::milliseconds timeout, bool last) {
    KorvaneConfig c = config_;
    c.request_timeout = timeout;
    auto made = run_inside_runtime(WorkerClient::connect(cluster().worker_address(0), c));
    if (made.ok()) return *made;
    if (!last && worker_silent(made.error())) return std::nullopt;
    throw std::runtime_error(made.error().to_string());
  }

  // A block holding `data` (its own file, one block).
  std::int64_t block_with(const std::string& data) { return file_with(data).block_id; }
  struct OneBlockFile {
    std::string path;
    std::int64_t block_id;
  };
  OneBlockFile file_with(const std::string& data) {
    std::string path = "/b" + std::to_string(++files_);
    const std::int64_t id =
        cluster().put_file(path, data, std::max<std::int64_t>(data.size(), 1)).block_ids(0);
    return {std::move(path), id};
  }

  const WorkerClient& client() const { return *client_; }
  RoadEnv env() { return RoadEnv{cluster(), *client_}; }
  // With the file roads' contexts.
  RoadEnv file_env() {
    KorvaneConfig c = config();
    c.auth_type = AuthType::NoSasl;
    RoadEnv e = env();
    e.context = connect(c);
    c.short_circuit_enabled = true;
    e.short_circuit = connect(c);
    return e;
  }

  KorvaneConfig config_;

 private:
  std::optional<WorkerClient> client_;
  int files_ = 0;
};

// (operation, block shape) over every road: the same bytes, the same
// counters, the gauge back where it was.
TEST_F(GrpcBlockReaderTest, EveryRoadReturnsTheSameBytes) {
  struct Shape {
    const char* name;
    std::size_t block_size;
    std::int64_t offset;
    std::int64_t length;  // -1: to the end of the block
    std::int64_t chunk_size;
  };
  const Shape kShapes[] = {
      {"whole block, one chunk", 700, 0, -1, 1024},
      {"whole block, exact chunks", 4096, 0, -1, 1024},
      {"whole block, short last chunk", 5000, 0, -1, 1024},
      {"range inside the block", 5000, 1000, 2500, 1024},
      {"range to the end", 5000, 4999, -1, 1024},
      {"one byte", 5000, 17, 1, 1024},
      {"empty range", 5000, 100, 0, 1024},
      {"empty range at the end", 5000, 5000, 0, 1024},
      {"chunk of one byte", 40, 3, 20, 1},
      {"large chunks", 3 << 20, 12345, (2 << 20) + 7, 1 << 20},
  };
  RoadEnv roads_env = file_env();
  ASSERT_TRUE(roads_env.context && roads_env.short_circuit);
  std::vector<const Road*> roads;
  for (const Road& road : kRoads) roads.push_back(&road);
  for (const Road& road : kFileRoads) roads.push_back(&road);
  for (const Shape& shape : kShapes) {
    const std::string data = pattern(shape.block_size, static_cast<unsigned>(shape.block_size));
    const OneBlockFile file = file_with(data);
    const std::int64_t length = shape.length >= 0
                                    ? shape.length
                                    : static_cast<std::int64_t>(shape.block_size) - shape.offset;
    const std::string expected = data.substr(shape.offset, length);
    const auto block_size = static_cast<std::int64_t>(shape.block_size);
    for (const Road* road : roads) {
      SCOPED_TRACE(std::string(shape.name) + " / " + road->name);
      Metrics metrics;
      Result<std::string> got = run_inside_runtime(
          road->read(roads_env, ReadArgs{file.block_id, shape.offset, length, shape.chunk_size,
                                         std::nullopt, file.path}));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->size(), expected.size());
      EXPECT_TRUE(*got == expected);
      const Deltas d = metrics.deltas();
      EXPECT_EQ(d.bytes_read_local, road->bytes_read_local(shape.offset, length, block_size));
      EXPECT_EQ(d.blocks_read_total, road->blocks_read_total(shape.offset, length, block_size));
      EXPECT_EQ(d.in_progress, 0);
    }
  }
  // Every streaming read was acknowledged up to its end; only positioned
  // reads asked for position_short. (The short-circuit factory keeps its
  // blocks open until it goes.)
  roads_env.context.reset();
  roads_env.short_circuit.reset();
  ASSERT_TRUE(cluster().wait_idle());
  for (const fake::CallRecord& record : cluster().records("ReadBlock")) {
    pb::block::ReadRequest first;
    ASSERT_TRUE(first.ParseFromString(record.requests.at(0)));
    EXPECT_FALSE(first.has_offset_received());
    if (first.position_short()) {
      EXPECT_FALSE(first.has_prefetch_window());
    }
    const std::vector<std::int64_t> acks = acks_in(record);
    if (first.length() > 0 && !first.position_short()) {
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back(), first.offset() + first.length());
    }
  }
}

// A block the worker does not cache, served from a UFS file (written here
// through the block writer's UFS stream) by the read options each road
// passes through unchanged.
TEST_F(GrpcBlockReaderTest, UfsReadOptionsPassThrough) {
  const std::string file = pattern(10000, 7);
  pb::block::UfsCreateOptions create;
  create.set_ufs_path("/ufs/source");
  auto writer = run_inside_runtime(GrpcBlockWriter::open_ufs(client(), create));
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(
      run_inside_runtime(writer->write_chunk(std::as_bytes(std::span(file.data(), file.size()))))
          .ok());
  ASSERT_TRUE(run_inside_runtime(writer->close()).ok());

  pb::block::UfsBlockReadOptions ufs;
  ufs.set_opt_string_1("/ufs/source");
  ufs.set_opt_int64_2(4096);  // the block's offset in the file
  ufs.set_opt_int64_3(4096);  // the block size
  ufs.set_opt_bool_6(true);
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    Result<std::string> got =
        run_inside_runtime(road.read(env(), ReadArgs{123456, 100, 3000, 512, ufs}));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == file.substr(4096 + 100, 3000));
  }
  ASSERT_TRUE(cluster().wait_idle());
  for (const fake::CallRecord& record : cluster().records("ReadBlock")) {
    pb::block::ReadRequest first;
    ASSERT_TRUE(first.ParseFromString(record.requests.at(0)));
    EXPECT_EQ(first.ufs_read_options().ShortDebugString(), ufs.ShortDebugString());
  }
}

// What each kind of open sends first, and when acknowledgements go out.
TEST_F(GrpcBlockReaderTest, OpenRequestsAndAcknowledgements) {
  const std::string data = pattern(8192);
  const std::int64_t block = block_with(data);

  // Direct: every non-empty chunk acknowledged by its absolute offset.
  {
    auto reader = run_inside_runtime(GrpcBlockReader::open(client(), block, 100, 2900, 1024));
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_TRUE(run_inside_runtime(reader->read_all()).ok());
  }
  // Buffered: after 2048 bytes or 8 chunks, and after the last chunk.
  {
    BufferedReadSettings s;
    s.buffer_messages = 2;
    s.ack_bytes_threshold = 2048;
    s.prefetch_window = 3;
    s.ack_chunks_threshold = 8;
    auto reader = run_inside_runtime(
        GrpcBlockReader::open_buffered(client(), block, 0, 5000, 1024, std::nullopt, s));
    ASSERT_TRUE(reader.ok()) << reader.error();
    std::string got;
    while (true) {
      auto chunk = run_inside_runtime(reader->read_chunk());
      ASSERT_TRUE(chunk.ok()) << chunk.error();
      if (!chunk->has_value()) break;
      got += (*chunk)->to_string();
    }
    EXPECT_TRUE(got == data.substr(0, 5000));
  }
  ASSERT_TRUE(cluster().wait_idle());
  auto records = cluster().records("ReadBlock");
  ASSERT_EQ(records.size(), 2u);

  pb::block::ReadRequest direct_open, buffered_open;
  ASSERT_TRUE(direct_open.ParseFromString(records[0].requests.at(0)));
  ASSERT_TRUE(buffered_open.ParseFromString(records[1].requests.at(0)));
  EXPECT_EQ(direct_open.ShortDebugString(),
            "block_id: " + std::to_string(block) + " offset: 100 length: 2900 chunk_size: 1024");
  EXPECT_EQ(buffered_open.ShortDebugString(), "block_id: " + std::to_string(block) +
                                                  " offset: 0 length: 5000 chunk_size: 1024 "
                                                  "prefetch_window: 3");
  EXPECT_EQ(acks_in(records[0]), (std::vector<std::int64_t>{1124, 2148, 3000}));
  EXPECT_EQ(acks_in(records[1]), (std::vector<std::int64_t>{2048, 4096, 5000}));
}

// The events each kind of read leaves, with their target and fields.
TEST_F(GrpcBlockReaderTest, EventsOfEachRoad) {
  const std::int64_t block = block_with(pattern(3000));
  struct Case {
    const Road& road;
    log::Level level;
    const char* message;
    std::vector<std::pair<const char*, std::string>> fields;
  };
  const std::string id = std::to_string(block);
  const Case kCases[] = {
      {kRoads[0],
       log::Level::kDebug,
       "opened GrpcBlockReader",
       {{"block_id", id}, {"offset", "1000"}, {"length", "2000"}}},
      {kRoads[1],
       log::Level::kDebug,
       "opened GrpcBlockReader (sequential, buffered)",
       {{"block_id", id}, {"prefetch_window", "8"}, {"buffer_messages", "4"}}},
      {kRoads[2],
       log::Level::kDebug,
       "positioned_read: opened position_short stream",
       {{"block_id", id}, {"offset", "1000"}, {"length", "2000"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.road.name);
    log::CaptureScope capture;
    ASSERT_TRUE(run_inside_runtime(c.road.read(env(), ReadArgs{block, 1000, 2000, 1024})).ok());
    auto opened = capture.find(c.level, c.message);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].target, "korvane_sdk::io::reader");
    for (const auto& [name, value] : c.fields) EXPECT_EQ(opened[0].field(name), value) << name;
    auto chunks = capture.find(log::Level::kTrace, "received chunk");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].field("chunk_len"), "976");
    EXPECT_EQ(chunks[1].field("total_received"), "2000");
  }
}

TEST(AckScheduleTest, ThresholdsAreAlternatives) {
  struct Case {
    const char* name;
    std::int64_t bytes_threshold;
    std::uint32_t chunks_threshold;
    std::vector<std::int64_t> chunks;
    std::int64_t length;
    std::vector<int> acked_after;  // 1-based chunk numbers
  };
  constexpr std::int64_t MiB = 1 << 20;
  const Case kCases[] = {
      {"defaults: every chunk", 0, 1, {MiB, MiB, MiB / 2}, 5 * MiB / 2, {1, 2, 3}},
      {"4 MiB or 8 chunks", 4 * MiB, 8, {MiB, MiB, MiB, MiB, MiB, MiB}, 6 * MiB, {4, 6}},
      {"chunk count first", 100 * MiB, 2, {10, 10, 10, 10, 10}, 1000, {2, 4}},
      {"the completing chunk", 100 * MiB, 100, {10, 10}, 20, {2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AckSchedule acks(c.bytes_threshold, c.chunks_threshold);
    std::int64_t received = 0;
    std::vector<int> acked;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      received += c.chunks[i];
      if (acks.on_chunk(c.chunks[i], received >= c.length)) {
        acked.push_back(static_cast<int>(i + 1));
        acks.acknowledged();
      }
    }
    EXPECT_EQ(acked, c.acked_after);
  }
  // An acknowledgement that could not be queued keeps the counts.
  AckSchedule acks(0, 1);
  EXPECT_TRUE(acks.on_chunk(10, false));
  EXPECT_TRUE(acks.on_chunk(5, false));
  EXPECT_EQ(acks.bytes_since_ack(), 15);
  EXPECT_EQ(acks.chunks_since_ack(), 2u);
}

// {fault, bytes before it, error, metric deltas} over every road.
TEST_F(GrpcBlockReaderTest, FaultsOnEveryRoad) {
  struct Expect {
    std::optional<SdkError::Kind> kind;  // nullopt: the read succeeds
    std::string message;                 // substring; "{id}" is the block id
    std::int64_t bytes_read_local;
    std::int64_t blocks_read_total;
    const char* debug_event = nullptr;  // logged once when set
  };
  struct Row {
    const char* name;
    fake::Fault fault;
    Expect direct, buffered, positioned;
  };
  using K = SdkError::Kind;
  const std::string short_read =
      "short positioned read on block {id}: received 100 of 300 bytes (server half-closed early)";
  const Row kRows[] = {
      {"early end after 100 of 300 bytes",
       read_fault(fake::Fault::Action::kEndAfterBytes, 100),
       {K::Internal, short_read, 100, 1, "stream ended before all expected data received"},
       {K::Internal,
        "read stream drain task ended unexpectedly on block {id} (100 of 300 bytes received)", 100,
        0, "buffered stream reached clean EOF"},
       {K::Internal, short_read, 100, 1, "stream ended before all expected data received"}},
      {"status after two chunks",
       read_fault(fake::Fault::Action::kStatus, 0, 2, 14),
       {K::Grpc, "injected", 128, 0},
       {K::Grpc, "injected", 128, 0},
       {K::Grpc, "injected", 128, 0}},
      {"refused at open",
       read_fault(fake::Fault::Action::kStatus, 0, 0, 5),
       {K::NotFound, "injected", 0, 0},
       {K::NotFound, "injected", 0, 0},
       {K::NotFound, "injected", 0, 0}},
      {"50 bytes more than asked",
       read_fault(fake::Fault::Action::kExtraBytes, 50),
       {std::nullopt, "", 350, 1},
       {std::nullopt, "", 350, 0},
       {std::nullopt, "", 350, 1}},
      {"empty frames",
       read_fault(fake::Fault::Action::kEmptyFrames),
       {std::nullopt, "", 300, 1},
       {std::nullopt, "", 300, 0},
       {std::nullopt, "", 300, 1}},
  };
  const std::string data = pattern(1000);
  const std::int64_t block = block_with(data);
  for (const Row& row : kRows) {
    // The copying roads fail and count as their gathering twins.
    const Expect* expects[] = {&row.direct, &row.buffered, &row.positioned, &row.direct,
                               &row.positioned};
    static_assert(std::size(expects) == std::size(kRoads));
    for (std::size_t r = 0; r < std::size(kRoads); ++r) {
      const Road& road = kRoads[r];
      const Expect& want = *expects[r];
      SCOPED_TRACE(std::string(row.name) + " / " + road.name);
      cluster().add_fault(row.fault);
      log::CaptureScope capture;
      Metrics metrics;
      Result<std::string> got = run_inside_runtime(road.read(env(), ReadArgs{block, 200, 300, 64}));
      if (want.kind) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind(), *want.kind) << got.error();
        std::string message = want.message;
        if (auto at = message.find("{id}"); at != std::string::npos) {
          message.replace(at, 4, std::to_string(block));
        }
        EXPECT_NE(got.error().message().find(message), std::string::npos) << got.error();
      } else {
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_TRUE(*got == data.substr(200, 300));
      }
      if (want.debug_event) {
        auto events = capture.find(log::Level::kDebug, want.debug_event);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].field("bytes_received"), "100");
      }
      const Deltas d = metrics.deltas();
      EXPECT_EQ(d.bytes_read_local, want.bytes_read_local);
      EXPECT_EQ(d.blocks_read_total, want.blocks_read_total);
      EXPECT_EQ(d.in_progress, 0);
      const bool extra = row.name == std::string("50 bytes more than asked");
      EXPECT_EQ(
          capture
              .find(log::Level::kWarn, "worker sent more bytes than requested; extra bytes ignored")
              .size(),
          extra ? 1u : 0u);
      cluster().clear_faults();
    }
  }
}

// skip() keeps the rest of the last chunk. A buffered reader whose skip met
// an early end or an error is spent: the consumer drops it and opens again.
TEST_F(GrpcBlockReaderTest, SkipKeepsTheSurplusAndEarlyEndsSpendTheReader) {
  const std::string data = pattern(5000);
  const std::int64_t block = block_with(data);
  auto reader = run_inside_runtime(GrpcBlockReader::open_buffered(
      client(), block, 0, 5000, 1024, std::nullopt, BufferedReadSettings{}));
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto skipped = run_inside_runtime(reader->skip(1500));
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(skipped->skipped, 1500u);
  EXPECT_TRUE(skipped->surplus.to_string() == data.substr(1500, 548));
  auto rest = run_inside_runtime(reader->skip(100000));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->skipped, 5000u - 2048u);
  EXPECT_TRUE(reader->usable());
  EXPECT_TRUE(reader->complete());

  cluster().add_fault(read_fault(fake::Fault::Action::kEndAfterBytes, 1000));
  auto early = run_inside_runtime(GrpcBlockReader::open_buffered(
      client(), block, 0, 5000, 1024, std::nullopt, BufferedReadSettings{}));
  ASSERT_TRUE(early.ok());
  auto partial = run_inside_runtime(early->skip(4000));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->skipped, 1000u);
  EXPECT_FALSE(early->usable());

  cluster().add_fault(read_fault(fake::Fault::Action::kStatus, 0, 1));
  auto failing = run_inside_runtime(GrpcBlockReader::open_buffered(
      client(), block, 0, 5000, 1024, std::nullopt, BufferedReadSettings{}));
  ASSERT_TRUE(failing.ok());
  auto failed = run_inside_runtime(failing->skip(4000));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::Grpc);
  EXPECT_FALSE(failing->usable());
}

TEST_F(GrpcBlockReaderTest, SizesThatBreakTheArithmeticAreRefused) {
  const std::int64_t block = block_with("abc");
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    Result<std::string> zero_chunk = run_inside_runtime(road.read(env(), ReadArgs{block, 0, 3, 0}));
    ASSERT_FALSE(zero_chunk.ok());
    EXPECT_EQ(zero_chunk.error().kind(), SdkError::Kind::InvalidArgument);
    EXPECT_EQ(zero_chunk.error().message(), "chunk size must be positive");
    Result<std::string> negative = run_inside_runtime(road.read(env(), ReadArgs{block, 0, -1, 16}));
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error().message(), "invalid read range: offset 0, length -1");
  }
  std::vector<std::byte> small(2);
  auto too_small =
      run_inside_runtime(GrpcBlockReader::positioned_read_into(client(), block, 0, 3, 16, small));
  ASSERT_FALSE(too_small.ok());
  EXPECT_EQ(too_small.error().to_string(),
            "invalid argument: destination of 2 bytes cannot hold the 3 bytes left in the range");
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
}

// A worker that never sends a response head fails the open within the
// request time-out, and one that stops mid-stream fails the next read within
// it; a caller's own time-out works as well, and dropping the reader then
// cancels the call.
TEST_F(GrpcBlockReaderTest, TimeOutsAndDroppingAHungReader) {
  const std::int64_t block = block_with(pattern(4096));
  const std::string id = std::to_string(block);
  const fake::Fault no_head = read_fault(fake::Fault::Action::kNoHead);
  // The worker answers once, then hangs.
  const fake::Fault hang_after_one = read_fault(fake::Fault::Action::kHang, 0, 1);
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    // The time-out is also every other wait's: the connect, and for the hang
    // the response head and the first answer. The stall is only measured
    // once the first chunk has arrived; a machine too slow for that tries a
    // longer time-out.
    testing::with_growing_timeouts(std::chrono::milliseconds(500), [&](auto timeout, bool last) {
      SCOPED_TRACE(timeout.count());
      std::optional<WorkerClient> impatient = connect_within(timeout, last);
      if (!impatient) return false;
      const RoadEnv road_env{cluster(), *impatient};
      const ReadArgs args{block, 0, 4096, 1024};

      cluster().add_fault(no_head);
      Result<std::string> headless = run_inside_runtime(road.read(road_env, args));
      cluster().clear_faults();
      EXPECT_FALSE(headless.ok());
      if (!headless.ok()) {
        const SdkError& error = headless.error();
        EXPECT_EQ(error.kind(), SdkError::Kind::Grpc) << error;
        EXPECT_TRUE(error.status() != nullptr &&
                    error.status()->code == GrpcStatus::kDeadlineExceeded)
            << error;
        EXPECT_NE(
            error.message().find(fmt::format(
                "ReadBlock for block_id={} got no response within {}ms", id, timeout.count())),
            std::string::npos)
            << error;
      }

      cluster().add_fault(hang_after_one);
      Metrics metrics;
      log::CaptureScope capture;
      Result<std::string> hung = run_inside_runtime(road.read(road_env, args));
      cluster().clear_faults();
      EXPECT_EQ(metrics.deltas().in_progress, 0);
      // A head later than the time-out fails the open (no chunk then), or,
      // when head and chunk were already in when the time-out cancelled the
      // call, the next read with the call's own status.
      const bool first_chunk_came = capture.find(log::Level::kTrace, "received chunk").size() == 1;
      const bool head_came_late = !hung.ok() && testing::head_came_late(hung.error());
      if (!last && (!first_chunk_came || head_came_late)) return false;
      EXPECT_FALSE(hung.ok());
      if (!hung.ok()) {
        EXPECT_EQ(hung.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << hung.error();
        EXPECT_NE(hung.error().message().find(fmt::format(
                      "no data from the worker within {}ms for block_id={} (1024 of 4096 bytes "
                      "received)",
                      timeout.count(), id)),
                  std::string::npos)
            << hung.error();
      }
      return true;
    });
  }

  cluster().clear_records();
  cluster().add_fault(hang_after_one);
  Metrics metrics;
  {
    auto reader = run_inside_runtime(GrpcBlockReader::open_buffered(
        client(), block, 0, 4096, 1024, std::nullopt, BufferedReadSettings{}));
    ASSERT_TRUE(reader.ok()) << reader.error();
    auto first = run_inside_runtime(reader->read_chunk());
    ASSERT_TRUE(first.ok() && first->has_value());
    auto waited =
        run_inside_runtime(rt::with_timeout(reader->read_chunk(), std::chrono::milliseconds(200)));
    EXPECT_TRUE(waited.timed_out());
    EXPECT_EQ(metrics_gauge(metric::kBlocksReadInProgress)->load() >= 1, true);
  }
  EXPECT_EQ(metrics.deltas().in_progress, 0);
  // The worker sees the call end as a cancellation, not as a finished read.
  fake::RecordFilter reads;
  reads.method = "ReadBlock";
  ASSERT_TRUE(cluster().wait_done(reads, 1, std::chrono::seconds(60)));
  const std::vector<fake::CallRecord> ended = cluster().records(reads);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].cancelled);
}

TEST(BufferedReadSettingsTest, FromConfigClampsWhatWouldStallOrFail) {
  KorvaneConfig defaults;
  const BufferedReadSettings d = BufferedReadSettings::from_config(defaults);
  EXPECT_EQ(d.buffer_messages, 16u);
  EXPECT_EQ(d.ack_bytes_threshold, 0);
  EXPECT_EQ(d.prefetch_window, 8u);
  EXPECT_EQ(d.ack_chunks_threshold, 1u);

  KorvaneConfig odd;
  odd.read_buffer_messages = 0;
  odd.read_ack_bytes = -5;
  odd.read_prefetch_window = 3;
  odd.read_ack_chunks = 0;
  const BufferedReadSettings c = BufferedReadSettings::from_config(odd);
  EXPECT_EQ(c.buffer_messages, 1u);
  EXPECT_EQ(c.ack_bytes_threshold, 0);
  EXPECT_EQ(c.prefetch_window, 3u);
  EXPECT_EQ(c.ack_chunks_threshold, 1u);
}

TEST(SlicesTest, SubAndJoinShareTheBytes) {
  // Pieces large enough to live in shared storage (gRPC inlines small ones).
  const std::string hello = "hello " + std::string(64, 'h');
  const std::string world = "world" + std::string(64, 'w');
  const std::string bang = "!?" + std::string(64, 'b');
  rpc::SliceBytes a(std::vector<grpc::Slice>{grpc::Slice(hello), grpc::Slice(world)});
  rpc::SliceBytes b(std::vector<grpc::Slice>{grpc::Slice(bang)});
  EXPECT_EQ(sub_bytes(a, 3, 70).to_string(), (hello + world).substr(3, 70));
  EXPECT_EQ(sub_bytes(a, hello.size(), 1000).to_string(), world);
  EXPECT_EQ(sub_bytes(a, a.size(), 1).to_string(), "");
  EXPECT_EQ(sub_bytes(a, 0, 0).to_string(), "");
  rpc::SliceBytes joined = join_bytes({sub_bytes(a, hello.size(), 5), rpc::SliceBytes(), b});
  EXPECT_EQ(joined.to_string(), "world" + bang);
  EXPECT_EQ(joined.piece(0).data(), a.piece(1).data());  // not copied
  a = rpc::SliceBytes();
  b = rpc::SliceBytes();
  EXPECT_EQ(joined.to_string(), "world" + bang);  // the view keeps the bytes alive
}

// Workers that go away under a pooled client, mid-stream, or for good, on
// every road that reads a file's block through the block access and fails
// over (all but the positioned road): the read fails over to the other worker, the gone worker's
// pooled clients are dropped, and once it is back (and its mark expired) it serves again over a
// fresh connection.
class DeadWorkerTest : public testing::ContextReadTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.workers = workers_;
    return o;
  }
  void SetUp() override {
    testing::ContextReadTest::SetUp();
    data = pattern(40000, 3);
    block_ = cluster().put_file("/d", data, 64 << 10).block_ids(0);
  }

  // A context whose snapshots run on the test's clock.
  std::shared_ptr<FileSystemContext> connect_on_clock(
      const std::function<void(KorvaneConfig&)>& adjust = nullptr) {
    KorvaneConfig c = config();
    // Nothing here measures the connects, which the stall bounds cap for
    // the workers anyway; a sanitizer's pauses must not fail them.
    c.connect_timeout = std::chrono::seconds(60);
    c.auth_timeout = std::chrono::seconds(60);
    if (adjust) adjust(c);
    ContextOptions o;
    o.reloader_load = [c]() -> Result<KorvaneConfig, ConfigLoadError> { return c; };
    o.router.clock = [this] { return now_.load(); };
    auto made = run_inside_runtime(FileSystemContext::connect(c, std::move(o)));
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? *made : nullptr;
  }
  void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

  // No connect to `addr` was started while `capture` listened: the pool's
  // memory kept the operation off the silent worker.
  static void expect_no_connect(const log::CaptureScope& capture, const std::string& addr) {
    for (const auto& event :
         capture.find(log::Level::kDebug, "creating new WorkerClient for pool")) {
      EXPECT_NE(event.field("addr"), addr);
    }
  }

  // The worker the snapshot routes the block to, by server index.
  int routed(const std::shared_ptr<FileSystemContext>& context) const {
    auto worker = context->router()->worker_snapshot().select_worker_for_block(block_);
    EXPECT_TRUE(worker.ok());
    return worker.ok() ? static_cast<int>(worker->id()) - 1 : 0;
  }
  static std::string server(int i) { return "worker" + std::to_string(i); }
  // ReadBlock calls of a block on worker i: not the pool's questions to a
  // worker it remembers as silent (block -1). A call is recorded as it
  // arrives, before the worker has read its request: one still without it
  // may be a question on its way in, and counts only once it is over (a read
  // cancelled before the worker read it).
  std::size_t reads_on(int i) {
    std::size_t reads = 0;
    for (const fake::CallRecord& call : cluster().records("ReadBlock", server(i))) {
      pb::block::ReadRequest first;
      if (call.requests.empty()
              ? call.done
              : !first.ParseFromString(call.requests.front()) || first.block_id() >= 0) {
        ++reads;
      }
    }
    return reads;
  }
  bool pooled(const std::shared_ptr<FileSystemContext>& context, int i) {
    return context->worker_pool()->snapshot()->count(cluster().worker_address(i)) > 0;
  }

  ReadArgs whole() const {
    return ReadArgs{block_,       0,   static_cast<std::int64_t>(data.size()), 16 << 10,
                    std::nullopt, "/d"};
  }

  int workers_ = 2;
  std::int64_t block_ = 0;
  // The file roads reach workers through their context only.
  const WorkerClient no_client_{"", nullptr};
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
};

// The roads of kFileRoads that reach a worker and fail over (not the
// short-circuit ones, not the positioned road).
std::vector<const Road*> worker_roads() {
  std::vector<const Road*> roads;
  for (const Road& road : kFileRoads) {
    const std::string name = road.name;
    if (name.find("short-circuit") == std::string::npos && name != "positioned road") {
      roads.push_back(&road);
    }
  }
  return roads;
}

// The positioned road reads from the routed worker only: a worker gone under
// its pooled client fails the read with the worker's own error, nothing is
// marked failed, and the dead client is dropped, so the read after a restart
// connects afresh.
TEST_F(DeadWorkerTest, ThePositionedRoadReturnsTheRoutedWorkersFailure) {
  const Road& road = file_road("positioned road");
  ASSERT_STREQ(road.name, "positioned road");
  auto context = connect_on_clock();
  ASSERT_TRUE(context);
  const RoadEnv env{cluster(), no_client_, context};
  const int first = routed(context);
  ASSERT_EQ(run_inside_runtime(road.read(env, whole())).value_or("<error>"), data);
  ASSERT_TRUE(pooled(context, first));
  cluster().stop(server(first));
  cluster().clear_records();
  log::CaptureScope capture;
  Result<std::string> failed = run_inside_runtime(road.read(env, whole()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().find("no other worker"), std::string::npos) << failed.error();
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
  for (const log::CapturedEvent& e : capture.events()) {
    EXPECT_NE(e.level, log::Level::kWarn) << e.line;  // no fail-over
  }
  EXPECT_FALSE(pooled(context, first));

  // Unmarked: back again, it serves the next read without the clock moving.
  cluster().start(server(first));
  EXPECT_EQ(run_inside_runtime(road.read(env, whole())).value_or("<error>"), data);
  EXPECT_EQ(reads_on(first), 1u);
  EXPECT_EQ(reads_on(1 - first), 0u);

  // Nor is a worker that cannot be connected at all routed around.
  cluster().stop(server(first));
  context->worker_pool()->invalidate(cluster().worker_address(first));
  cluster().clear_records();
  EXPECT_EQ(run_inside_runtime(road.read(env, whole())).error().kind(), SdkError::Kind::Transport);
  EXPECT_TRUE(cluster().records("ReadBlock").empty());
  cluster().start(server(first));
}

TEST_F(DeadWorkerTest, AStoppedWorkerIsFailedOverAndUsedAgainOnceBack) {
  for (const Road* road : worker_roads()) {
    SCOPED_TRACE(road->name);
    auto context = connect_on_clock();
    ASSERT_TRUE(context);
    const RoadEnv env{cluster(), no_client_, context};
    const int first = routed(context);
    const std::string first_addr = cluster().worker_address(first);

    // Between two reads: the first leaves its client pooled.
    ASSERT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
    ASSERT_TRUE(pooled(context, first));
    cluster().stop(server(first));
    cluster().clear_records();
    {
      log::CaptureScope capture;
      EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
      auto warns =
          capture.find(log::Level::kWarn, "worker failed during block read, trying another worker");
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].field("worker"), first_addr);
      EXPECT_EQ(warns[0].field("block_id"), std::to_string(block_));
      EXPECT_FALSE(pooled(context, first));
      EXPECT_GE(reads_on(1 - first), 1u);
    }

    // Back: a new operation routes to it again, over a fresh connection.
    cluster().start(server(first));
    advance(std::chrono::seconds(61));
    cluster().clear_records();
    EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
    EXPECT_GE(reads_on(first), 1u);
    EXPECT_EQ(reads_on(1 - first), 0u);

    // Stopped while the block's stream is open.
    fake::Fault stop = read_fault(fake::Fault::Action::kStopServer);
    stop.server = server(first);
    cluster().add_fault(stop);
    cluster().clear_records();
    EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
    EXPECT_FALSE(cluster().running(server(first)));
    EXPECT_GE(reads_on(1 - first), 1u);
    cluster().start(server(first));
    cluster().clear_faults();
  }
}

// A worker that keeps the stream open but sends nothing more counts as gone
// once the stall bound has passed.
TEST_F(DeadWorkerTest, ASilentWorkerCountsAsGoneAfterTheStallBound) {
  // How the fail-over shows a head that came after the bound had cancelled
  // the call (testing::head_came_late).
  const std::string late_head = SdkError::from_status(rpc::deadline_exceeded()).to_string();
  const std::string fail_over_event = "worker failed during block read, trying another worker";
  for (const Road* road : worker_roads()) {
    SCOPED_TRACE(road->name);
    // The bound is also every other wait's on either worker: the connects
    // (made first, on both), the silent worker's response head and first
    // chunk, all of the other worker's answers. The stall counts once that
    // first chunk has arrived in time and unless the other worker was silent
    // too; a machine too slow for those tries a longer bound.
    testing::with_growing_timeouts(std::chrono::milliseconds(200), [&](auto bound, bool last) {
      SCOPED_TRACE(bound.count());
      auto context = connect_on_clock([&](KorvaneConfig& c) {
        c.read_stall_timeout = bound;
        // The request time-out caps the bound.
        c.request_timeout = std::max<Duration>(c.request_timeout, bound);
      });
      EXPECT_TRUE(context);
      if (!context) return true;
      for (int i = 0; i < workers_; ++i) {
        Result<WorkerClient> warm =
            run_inside_runtime(context->worker_pool()->acquire(cluster().worker_address(i)));
        if (!warm.ok() && !last && worker_silent(warm.error())) return false;
        EXPECT_TRUE(warm.ok()) << warm.error();
      }
      const RoadEnv env{cluster(), no_client_, context};
      const int first = routed(context);
      fake::Fault silent = read_fault(fake::Fault::Action::kHang, 0, 1);
      silent.server = server(first);
      cluster().add_fault(silent);
      log::CaptureScope capture;
      Result<std::string> got = run_inside_runtime(road->read(env, whole()));
      cluster().clear_faults();
      const std::vector<log::CapturedEvent> events = capture.events();
      const auto is_fail_over = [&](const log::CapturedEvent& e) {
        return e.level == log::Level::kWarn && e.message == fail_over_event;
      };
      const auto fail_over = std::find_if(events.begin(), events.end(), is_fail_over);
      const bool chunk_before_fail_over =
          std::any_of(events.begin(), fail_over, [](const log::CapturedEvent& e) {
            return e.level == log::Level::kTrace && e.message == "received chunk";
          });
      const bool head_came_late =
          fail_over != events.end() &&
          (!chunk_before_fail_over || fail_over->field("error") == late_head);
      const bool other_was_silent =
          !got.ok() && fail_over != events.end() && worker_silent(got.error());
      if (!last && (head_came_late || other_was_silent)) return false;
      EXPECT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(got.ok() && *got == data);
      const auto warns = capture.find(log::Level::kWarn, fail_over_event);
      EXPECT_EQ(warns.size(), 1u);
      if (!warns.empty()) {
        EXPECT_EQ(warns[0].field("worker"), cluster().worker_address(first));
        const std::string error = warns[0].field("error").value_or("");
        EXPECT_NE(error.find(fmt::format("no data from the worker within {}ms", bound.count())),
                  std::string::npos)
            << error;
      }
      return true;
    });
  }
}

// The stall-bound key takes 0 (as the other millisecond keys do): it must not
// turn every wait into an immediate failure. 0 leaves the request time-out
// as the only bound.
TEST_F(DeadWorkerTest, AZeroStallBoundLeavesOnlyTheRequestTimeOut) {
  for (const Road* road : worker_roads()) {
    SCOPED_TRACE(road->name);
    auto context = connect_on_clock([](KorvaneConfig& c) {
      c.read_stall_timeout =
          KorvaneConfig::from_properties_str("korvane.user.block.read.stall.timeout.ms=0")
              .read_stall_timeout;
      ASSERT_EQ(c.read_stall_timeout, Duration::zero());
    });
    ASSERT_TRUE(context);
    const RoadEnv env{cluster(), no_client_, context};
    log::CaptureScope capture;
    EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
    EXPECT_TRUE(
        capture.find(log::Level::kWarn, "worker failed during block read, trying another worker")
            .empty());
  }
}

// A sequential stream whose worker stops after the first chunk goes on at
// its position on the other worker, and routes around the stopped one for
// the mark's 60 s, after which a restarted worker serves it again.
TEST_F(DeadWorkerTest, AStreamGoesOnAtItsPositionAndReturnsWhenTheMarkExpires) {
  auto context = connect_on_clock();
  ASSERT_TRUE(context);
  const int first = routed(context);
  auto opened = run_inside_runtime(KorvaneFileInStream::open(context, "/d"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  KorvaneFileInStream& stream = **opened;
  // The worker sends one chunk and holds the stream open until it stops.
  fake::Fault hold = read_fault(fake::Fault::Action::kHang, 0, 1);
  hold.server = server(first);
  cluster().add_fault(hold);
  std::vector<std::byte> buf(1000);
  auto n = run_inside_runtime(stream.read(buf));
  ASSERT_TRUE(n.ok() && *n == 1000);
  cluster().stop(server(first));
  cluster().clear_records();
  std::string rest(reinterpret_cast<const char*>(buf.data()), 1000);
  for (;;) {
    auto got = run_inside_runtime(stream.read(buf));
    ASSERT_TRUE(got.ok()) << got.error();
    if (*got == 0) break;
    rest.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  EXPECT_TRUE(rest == data);
  EXPECT_EQ(stream.snapshot().failed_count(), 1u);
  EXPECT_GE(reads_on(1 - first), 1u);

  cluster().start(server(first));
  const auto read_from_start = [&] {
    EXPECT_TRUE(run_inside_runtime(stream.seek(0)).ok());
    return run_inside_runtime(stream.read(buf));
  };
  cluster().clear_records();
  ASSERT_TRUE(read_from_start().ok());
  EXPECT_EQ(reads_on(first), 0u);  // still marked
  advance(std::chrono::seconds(61));
  cluster().clear_records();
  ASSERT_TRUE(read_from_start().ok());
  EXPECT_EQ(reads_on(first), 1u);
}

class OneDeadWorkerTest : public DeadWorkerTest {
 protected:
  OneDeadWorkerTest() { workers_ = 1; }
};

// With no other worker, the read fails at once with an error naming the
// block and the worker; after a restart the next read connects afresh.
TEST_F(OneDeadWorkerTest, NoOtherWorkerIsAClearErrorAndARestartServesAgain) {
  for (const Road* road : worker_roads()) {
    SCOPED_TRACE(road->name);
    auto context = connect_on_clock();
    ASSERT_TRUE(context);
    const RoadEnv env{cluster(), no_client_, context};
    ASSERT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
    cluster().stop(server(0));
    Result<std::string> failed = run_inside_runtime(road->read(env, whole()));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find(fmt::format(
                  "block {} cannot be read: worker {} is unreachable and no other worker can "
                  "serve it",
                  block_, cluster().worker_address(0))),
              std::string::npos)
        << failed.error();
    cluster().start(server(0));
    EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
  }
}

// Workers alive on TCP that answer nothing (a frozen, swapping or
// black-holed host): every wait on one lasts at most its bound, after which
// the worker counts as gone, as one that cannot be reached. Each road meets
// the freeze before the response head on a warm pooled client, mid-stream,
// and at the connect; the fail-over roads still return the right bytes, the
// positioned road an error naming the block and the worker. The pool
// remembers the silent worker, so the next operation fails over (or fails)
// without a connect to it; once the worker thaws it serves again.
class FrozenWorkerTest : public DeadWorkerTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o = DeadWorkerTest::options();
    o.freezable_workers = true;
    return o;
  }

  // Short, but far above what a live loopback worker needs, also on a busy
  // machine.
  static constexpr std::chrono::milliseconds kBound{2000};

  enum class Freeze { kBeforeHead, kMidStream, kAtConnect };

  // One road against a worker frozen `how`. The bound is every wait's, the
  // live worker's as well: a machine too slow for those within it runs the
  // road again with a longer one.
  void check_road(const Road& road, Freeze how) {
    SCOPED_TRACE(road.name);
    testing::with_growing_timeouts(kBound, [&](auto bound, bool last) {
      SCOPED_TRACE(bound.count());
      return meet(road, how, bound, last);
    });
  }

  // Whether a read of `capture`'s failed over from the worker at `addr`
  // (the road's warning names it).
  static bool failed_over_from(const log::CaptureScope& capture, const std::string& addr) {
    const std::vector<log::CapturedEvent> events = capture.events();
    return std::any_of(events.begin(), events.end(), [&](const log::CapturedEvent& e) {
      return e.level == log::Level::kWarn && e.field("worker") == addr;
    });
  }

  // Whether a read of `capture`'s that ended in `result` failed over from
  // `frozen` and then found the live worker silent too.
  static bool live_worker_was_silent(const log::CaptureScope& capture, const std::string& frozen,
                                     const Result<std::string>& result) {
    return !result.ok() && worker_silent(result.error()) && failed_over_from(capture, frozen);
  }

  // One attempt of check_road; false when the machine missed the premise
  // (only when `last` is false).
  bool meet(const Road& road, Freeze how, std::chrono::milliseconds bound, bool last) {
    auto context = connect_on_clock([&](KorvaneConfig& c) {
      c.read_stall_timeout = bound;
      c.write_stall_timeout = bound;
      // The request time-out caps the bound.
      c.request_timeout = std::max<Duration>(c.request_timeout, bound);
    });
    EXPECT_TRUE(context);
    if (!context) return true;
    const RoadEnv env{cluster(), no_client_, context};
    const int first = routed(context);
    const std::string first_addr = cluster().worker_address(first);
    const bool fails_over = road.name != std::string("positioned road");
    // The live worker's connect, made before anything freezes.
    Result<WorkerClient> live =
        run_inside_runtime(context->worker_pool()->acquire(cluster().worker_address(1 - first)));
    if (!live.ok() && !last && worker_silent(live.error())) return false;
    EXPECT_TRUE(live.ok()) << live.error();
    const auto missed = [&] {
      cluster().clear_faults();
      cluster().thaw(server(first));
      return false;
    };
    if (how == Freeze::kAtConnect) {
      cluster().freeze(server(first));
    } else {
      // A warm pooled client first, then the worker freezes as the call
      // arrives, or after the first chunk. Should the warm read have failed
      // over, the worker counts as silent before it freezes.
      log::CaptureScope capture;
      Result<std::string> warm = run_inside_runtime(road.read(env, whole()));
      if (!last &&
          (failed_over_from(capture, first_addr) || (!warm.ok() && worker_silent(warm.error())))) {
        return false;
      }
      EXPECT_TRUE(warm.ok() && *warm == data)
          << (warm.ok() ? "other bytes" : warm.error().to_string());
      if (!warm.ok()) return true;
      fake::Fault freeze =
          read_fault(fake::Fault::Action::kFreeze, 0, how == Freeze::kMidStream ? 1 : 0);
      freeze.server = server(first);
      cluster().add_fault(freeze);
    }

    // The meeting: bounded, then failed over (or failed, naming both).
    {
      log::CaptureScope capture;
      Result<std::string> met = run_inside_runtime(road.read(env, whole()));
      if (!last && fails_over && live_worker_was_silent(capture, first_addr, met)) return missed();
      if (fails_over) {
        EXPECT_TRUE(met.ok() && *met == data)
            << (met.ok() ? "other bytes" : met.error().to_string());
      } else {
        EXPECT_FALSE(met.ok());
        if (!met.ok()) {
          EXPECT_NE(met.error().message().find(
                        fmt::format("block {} cannot be read from worker {}", block_, first_addr)),
                    std::string::npos)
              << met.error();
        }
      }
    }
    const std::optional<SdkError> silence = context->worker_pool()->silence_of(first_addr);
    EXPECT_TRUE(silence.has_value());
    if (silence) {
      EXPECT_TRUE(worker_silent(*silence)) << *silence;
    }

    // The next operation goes around it at once (a road that fails over
    // routes elsewhere; the positioned road has no other worker and gets
    // the remembered error), without a connect that would wait out the
    // bound once more.
    {
      log::CaptureScope capture;
      Result<std::string> next = run_inside_runtime(road.read(env, whole()));
      if (!last && fails_over && live_worker_was_silent(capture, first_addr, next)) return missed();
      EXPECT_EQ(next.ok(), fails_over) << (next.ok() ? "" : next.error().to_string());
      if (fails_over) {
        EXPECT_TRUE(next.ok() && *next == data);
      } else if (!next.ok()) {
        EXPECT_TRUE(next.error().is_recalled()) << next.error();
      }
      expect_no_connect(capture, first_addr);
    }

    // Thawed, it is used again as soon as it answers (and serves the read
    // alone: a read that met it slow failed over, and it counts as silent
    // again).
    cluster().clear_faults();
    cluster().thaw(server(first));
    EXPECT_TRUE(testing::eventually(
        [&] {
          cluster().clear_records();
          Result<std::string> again = run_inside_runtime(road.read(env, whole()));
          return again.ok() && *again == data && reads_on(first) > 0 && reads_on(1 - first) == 0;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(context->worker_pool()->silence_of(first_addr).has_value());
    return true;
  }

  // The fail-over roads and the positioned road.
  static std::vector<const Road*> roads() {
    std::vector<const Road*> all = worker_roads();
    all.push_back(&file_road("positioned road"));
    return all;
  }
};

TEST_F(FrozenWorkerTest, FrozenBeforeTheResponseHeadOnAWarmClient) {
  for (const Road* road : roads()) check_road(*road, Freeze::kBeforeHead);
}

TEST_F(FrozenWorkerTest, FrozenMidStream) {
  for (const Road* road : roads()) check_road(*road, Freeze::kMidStream);
}

TEST_F(FrozenWorkerTest, FrozenAtTheConnect) {
  for (const Road* road : roads()) check_road(*road, Freeze::kAtConnect);
}

// A worker whose service hangs: its transport and SASL exchange alive, no
// read answered. A connect to it succeeds, so only an answer may end the
// pool's memory of it. On each road that fails over, the first read pays the
// read bound and fails over; the pool's probe then connects and its question
// hangs too; meanwhile every read is answered from memory without reaching
// the worker. Once the worker answers again, the probe's next question ends
// the memory and the worker serves reads.
class HungWorkerTest : public DeadWorkerTest {
 protected:
  static constexpr std::chrono::milliseconds kBound{2000};

  // The pool's questions to worker i (ReadBlock of block -1).
  std::size_t questions_on(int i) {
    std::size_t questions = 0;
    for (const fake::CallRecord& call : cluster().records("ReadBlock", server(i))) {
      pb::block::ReadRequest first;
      if (!call.requests.empty() && first.ParseFromString(call.requests.front()) &&
          first.block_id() < 0) {
        ++questions;
      }
    }
    return questions;
  }
};

TEST_F(HungWorkerTest, OnlyAnAnswerEndsTheMemoryOfAHungWorker) {
  for (const Road* road : worker_roads()) {
    SCOPED_TRACE(road->name);
    auto context = connect_on_clock([](KorvaneConfig& c) {
      c.read_stall_timeout = kBound;
      c.write_stall_timeout = kBound;
    });
    ASSERT_TRUE(context);
    WorkerClientPool& pool = *context->worker_pool();
    const RoadEnv env{cluster(), no_client_, context};
    const int first = routed(context);
    const std::string first_addr = cluster().worker_address(first);
    fake::Fault hang = read_fault(fake::Fault::Action::kNoHead);
    hang.server = server(first);
    hang.count = -1;
    cluster().add_fault(hang);
    cluster().clear_records();

    EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
    EXPECT_EQ(reads_on(first), 1u);

    // The probe's connect succeeds and its question hangs: still silent.
    ASSERT_TRUE(testing::eventually([&] { return questions_on(first) >= 1; }));
    EXPECT_TRUE(pool.silence_of(first_addr).has_value());
    cluster().clear_records();
    for (int i = 0; i < 10; ++i) {
      log::CaptureScope capture;
      EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
      expect_no_connect(capture, first_addr);
    }
    EXPECT_EQ(reads_on(first), 0u);
    EXPECT_TRUE(pool.silence_of(first_addr).has_value());

    // Answering again: the probe's next question ends the memory.
    cluster().clear_faults();
    ASSERT_TRUE(testing::eventually([&] { return !pool.silence_of(first_addr).has_value(); },
                                    std::chrono::seconds(30)));
    cluster().clear_records();
    EXPECT_EQ(run_inside_runtime(road->read(env, whole())).value_or("<error>"), data);
    EXPECT_GE(reads_on(first), 1u);
  }
}

// What each file road says when it fails over or reconnects (nullptr: the
// road logs nothing for it).
struct RoadEvents {
  const char* road;
  const char* connect_failed;
  const char* read_auth;
  bool names_worker;  // the read_auth event carries the worker
};
const RoadEvents kRoadEvents[] = {
    {"read_range", "worker connection failed, trying another worker",
     "auth failed during block read, requesting single-flight reconnect", true},
    {"stream read_at", "worker connect failed, retrying",
     "auth failed on positioned read, requesting single-flight reconnect", false},
    {"stream sequential", "worker connect failed, retrying",
     "auth failed on block reader open, requesting single-flight reconnect", false},
};

class TwoWorkerRoadTest : public testing::TwoWorkerReadTest<testing::ContextReadTest> {
 protected:
  RoadEnv env() { return RoadEnv{cluster(), no_client_, ctx}; }
  ReadArgs whole() const {
    return ReadArgs{block(),      0,   static_cast<std::int64_t>(data.size()), 16 << 10,
                    std::nullopt, "/f"};
  }
  std::int64_t block() const { return cluster_status_block_; }
  void put_and_connect(std::size_t n, std::int64_t block_size) {
    testing::TwoWorkerReadTest<testing::ContextReadTest>::put_and_connect(n, block_size);
    cluster_status_block_ = cluster().status("/f")->block_ids(0);
  }

  std::int64_t cluster_status_block_ = 0;
  const WorkerClient no_client_{"", nullptr};
};

// A worker that cannot be connected is marked failed in the operation's
// snapshot and exactly one other worker is tried; with both down there is
// no third try.
TEST_F(TwoWorkerRoadTest, AConnectionFailureFailsOverToOneOtherWorker) {
  ASSERT_NO_FATAL_FAILURE(put_and_connect(40000, 64 << 10));
  for (const RoadEvents& events : kRoadEvents) {
    const Road& road = file_road(events.road);
    SCOPED_TRACE(road.name);
    cluster().stop(server(first));
    cluster().clear_records();
    log::CaptureScope capture;
    Result<std::string> got = run_inside_runtime(road.read(env(), whole()));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == data);
    if (events.connect_failed != nullptr) {
      auto warns = capture.find(log::Level::kWarn, events.connect_failed);
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].field("worker"), cluster().worker_address(first));
    }
    EXPECT_GE(cluster().records("ReadBlock", server(1 - first)).size(), 1u);
    // The mark stays in the operation's own snapshot.
    EXPECT_EQ(ctx->router()->worker_snapshot().failed_count(), 0u);

    cluster().stop(server(1 - first));
    cluster().clear_records();
    EXPECT_FALSE(run_inside_runtime(road.read(env(), whole())).ok());
    EXPECT_TRUE(cluster().records("ReadBlock").empty());
    cluster().start(server(0));
    cluster().start(server(1));
  }
}

// An expired session on the worker read (the second one, after a failover)
// is reconnected there, once, and the read succeeds.
TEST_F(TwoWorkerRoadTest, AnAuthFailureAfterFailoverReconnectsTheWorkerRead) {
  ASSERT_NO_FATAL_FAILURE(put_and_connect(40000, 64 << 10));
  const std::string second_addr = cluster().worker_address(1 - first);
  for (const RoadEvents& events : kRoadEvents) {
    const Road& road = file_road(events.road);
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(run_inside_runtime(ctx->worker_pool()->acquire(second_addr)).ok());
    ASSERT_EQ(cluster().expire_sessions(server(1 - first)), 1u);
    cluster().stop(server(first));
    log::CaptureScope capture;
    const std::int64_t reconnects = testing::counter(metric::kWorkerReconnectsTotal);
    Result<std::string> got = run_inside_runtime(road.read(env(), whole()));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(testing::counter(metric::kWorkerReconnectsTotal) - reconnects, 1);
    if (events.read_auth != nullptr) {
      auto reconnected = capture.find(log::Level::kDebug, events.read_auth);
      ASSERT_EQ(reconnected.size(), 1u);
      if (events.names_worker) {
        EXPECT_EQ(reconnected[0].field("worker"), second_addr);
      }
    }
    cluster().start(server(first));
  }
}

}  // namespace
}  // namespace korvane
