// WorkerClient against the fake cluster: connecting (texts, authentication
// modes), block read streams with acknowledgements, early ends and failures,
// block write handles (acknowledgements, refusal, mid-stream errors that must
// reach close(), a worker that never finishes, cancel and drop), and local
// block opens with their lock.

#include "client/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fake_cluster/fixture.h"
#include "korvane/block.pb.h"
#include "log/capture.h"
#include "testing/support/cluster.h"
#include "testing/support/faults.h"
#include "testing/support/loopback_server.h"
#include "testing/support/matchers.h"
#include "testing/support/patience.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using testing::run_inside_runtime;
using ::testing::StartsWith;
namespace asio = boost::asio;

using testing::fault;

fake::RecordFilter calls_of(const char* method) {
  fake::RecordFilter f;
  f.method = method;
  return f;
}

pb::block::ReadRequest ack(std::int64_t offset) {
  pb::block::ReadRequest r;
  r.set_offset_received(offset);
  return r;
}

struct ReadOutcome {
  std::string data;
  std::optional<grpc::Status> status;  // set when the stream ended with an error
};

// Reads a stream to its end, acknowledging each chunk by offset.
asio::awaitable<ReadOutcome> read_all(ReadBlockStream& stream, std::int64_t offset) {
  ReadOutcome out;
  for (;;) {
    auto item = co_await stream.responses.next();
    if (!item) {
      out.status = item.error();
      co_return out;
    }
    if (!item->has_value()) co_return out;
    out.data += (*item)->data.to_string();
    co_await stream.requests.push(ack(offset + static_cast<std::int64_t>(out.data.size())));
  }
}

class WorkerClientTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.require_auth = true;
    return o;
  }

  KorvaneConfig config(AuthType auth = AuthType::Simple) {
    return testing::config_for(cluster(), auth);
  }

  // A short request or stall bound caps the connect too (TCP, HTTP/2 and
  // the SASL exchange), which a busy machine may miss: not what these tests
  // look at, so a connect that ran out of time is made again (a few times,
  // each within its bound).
  WorkerClient connect(KorvaneConfig c) {
    for (int attempt = 1;; ++attempt) {
      auto made = run_inside_runtime(WorkerClient::connect(cluster().worker_address(0), c));
      if (made.ok()) return *made;
      if (attempt == 20 || !worker_silent(made.error())) {
        throw std::runtime_error(made.error().to_string());
      }
    }
  }
  WorkerClient connect() { return connect(config()); }

  // The block of a one-block file on worker 0.
  std::int64_t block_with(const std::string& data) {
    return cluster().put_file("/f" + std::to_string(++files_), data, 1 << 20).block_ids(0);
  }

  std::vector<std::string> requests(const char* method) {
    auto records = cluster().records(method);
    return records.empty() ? std::vector<std::string>() : records.back().requests;
  }

 private:
  int files_ = 0;
};

TEST_F(WorkerClientTest, ConnectModesAndTexts) {
  log::CaptureScope capture;
  auto bad = run_inside_runtime(WorkerClient::connect("bad host:1", config()));
  ASSERT_THAT(bad, ErrorIs(SdkError::Kind::Config, StartsWith("invalid worker endpoint: ")));

  // SASL PLAIN: a session behind the client, generation 0, address as given.
  WorkerClient simple = connect();
  EXPECT_EQ(simple.addr(), cluster().worker_address(0));
  EXPECT_EQ(simple.generation(), 0u);
  EXPECT_TRUE(simple.has_session());
  EXPECT_EQ(cluster().records(testing::kAuthenticate).size(), 1u);
  auto connected = capture.find(log::Level::kDebug, "connected to Korvane Worker");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].field("auth_type"), "simple");
  EXPECT_EQ(connected[0].field("addr"), cluster().worker_address(0));

  // NOSASL and connect_simple: no SASL message, but a channel id on every call.
  cluster().set_require_auth(false);
  WorkerClient nosasl = connect(config(AuthType::NoSasl));
  EXPECT_FALSE(nosasl.has_session());
  auto plain = run_inside_runtime(
      WorkerClient::connect_simple(cluster().worker_address(0), std::chrono::seconds(5)));
  ASSERT_THAT(plain, IsOk());
  EXPECT_FALSE(plain->has_session());
  EXPECT_FALSE(plain->connection()->channel.options().request_timeout.has_value());
  EXPECT_EQ(cluster().records(testing::kAuthenticate).size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "connected to Korvane Worker (no auth)").size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "connected to Korvane Worker")[1].field("auth_type"),
            "nosasl");
  const std::int64_t block = block_with("abc");
  for (const WorkerClient* client : {&nosasl, &*plain}) {
    auto stream = run_inside_runtime(client->read_block(block, 0, 3, 3));
    ASSERT_THAT(stream, IsOk());
    EXPECT_EQ(run_inside_runtime(read_all(*stream, 0)).data, "abc");
  }
  for (const auto& record : cluster().records("ReadBlock")) {
    ASSERT_TRUE(record.channel_id.has_value());
    EXPECT_EQ(record.channel_id->size(), 36u);
  }

  // A refused connection is a transport error, never an authentication one.
  cluster().stop("worker0");
  auto refused = run_inside_runtime(WorkerClient::connect(cluster().worker_address(0), config()));
  ASSERT_THAT(refused, ErrorIs(SdkError::Kind::Transport));
}

