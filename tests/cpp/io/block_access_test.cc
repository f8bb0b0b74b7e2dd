// BlockAccess without a network: the roads' rules when the worker a block was
// routed to cannot be connected and routing finds no other one.

#include "io/block_access.h"

#include <gtest/gtest.h>

#include "block/snapshot.h"
#include "client/worker_pool.h"
#include "testing/support/matchers.h"
#include "testing/support/run.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
using korvane::testing::ErrorIs;
using korvane::testing::run_inside_runtime;

// The only worker runs on this host and has no point on the ring: once the
// snapshot marks it failed, routing the block again finds nobody.
WorkerSnapshot local_worker_off_the_ring() {
  WorkerInfo local;
  local.set_id(1);
  local.mutable_address()->set_host("127.0.0.1");
  local.mutable_address()->set_rpc_port(1);
  local.set_virtual_node_num(0);
  auto workers = std::make_shared<const WorkerList>(WorkerList{local});
  auto ring = std::make_shared<const HashRing>(build_ring(*workers));
  return WorkerSnapshot(RoutingView{workers, ring, 1}, std::chrono::seconds(60),
                        [] { return std::chrono::steady_clock::now(); });
}

// The whole-file reader answers with the connection's failure; the file
// input stream (read_at and sequential) with the failed routing's after a
// refused connect, but with the reconnect's own failure when the worker
// first rejected the credentials: that path returns what the reconnect gave.
TEST(BlockAccessTest, ARefusedConnectWithNoWorkerLeftEndsAsTheRoadSays) {
  const char* const kRefused = "[The service is currently unavailable] refused";
  struct Case {
    const char* name;
    const BlockRoad& road;
    bool auth_first;  // the first connect is refused for its credentials
    SdkError::Kind kind;
    const char* message;
  } cases[] = {
      // clang-format off
      {"file reader", kFileReaderRoad, false, SdkError::Kind::Grpc, kRefused},
      {"stream read_at", kFileInStreamRoad, false, SdkError::Kind::NoWorkerAvailable, "no suitable worker for block_id=5"},
      {"stream sequential", kFileInStreamSequentialRoad, false, SdkError::Kind::NoWorkerAvailable, "no suitable worker for block_id=5"},
      {"file reader, reconnect after credentials", kFileReaderRoad, true, SdkError::Kind::Grpc, kRefused},
      {"stream read_at, reconnect after credentials", kFileInStreamRoad, true, SdkError::Kind::Grpc, kRefused},
      {"stream sequential, reconnect after credentials", kFileInStreamSequentialRoad, true, SdkError::Kind::Grpc, kRefused},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connects = std::make_shared<int>(0);
    auto pool = WorkerClientPool::make(
        KorvaneConfig{},
        [connects,
         auth_first = c.auth_first](std::string) -> asio::awaitable<Result<WorkerClient>> {
          if (auth_first && (*connects)++ == 0) {
            co_return SdkError::from_status(
                grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who are you"));
          }
          co_return SdkError::from_status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused"));
        });
    const WorkerSnapshot snapshot = local_worker_off_the_ring();
    BlockAccess access(c.road, {pool, nullptr}, snapshot);
    bool read = false;
    const BlockAccess::Read never =
        [&read](const WorkerClient&) -> asio::awaitable<Result<std::size_t>> {
      read = true;
      co_return std::size_t{0};
    };
    Result<BlockAccess::Served> got = run_inside_runtime(access.read(5, never));
    EXPECT_THAT(got, ErrorIs(c.kind, c.message));
    EXPECT_FALSE(read);
    EXPECT_EQ(snapshot.failed_count(), 1u);
  }
}

// How a record's two lists of block ids combine: an id of 0 names no block
// (so two of them are no repeat), and a hole of block_ids counts only within
// the file's length, a partial last block included.
TEST(BlockIdsTest, OneBlockAtTwoPlacesIsFoundOnlyWithinTheFile) {
  constexpr std::int64_t kBs = 100;
  struct Entry {
    std::int64_t id, offset;
  };
  struct Case {
    const char* name;
    std::int64_t length;
    std::vector<std::int64_t> block_ids;
    std::vector<Entry> infos;
    const char* error;  // nullptr: the record is accepted
  } cases[] = {
      // clang-format off
      {.name = "two holes filled from the entries", .length = 2 * kBs,
       .block_ids = {0, 0}, .infos = {{7, 0}, {8, kBs}}, .error = nullptr},
      {.name = "a partial last block's hole named by the first block", .length = kBs + 1,
       .block_ids = {7, 0}, .infos = {{7, kBs}}, .error = "file record names block 7 twice"},
      {.name = "a hole past the end of the file", .length = kBs,
       .block_ids = {7, 0}, .infos = {{7, kBs}}, .error = nullptr},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::file::FileInfo record;
    record.set_length(c.length);
    record.set_block_size_bytes(kBs);
    for (std::int64_t id : c.block_ids) record.add_block_ids(id);
    for (const Entry& e : c.infos) {
      pb::file::FileBlockInfo* info = record.add_file_block_infos();
      info->set_offset(e.offset);
      info->mutable_block_info()->set_block_id(e.id);
    }
    if (c.error == nullptr) {
      EXPECT_THAT(check_distinct_block_ids(record), korvane::testing::IsOk());
    } else {
      EXPECT_THAT(check_distinct_block_ids(record), ErrorIs(SdkError::Kind::Internal, c.error));
    }
  }
}

}  // namespace
}  // namespace korvane
