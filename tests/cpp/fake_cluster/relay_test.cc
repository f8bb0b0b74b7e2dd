// Frozen workers: the relay in front of each worker of a cluster with
// freezable workers, and the "freeze" fault.
#include "fake_cluster/relay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_cluster/fake_cluster.h"
#include "stubs.h"
#include "testing/support/wait_limit.h"

namespace korvane::fake::testing {
namespace {

using grpc::StatusCode;
using korvane::testing::join_within;
using namespace std::chrono_literals;

// How long a test watches for something that must not come: a relay that
// forwarded at all would deliver within a millisecond. Only absence is ever
// concluded from it.
constexpr auto kSilence = 200ms;

ClusterOptions freezable() {
  ClusterOptions o;
  o.freezable_workers = true;
  return o;
}

// A plain TCP client, to see what a worker does below gRPC.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in addr = loopback_address(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  bool connected() const { return connected_; }

  // The client's HTTP/2 connection preface with an empty SETTINGS frame,
  // which a server answers with a SETTINGS frame of its own.
  bool send_preface() {
    const std::string preface =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
    return ::send(fd_, preface.data(), preface.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(preface.size());
  }

  // Whether bytes, an end or a reset arrive within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  // One receive: the bytes, or the errno (0 at the end) when none came.
  std::pair<std::string, int> receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return {std::string(buf, static_cast<size_t>(n)), 0};
    return {std::string(), n == 0 ? 0 : errno};
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct ReadResult {
  grpc::Status status;
  std::string data;
};

// A positioned read of a whole block: one request, the data, OK.
ReadResult read_block(const std::shared_ptr<grpc::Channel>& channel, int64_t block,
                      int64_t length) {
  auto stub = pb::BlockWorker::NewStub(channel);
  auto ctx = context();
  auto stream = stub->ReadBlock(ctx.get());
  pb::ReadRequest req;
  req.set_block_id(block);
  req.set_length(length);
  req.set_position_short(true);
  ReadResult out;
  if (stream->Write(req)) {
    pb::ReadResponse resp;
    while (stream->Read(&resp)) out.data += resp.chunk().data();
  }
  out.status = stream->Finish();
  return out;
}

TEST(FrozenWorker, CompletesConnectsButAnswersNothingUntilThawed) {
  FakeCluster cluster(freezable());
  cluster.freeze("worker0");
  EXPECT_TRUE(cluster.frozen("worker0"));
  RawConnection conn(port_of(cluster.worker_address(0)));
  ASSERT_TRUE(conn.connected()) << "the kernel completes the connect into the backlog";
  ASSERT_TRUE(eventually([&] { return cluster.queued_connections("worker0") == 1; }));
  ASSERT_TRUE(conn.send_preface());
  EXPECT_FALSE(conn.readable_within(kSilence)) << "no SETTINGS from a frozen worker";

  cluster.thaw("worker0");
  EXPECT_FALSE(cluster.frozen("worker0"));
  ASSERT_TRUE(conn.readable_within(10s));
  auto [bytes, err] = conn.receive();
  ASSERT_GE(bytes.size(), 9u) << "errno " << err;
  EXPECT_EQ(bytes[3], '\x04') << "the server's SETTINGS frame, once the connection is accepted";
  EXPECT_EQ(cluster.queued_connections("worker0"), 0u);
}

TEST(FrozenWorker, ACallWaitsOutTheFreezeAndCompletesAfterTheThaw) {
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "connected before the freeze" : "connected during the freeze");
    FakeCluster cluster(freezable());
    const int64_t block = cluster.put_file("/f", "frozen", 6).block_ids(0);
    auto channel = channel_to(cluster.worker_address(0));
    if (warm) {
      ASSERT_EQ(read_block(channel, block, 6).data, "frozen");
      cluster.freeze("worker0");
    } else {
      cluster.freeze("worker0");
      channel->GetState(/*try_to_connect=*/true);
      ASSERT_TRUE(eventually([&] { return cluster.queued_connections("worker0") == 1; }));
    }
    auto call = std::async(std::launch::async, [&] { return read_block(channel, block, 6); });
    EXPECT_EQ(call.wait_for(kSilence), std::future_status::timeout);
    EXPECT_EQ(cluster.records("ReadBlock").size(), warm ? 1u : 0u)
        << "the call does not reach the frozen worker's server";

    cluster.thaw("worker0");
    ReadResult result = call.get();  // bounded by the call's deadline
    EXPECT_TRUE(result.status.ok()) << result.status.error_message();
    EXPECT_EQ(result.data, "frozen");
    EXPECT_EQ(cluster.connections("worker0"), 1u) << "one connection, made before the thaw";
  }
}

TEST(FrozenWorker, StopKillsItAndStartServesOnTheSamePort) {
  FakeCluster cluster(freezable());
  const std::string address = cluster.worker_address(0);
  const int port = port_of(address);
  const int64_t block = cluster.put_file("/f", "data", 4).block_ids(0);
  auto channel = channel_to(address);
  ASSERT_TRUE(read_block(channel, block, 4).status.ok());
  cluster.freeze("worker0");
  auto call = std::async(std::launch::async, [&] { return read_block(channel, block, 4); });
  RawConnection queued(port);
  ASSERT_TRUE(queued.connected());
  ASSERT_TRUE(eventually([&] { return cluster.queued_connections("worker0") == 1; }));

  cluster.stop("worker0");
  EXPECT_FALSE(cluster.frozen("worker0")) << "a stop ends the freeze, as a kill ends a SIGSTOP";
  // A killed process's connections are reset, those it had not accepted too.
  EXPECT_EQ(call.get().status.error_code(), StatusCode::UNAVAILABLE);
  ASSERT_TRUE(queued.readable_within(10s));
  EXPECT_EQ(queued.receive().second, ECONNRESET);
  EXPECT_EQ(socket_errno(port, /*bind_only=*/false), ECONNREFUSED);
  EXPECT_EQ(socket_errno(port, /*bind_only=*/true), EADDRINUSE) << "the port stays reserved";
  cluster.freeze("worker0");
  EXPECT_FALSE(cluster.frozen("worker0")) << "a stopped worker has nothing to freeze";

  cluster.start("worker0");
  EXPECT_EQ(cluster.worker_address(0), address);
  EXPECT_TRUE(read_block(channel_to(address), block, 4).status.ok());
}

TEST(FrozenWorker, OnlyWorkersOfAFreezableClusterFreeze) {
  FakeCluster plain;
  EXPECT_THROW(plain.freeze("worker0"), std::invalid_argument);
  EXPECT_FALSE(plain.frozen("worker0"));
  Fault freeze;
  freeze.action = Fault::Action::kFreeze;
  EXPECT_THROW(plain.add_fault(freeze), std::invalid_argument);

  ClusterOptions two = freezable();
  two.workers = 2;
  FakeCluster cluster(two);
  EXPECT_THROW(cluster.freeze("master0"), std::invalid_argument);
  EXPECT_THROW(cluster.freeze("worker2"), std::out_of_range);
  cluster.freeze("worker");
  EXPECT_TRUE(cluster.frozen("worker0") && cluster.frozen("worker1") && cluster.frozen("worker"));
  cluster.thaw("worker1");
  EXPECT_FALSE(cluster.frozen("worker"));
  EXPECT_TRUE(cluster.frozen("worker0"));

  // A freeze fault on a call to a master, which has no relay, refuses the call.
  auto master = pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  freeze.method = "GetStatus";
  cluster.add_fault(freeze);
  pf::GetStatusPRequest req;
  req.set_path("/");
  pf::GetStatusPResponse resp;
  EXPECT_EQ(master->GetStatus(context().get(), req, &resp).error_code(),
            StatusCode::FAILED_PRECONDITION);
}

TEST(FreezeFault, FreezesTheWorkerBeforeTheHeadOrAfterSomeMessages) {
  for (int64_t after : {0, 2}) {
    SCOPED_TRACE("after_messages " + std::to_string(after));
    FakeCluster cluster(freezable());
    const int64_t block = cluster.put_file("/f", "0123456789", 10).block_ids(0);
    Fault freeze;
    freeze.method = "ReadBlock";
    freeze.action = Fault::Action::kFreeze;
    freeze.after_messages = after;
    cluster.add_fault(freeze);

    auto stub = pb::BlockWorker::NewStub(channel_to(cluster.worker_address(0)));
    auto ctx = context();
    auto stream = stub->ReadBlock(ctx.get());
    pb::ReadRequest req;
    req.set_block_id(block);
    req.set_length(10);
    req.set_chunk_size(2);
    req.set_position_short(true);
    ASSERT_TRUE(stream->Write(req));
    ASSERT_TRUE(eventually([&] { return cluster.frozen("worker0"); }));
    EXPECT_EQ(cluster.records("ReadBlock").at(0).responses, after);

    // What the worker wrote just before it froze may or may not have passed
    // the relay; after the thaw all of it comes, and nothing more.
    cluster.thaw("worker0");
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
      pb::ReadResponse resp;
      while (stream->Read(&resp)) ++received;
    });
    EXPECT_TRUE(eventually([&] { return received == after; }));
    EXPECT_FALSE(eventually([&] { return received > after; }, kSilence));
    ctx->TryCancel();
    join_within(reader);
    EXPECT_EQ(stream->Finish().error_code(), StatusCode::CANCELLED);
    EXPECT_TRUE(cluster.wait_idle()) << "the thawed worker sees the cancellation";
  }
}

}  // namespace
}  // namespace korvane::fake::testing