// A worker that takes the connection but stalls in the SASL exchange, before
// the response head or after it, fails the connect within its connect bound
// as any other wait on a silent worker does: DEADLINE_EXCEEDED naming the
// worker, with the exchange's time-out text, and counts as silent (the pool
// remembers it, reads route around it).
TEST_F(WorkerClientTest, AWorkerSilentInTheSaslExchangeIsASilentWorker) {
  const std::string addr = cluster().worker_address(0);
  const std::string no_head = "SASL authentication timed out";
  struct Case {
    fake::Fault::Action action;
    std::string text;
  };
  for (const Case& tc :
       {Case{fake::Fault::Action::kNoHead, no_head},
        Case{fake::Fault::Action::kHang, "timed out waiting for SASL authentication response"}}) {
    SCOPED_TRACE(tc.text);
    testing::with_growing_timeouts(std::chrono::milliseconds(300), [&](auto bound, bool last) {
      SCOPED_TRACE(bound.count());
      const auto message = [&](const std::string& text) {
        return fmt::format("worker {}: {} ({}ms)", addr, text, bound.count());
      };
      KorvaneConfig c = config();
      // The bound is the whole connect's: nothing else may cap the exchange
      // below it, however far the attempts grow it.
      c.connect_timeout = bound;
      c.auth_timeout = bound;
      c.read_stall_timeout = bound;
      c.write_stall_timeout = bound;
      c.request_timeout = std::max<Duration>(c.request_timeout, bound);
      // Every exchange, so that a retry of it meets the silence too.
      fake::Fault stall = fault(testing::kAuthenticate, tc.action, GrpcStatus::kUnavailable, -1);
      stall.server = "worker0";
      cluster().clear_faults();
      cluster().add_fault(stall);
      auto silent = run_inside_runtime(WorkerClient::connect(addr, c));
      // A machine too busy to connect the channel, or to deliver the
      // exchange's response head, within the bound missed the premise.
      if (!last && !silent.ok() &&
          (silent.error().kind() == SdkError::Kind::Transport ||
           (tc.text != no_head && silent.error().message() == message(no_head)))) {
        return false;
      }
      EXPECT_THAT(silent, ErrorIs(SdkError::Kind::Grpc, message(tc.text)));
      if (silent.ok()) return true;
      EXPECT_EQ(silent.error().grpc_code(), GrpcStatus::kDeadlineExceeded);
      EXPECT_TRUE(worker_silent(silent.error()));
      return true;
    });
  }
  cluster().clear_faults();
  EXPECT_TRUE(cluster().wait_idle(std::chrono::seconds(10)));
}

// The pool's questions count what the worker said as its answer, whatever
// the status (a refusal, or INTERNAL, RESOURCE_EXHAUSTED or CANCELLED that it
// sent itself: the worker is there to send it), with or without a response
// head; only what this side's stack makes is no answer: the bound passing (a
// silence), and UNAVAILABLE, which is how gRPC words a connection that went
// away. A worker that sends its head and nothing more has answered.
TEST_F(WorkerClientTest, AQuestionIsAnsweredByWhatTheWorkerSaid) {
  enum class Judged { kAnswered, kSilent, kUnanswered };
  struct Case {
    const char* name;
    fake::Fault::Action action;
    int code;
    bool head;
    Judged judged;
  };
  const Case kCases[] = {
      {"no fault", fake::Fault::Action::kNone, 0, false, Judged::kAnswered},
      {"INTERNAL", fake::Fault::Action::kStatus, GrpcStatus::kInternal, false, Judged::kAnswered},
      {"RESOURCE_EXHAUSTED after the head", fake::Fault::Action::kStatus,
       GrpcStatus::kResourceExhausted, true, Judged::kAnswered},
      {"CANCELLED", fake::Fault::Action::kStatus, GrpcStatus::kCancelled, false, Judged::kAnswered},
      {"DEADLINE_EXCEEDED", fake::Fault::Action::kStatus, GrpcStatus::kDeadlineExceeded, false,
       Judged::kAnswered},
      {"the head, then nothing", fake::Fault::Action::kHang, 0, true, Judged::kAnswered},
      {"UNAVAILABLE", fake::Fault::Action::kStatus, GrpcStatus::kUnavailable, false,
       Judged::kUnanswered},
      {"nothing at all", fake::Fault::Action::kNoHead, 0, false, Judged::kSilent},
  };
  KorvaneConfig c = config();
  const std::chrono::milliseconds bound =
      std::chrono::milliseconds(500) * testing::kSanitizerSlowdown;
  c.read_stall_timeout = bound;
  c.write_stall_timeout = bound;
  WorkerClient client = connect(c);
  for (const char* method : {"ReadBlock", "WriteBlock"}) {
    for (const Case& tc : kCases) {
      SCOPED_TRACE(std::string(method) + ": " + tc.name);
      cluster().clear_faults();
      if (tc.action != fake::Fault::Action::kNone) {
        fake::Fault f = fault(method, tc.action, tc.code);
        f.head = tc.head;
        cluster().add_fault(f);
      }
      const Result<void> said = run_inside_runtime(
          std::string(method) == "ReadBlock" ? client.ask_alive() : client.ask_takes_writes());
      switch (tc.judged) {
        case Judged::kAnswered:
          EXPECT_THAT(said, IsOk());
          break;
        case Judged::kSilent:
          ASSERT_FALSE(said.ok());
          EXPECT_TRUE(worker_silent(said.error())) << said.error();
          EXPECT_EQ(said.error().message(),
                    fmt::format("worker {} did not answer within {}ms", cluster().worker_address(0),
                                bound.count()));
          break;
        case Judged::kUnanswered:
          ASSERT_FALSE(said.ok());
          EXPECT_FALSE(worker_silent(said.error())) << said.error();
          EXPECT_EQ(said.error().grpc_code(), GrpcStatus::kUnavailable) << said.error();
          break;
      }
    }
  }
  cluster().clear_faults();
}

// The write question never half-closes: the end of a write's requests is
// its commit, and a worker that took the missing command for its defaults
// would commit a block. It sends its one chunk, waits for the worker's word,
// and cancels.
TEST(WorkerQuestions, TheWriteQuestionNeverEndsItsRequests) {
  testing::LoopbackServer server;
  std::promise<std::pair<int, bool>> seen;  // requests read, and whether they ended cleanly
  server.handle("/com.drelna.vey.korvane.grpc.block.BlockWorker/WriteBlock",
                [&](testing::ServerCall& call) {
                  int requests = 0;
                  while (call.read()) ++requests;
                  // Cancelled: at the question's bound, the end of the reads
                  // came with the cancel. Half-closed: the reads ended at
                  // once, long before the bound's cancel.
                  const bool cancelled = call.wait_cancelled(std::chrono::seconds(2));
                  seen.set_value({requests, !cancelled});
                });
  auto connected =
      run_inside_runtime(WorkerClient::connect_simple(server.address(), std::chrono::seconds(10)));
  ASSERT_THAT(connected, IsOk());
  const WorkerClient client(
      connected->addr(), connected->connection(),
      WorkerWaitBounds{.read = std::chrono::seconds(3), .write = std::chrono::seconds(3)});
  // The worker says nothing: the question waits its bound, then cancels.
  EXPECT_FALSE(run_inside_runtime(client.ask_takes_writes()).ok());
  auto future = seen.get_future();
  const auto [requests, ended_cleanly] = testing::get_within(future);
  EXPECT_EQ(requests, 1);
  EXPECT_FALSE(ended_cleanly);
}

TEST_F(WorkerClientTest, ReadStreamDeliversChunksAndTakesAcknowledgements) {
  WorkerClient client = connect();
  const std::int64_t block = block_with("abcdefghij");

  auto stream = run_inside_runtime(client.read_block(block, 2, 7, 3, 8));
  ASSERT_THAT(stream, IsOk());
  ReadOutcome read = run_inside_runtime(read_all(*stream, 2));
  EXPECT_FALSE(read.status) << read.status->error_message();
  EXPECT_EQ(read.data, "cdefghi");
  EXPECT_FALSE(run_inside_runtime(stream->requests.push(ack(9))));  // the call is over

  // First request: tags 1-4 and 11 only; then acknowledgements by offset,
  // in order, on the same stream.
  std::vector<std::string> sent = requests("ReadBlock");
  ASSERT_EQ(sent.size(), 4u);
  pb::block::ReadRequest expected;
  expected.set_block_id(block);
  expected.set_offset(2);
  expected.set_length(7);
  expected.set_chunk_size(3);
  expected.set_prefetch_window(8);
  EXPECT_EQ(testing::hex(sent[0]), testing::hex(expected.SerializeAsString()));
  std::vector<std::int64_t> acks;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    pb::block::ReadRequest r;
    ASSERT_TRUE(r.ParseFromString(sent[i]));
    EXPECT_FALSE(r.has_block_id());
    acks.push_back(r.offset_received());
  }
  EXPECT_EQ(acks, (std::vector<std::int64_t>{5, 8, 9}));

  // Without a window nor UFS options: exactly tags 1 to 4.
  auto bare = run_inside_runtime(client.read_block(block, 0, 10, 4));
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ(run_inside_runtime(read_all(*bare, 0)).data, "abcdefghij");
  pb::block::ReadRequest plain;
  ASSERT_TRUE(plain.ParseFromString(requests("ReadBlock")[0]));
  EXPECT_FALSE(plain.has_prefetch_window() || plain.has_ufs_read_options() ||
               plain.has_position_short() || plain.has_offset_received() || plain.has_capability());
}

TEST_F(WorkerClientTest, ReadFailuresBeforeTheStreamComeFromTheStatus) {
  // Only the case about the time-out gets a short one: the others must not
  // depend on how soon a busy machine answers.
  WorkerClient client = connect();
  KorvaneConfig c = config();
  c.request_timeout = std::chrono::milliseconds(300) * testing::kSanitizerSlowdown;
  WorkerClient impatient = connect(c);
  const std::int64_t block = block_with("abcdef");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::int64_t block;
    SdkError::Kind kind;
    std::optional<int> code;
    bool impatient = false;
  };
  const std::vector<Case> cases = {
      {.name = "missing block",
       .arrange = [] {},
       .block = block + 100,
       .kind = SdkError::Kind::NotFound,
       .code = std::nullopt},
      {.name = "worker refuses",
       .arrange =
           [&] { cluster().add_fault(fault("ReadBlock", fake::Fault::Action::kStatus, 14)); },
       .block = block,
       .kind = SdkError::Kind::Grpc,
       .code = GrpcStatus::kUnavailable},
      {.name = "no response head within the request time-out",
       .arrange = [&] { cluster().add_fault(fault("ReadBlock", fake::Fault::Action::kNoHead)); },
       .block = block,
       .kind = SdkError::Kind::Grpc,
       .code = GrpcStatus::kDeadlineExceeded,
       .impatient = true},
      {.name = "session expired",
       .arrange = [&] { cluster().expire_sessions("worker0"); },
       .block = block,
       .kind = SdkError::Kind::AuthenticationFailed,
       .code = std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    auto stream =
        run_inside_runtime((tc.impatient ? impatient : client).read_block(tc.block, 0, 6, 6));
    ASSERT_THAT(stream, ErrorIs(tc.kind));
    EXPECT_EQ(stream.error().grpc_code(), tc.code) << stream.error();
  }

  // A connection that is gone is retriable (UNAVAILABLE), not a final UNKNOWN.
  WorkerClient fresh = connect();
  fresh.connection()->channel.shutdown("connection lost");
  auto dead = run_inside_runtime(fresh.read_block(block, 0, 6, 6));
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().grpc_code(), GrpcStatus::kUnavailable) << dead.error();
}

TEST_F(WorkerClientTest, ReadStreamEarlyEndsAndMidStreamErrors) {
  WorkerClient client = connect();
  const std::int64_t block = block_with(std::string(100, 'x'));

  fake::Fault short_read = fault("ReadBlock", fake::Fault::Action::kEndAfterBytes);
  short_read.bytes = 30;
  cluster().add_fault(short_read);
  auto early = run_inside_runtime(client.read_block(block, 0, 100, 10));
  ASSERT_THAT(early, IsOk());
  ReadOutcome ended = run_inside_runtime(read_all(*early, 0));
  EXPECT_FALSE(ended.status);
  EXPECT_EQ(ended.data.size(), 30u);  // the caller sees the short end itself

  fake::Fault failing = fault("ReadBlock", fake::Fault::Action::kStatus, 10);
  failing.after_messages = 2;
  cluster().add_fault(failing);
  auto broken = run_inside_runtime(client.read_block(block, 0, 100, 10));
  ASSERT_THAT(broken, IsOk());
  ReadOutcome failed = run_inside_runtime(read_all(*broken, 0));
  ASSERT_TRUE(failed.status);
  EXPECT_EQ(failed.status->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(failed.data.size(), 20u);

  // A worker that goes away mid-stream: retriable UNAVAILABLE.
  fake::Fault stuck = fault("ReadBlock", fake::Fault::Action::kHang);
  stuck.after_messages = 1;
  cluster().add_fault(stuck);
  auto cut = run_inside_runtime(client.read_block(block, 0, 100, 10));
  ASSERT_THAT(cut, IsOk());
  auto chunk = run_inside_runtime(cut->responses.next());
  ASSERT_TRUE(chunk.ok() && chunk->has_value());
  cluster().stop("worker0");
  auto lost = run_inside_runtime(cut->responses.next());
  EXPECT_THAT(lost, ErrorIs(grpc::StatusCode::UNAVAILABLE));
  cluster().start("worker0");

  // Dropping the responses abandons the call: the worker sees it cancelled.
  WorkerClient again = connect();
  {
    auto dropped = run_inside_runtime(again.read_block(block, 0, 100, 10));
    ASSERT_THAT(dropped, IsOk());
  }
  EXPECT_TRUE(cluster().wait_done(calls_of("ReadBlock"), 4));
  EXPECT_TRUE(cluster().records("ReadBlock").at(3).cancelled);
}

// Acknowledgements go straight into the call. Against a worker that stops
// reading them (the transport meets flow control) at most 32 wait: the next
// one is refused as full and stays with the caller. A worker that ends the
// call while acknowledgements still go out: the first one the call turns
// away counts as sent, every later one is refused as closed, and the chunks
// already received are still read.
TEST_F(WorkerClientTest, AcknowledgementsWaitingForTheNetworkAreBounded) {
  WorkerClient client = connect();
  const std::int64_t block = block_with(std::string(30, 'x'));
  constexpr int kEnough = 10'000'000;  // far beyond any flow-control window

  cluster().add_fault(fault("ReadBlock", fake::Fault::Action::kStallReads));
  auto stalled = run_inside_runtime(client.read_block(block, 0, 30, 10));
  ASSERT_THAT(stalled, IsOk());
  int queued = 0;
  pb::block::ReadRequest refused;
  for (; queued < kEnough; ++queued) {
    refused = ack(std::int64_t{1} << 40 | queued);  // large offsets fill the window sooner
    const rt::PushResult pushed = stalled->requests.try_push(std::move(refused));
    if (pushed == rt::PushResult::full) break;
    ASSERT_EQ(pushed, rt::PushResult::ok) << "after " << queued;
  }
  ASSERT_LT(queued, kEnough);
  EXPECT_EQ(refused.offset_received(), std::int64_t{1} << 40 | queued);
  // Until flow control stops the transport, a write may still complete and
  // free a place: pushing on ends at full all the same.
  rt::PushResult more = rt::PushResult::ok;
  for (int i = 0; i < kEnough && more == rt::PushResult::ok; ++i) {
    more = stalled->requests.try_push(ack(1));
  }
  EXPECT_EQ(more, rt::PushResult::full);
  { ReadBlockResponses dropped = std::move(stalled->responses); }
  EXPECT_EQ(stalled->requests.try_push(ack(1)), rt::PushResult::closed);

  // A one-shot read: the worker sends the range and ends the call at once.
  auto ended =
      run_inside_runtime(client.read_block(block, 0, 30, 10, std::nullopt, std::nullopt, true));
  ASSERT_THAT(ended, IsOk());
  ASSERT_TRUE(cluster().wait_done(calls_of("ReadBlock"), 2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A slow machine may fill the queue before the call's end reaches it:
  // full is not the end, closed is.
  rt::PushResult pushed = rt::PushResult::ok;
  while (pushed != rt::PushResult::closed && std::chrono::steady_clock::now() < deadline) {
    pushed = ended->requests.try_push(ack(10));
    if (pushed != rt::PushResult::closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pushed, rt::PushResult::closed);
  EXPECT_EQ(ended->requests.try_push(ack(20)), rt::PushResult::closed);
  EXPECT_EQ(run_inside_runtime(read_all(*ended, 0)).data, std::string(30, 'x'));
}

// --- WriteBlock --------------------------------------------------------------

asio::awaitable<std::vector<std::int64_t>> receive(WriteBlockHandle& handle, int n) {
  std::vector<std::int64_t> offsets;
  for (int i = 0; i < n; ++i) {
    auto item = co_await handle.next();
    if (!item.ok() || !item->has_value()) break;
    offsets.push_back((*item)->offset());
  }
  co_return offsets;
}

asio::awaitable<bool> send_all(WriteBlockHandle& handle, std::vector<std::string> chunks,
                               bool flush_each) {
  for (const std::string& chunk : chunks) {
    if (!co_await handle.send_data(grpc::Slice(chunk))) co_return false;
    if (flush_each) {
      const bool flushed = co_await handle.send_flush();
      if (!flushed) co_return false;
    }
  }
  co_return true;
}

TEST_F(WorkerClientTest, WriteHandleSendsAcknowledgesAndCommitsOnClose) {
  WorkerClient client = connect();
  log::CaptureScope capture;
  WriteBlockHandle handle = client.write_block(77, 1024, pb::block::CacheBlock);
  ASSERT_TRUE(run_inside_runtime(send_all(handle, {"hello ", "block"}, true)));
  EXPECT_EQ(run_inside_runtime(receive(handle, 1)), (std::vector<std::int64_t>{6}));
  // The second acknowledgement is left for close() to drain.
  ASSERT_TRUE(run_inside_runtime(send_all(handle, {"!"}, true)));
  auto closed = run_inside_runtime(handle.close());
  ASSERT_THAT(closed, IsOk());
  EXPECT_EQ(cluster().block(77), "hello block!");
  EXPECT_EQ(capture.find(log::Level::kDebug, "received final response from server").size(), 2u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "WriteBlock gRPC task finished").size(), 1u);
  EXPECT_THAT(run_inside_runtime(handle.close()), IsOk());  // idempotent

  // The command: request type, block id, offset 0 and the reservation only.
  ASSERT_FALSE(requests("WriteBlock").empty());
  EXPECT_EQ(testing::hex(requests("WriteBlock")[0]),
            testing::hex(testing::unhex("0a09 0800 104d 1800 308008")));
}

TEST_F(WorkerClientTest, WriteFailuresAreNeverLost) {
  WorkerClient client = connect();
  log::CaptureScope capture;

  // Refused call: the handle still comes back; its first receive fails, and
  // so does close().
  cluster().add_fault(fault("WriteBlock", fake::Fault::Action::kStatus, 7));
  WriteBlockHandle refused = client.write_block(5, 0, pb::block::CacheBlock);
  auto first = run_inside_runtime(refused.next());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message().rfind("WriteBlock server error for block_id=5: ", 0), 0u)
      << first.error();
  EXPECT_EQ(first.error().grpc_code(), GrpcStatus::kPermissionDenied);
  EXPECT_EQ(capture.find(log::Level::kWarn, "WriteBlock RPC failed").size(), 1u);
  auto refused_close = run_inside_runtime(refused.close());
  ASSERT_FALSE(refused_close.ok());
  EXPECT_EQ(refused_close.error().grpc_code(), GrpcStatus::kPermissionDenied);
  EXPECT_EQ(run_inside_runtime(refused.close()).error().grpc_code(), GrpcStatus::kPermissionDenied);

  // A mid-stream error behind nine acknowledgements, the worker's call over
  // before the writer reads past the first: the eight left and then the
  // error reach close().
  fake::Fault mid = fault("WriteBlock", fake::Fault::Action::kStatus, 10);
  mid.after_requests = 19;  // the command and nine chunk + flush pairs
  cluster().add_fault(mid);
  WriteBlockHandle handle = client.write_block(6, 0, pb::block::CacheBlock);
  ASSERT_TRUE(run_inside_runtime(send_all(handle, std::vector<std::string>(9, "x"), true)));
  run_inside_runtime(send_all(handle, {"y"}, false));  // may fail: the worker has ended the call
  ASSERT_TRUE(cluster().wait_done(calls_of("WriteBlock"), 2));
  EXPECT_EQ(run_inside_runtime(receive(handle, 1)), (std::vector<std::int64_t>{1}));
  auto closed = run_inside_runtime(handle.close());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().grpc_code(), GrpcStatus::kAborted) << closed.error();
  EXPECT_EQ(capture.find(log::Level::kWarn, "server response error").size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "received final response from server").size(), 8u);
  EXPECT_FALSE(cluster().block(6).has_value());
}

TEST_F(WorkerClientTest, CloseOfAStuckWorkerEndsAtTheRequestTimeout) {
  KorvaneConfig c = config();
  // The time-out also bounds the wait for the response head, which the
  // worker sends only after the first message: long enough for a busy
  // machine to get that far, so that only the close runs into it.
  c.request_timeout = std::chrono::seconds(2);
  WorkerClient client = connect(c);
  log::CaptureScope capture;
  cluster().add_fault(fault("WriteBlock", fake::Fault::Action::kHang));  // head, then silence
  WriteBlockHandle handle = client.write_block(8, 0, pb::block::CacheBlock);
  ASSERT_TRUE(run_inside_runtime(send_all(handle, {"data"}, false)));
  auto closed = run_inside_runtime(handle.close());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << closed.error();
  EXPECT_EQ(capture
                .find(log::Level::kWarn,
                      "WriteBlock stream did not finish within the request time-out after close; "
                      "aborting")
                .size(),
            1u);
  // The call was aborted: the worker saw it end and committed nothing.
  EXPECT_TRUE(cluster().wait_done(calls_of("WriteBlock"), 1));
  EXPECT_TRUE(cluster().records("WriteBlock").at(0).cancelled);
  EXPECT_FALSE(cluster().block(8).has_value());
}

TEST_F(WorkerClientTest, CancelAndDropAbandonTheWrite) {
  WorkerClient client = connect();
  log::CaptureScope capture;
  {
    WriteBlockHandle handle = client.write_block(9, 0, pb::block::CacheBlock);
    ASSERT_TRUE(run_inside_runtime(send_all(handle, {"abc"}, true)));
    EXPECT_EQ(run_inside_runtime(receive(handle, 1)), (std::vector<std::int64_t>{3}));
    handle.cancel();
    handle.cancel();
    auto after = run_inside_runtime(handle.close());
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "WriteBlock for block_id=9 was cancelled");
  }
  {
    WriteBlockHandle handle = client.write_block(10, 0, pb::block::CacheBlock);
    ASSERT_TRUE(run_inside_runtime(send_all(handle, {"abc"}, true)));
    EXPECT_EQ(run_inside_runtime(receive(handle, 1)), (std::vector<std::int64_t>{3}));
  }
  EXPECT_TRUE(cluster().wait_done(calls_of("WriteBlock"), 2));
  EXPECT_EQ(capture.find(log::Level::kDebug, "cancelled write stream").size(), 1u);
  EXPECT_EQ(capture
                .find(log::Level::kDebug,
                      "WriteBlockHandle dropped without close()/cancel(); aborting background task")
                .size(),
            1u);
  EXPECT_TRUE(capture.find(log::Level::kDebug, "WriteBlock gRPC task finished").empty());
  EXPECT_FALSE(cluster().block(9).has_value());
  EXPECT_FALSE(cluster().block(10).has_value());
}

// --- OpenLocalBlock ----------------------------------------------------------

TEST_F(WorkerClientTest, LocalBlockOpenHoldsTheLockUntilTheGuardGoes) {
  WorkerClient client = connect();
  const std::int64_t block = block_with("local bytes");
  log::CaptureScope capture;
  {
    auto opened = run_inside_runtime(client.open_local_block(block, 11));
    ASSERT_THAT(opened, IsOk());
    ASSERT_TRUE(opened->response.has_path());
    EXPECT_TRUE(std::filesystem::exists(opened->response.path()));
    EXPECT_EQ(opened->response.block_size(), 11);
    EXPECT_EQ(cluster().locked_blocks().count(block), 1u);
    auto granted = capture.find(log::Level::kDebug, "OpenLocalBlock granted local path");
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].field("path"), opened->response.path());
    EXPECT_EQ(granted[0].field("block_size"), "Some(11)");
  }
  EXPECT_EQ(capture
                .find(log::Level::kDebug,
                      "OpenLocalBlockGuard dropped — closing bidi stream, Worker will unlock block")
                .size(),
            1u);
  EXPECT_TRUE(testing::eventually([&] { return cluster().locked_blocks().empty(); }));
  // The request: block id and block size, no capability.
  pb::block::OpenLocalBlockRequest sent;
  ASSERT_TRUE(sent.ParseFromString(requests("OpenLocalBlock").at(0)));
  EXPECT_TRUE(sent.has_block_id() && sent.has_block_size() && !sent.has_capability());

  auto missing = run_inside_runtime(client.open_local_block(block + 100, 1));
  ASSERT_THAT(missing, ErrorIs(SdkError::Kind::NotFound));

  KorvaneConfig quick = config();
  quick.request_timeout = std::chrono::milliseconds(200) * testing::kSanitizerSlowdown;
  WorkerClient impatient = connect(quick);
  cluster().add_fault(fault("OpenLocalBlock", fake::Fault::Action::kHang));  // head, no answer
  auto silent = run_inside_runtime(impatient.open_local_block(block, 11));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << silent.error();

  cluster().add_fault(fault("OpenLocalBlock", fake::Fault::Action::kOkNoMessage));
  auto empty = run_inside_runtime(client.open_local_block(7, 1));
  ASSERT_THAT(empty, ErrorIs(SdkError::Kind::BlockIo,
                             "OpenLocalBlock stream for block_id=7 closed before any response"));
}

TEST(WorkerStatus, ALostConnectionIsRetriable) {
  struct Case {
    grpc::Status in;
    grpc::StatusCode out;
  };
  const Case cases[] = {
      {.in = grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error"),
       .out = grpc::StatusCode::UNAVAILABLE},
      {.in = grpc::Status(grpc::StatusCode::UNKNOWN, "Stream removed"),
       .out = grpc::StatusCode::UNAVAILABLE},
      {.in = grpc::Status(grpc::StatusCode::UNKNOWN, "worker said no"),
       .out = grpc::StatusCode::UNKNOWN},
      {.in = grpc::Status(grpc::StatusCode::NOT_FOUND, "Stream removed"),
       .out = grpc::StatusCode::NOT_FOUND},
  };
  for (const Case& tc : cases) {
    const grpc::Status out = worker_status(tc.in);
    EXPECT_EQ(out.error_code(), tc.out) << tc.in.error_message();
    EXPECT_EQ(out.error_message(), tc.in.error_message());
  }
}

}  // namespace
}  // namespace korvane
