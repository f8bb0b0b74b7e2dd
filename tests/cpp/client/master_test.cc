// MasterClient against the fake cluster: connection, golden request bytes of
// every call, the retry matrix with its counters and warnings, reconnection
// failures, abandoned calls, and failover to a new primary.

#include "client/master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "client/master_inquire.h"
#include "fake_cluster/fixture.h"
#include "korvane/file.pb.h"
#include "log/capture.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "testing/support/cluster.h"
#include "testing/support/faults.h"
#include "testing/support/matchers.h"
#include "testing/support/patience.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using testing::counter;
using testing::hex;
using testing::run_inside_runtime;
using ::testing::StartsWith;
using testing::unhex;

using testing::ScriptedInquire;

using testing::status_fault;

// Runs a real MasterClient against the fake cluster and checks both sides: what the caller gets
// back, and what the cluster recorded. Most tests follow one pattern: connect, inject a fault,
// clear the records or note the counters, make a call, then compare the differences. The
// expectations describe a call of at most three attempts, with a reconnect before each retry, and
// a connection that is replaced only once its successor is ready. The failover fixture further
// down repeats this with two masters, where a reconnect also has to find the new primary. Order
// matters throughout, since faults and records belong to the cluster that a test's clients and
// cases share.
class MasterClientTest : public testing::AuthenticatedClusterTest {
 protected:
  // Without an inquire client, one is made from the same configuration. A failed connect is
  // recorded as a test failure and gives nullptr.
  std::shared_ptr<MasterClient> connect(std::shared_ptr<MasterInquireClient> inquire = nullptr,
                                        AuthType auth = AuthType::Simple) {
    KorvaneConfig c = testing::config_for(cluster(), auth);
    if (!inquire) inquire = create_master_inquire_client(c);
    auto made = run_inside_runtime(MasterClient::connect(c, inquire));
    EXPECT_THAT(made, IsOk());
    return made.ok() ? *made : nullptr;
  }

  // A client whose calls time out after `request_timeout`; the connect's
  // own SASL exchange runs under that time-out too.
  Result<std::shared_ptr<MasterClient>> try_connect_timing_out(
      std::chrono::milliseconds request_timeout) {
    // The Result goes back unchecked, so a caller with a short time-out can treat a failed connect
    // as a reason to run again instead of a test failure.
    KorvaneConfig c = testing::config_for(cluster());
    c.request_timeout = request_timeout;
    return run_inside_runtime(MasterClient::connect(c, create_master_inquire_client(c)));
  }
  std::shared_ptr<MasterClient> connect_timing_out(std::chrono::milliseconds request_timeout) {
    auto made = try_connect_timing_out(request_timeout);
    EXPECT_THAT(made, IsOk());
    return made.ok() ? *made : nullptr;
  }

  // Whether a call failed at a reconnect between its attempts: under a short
  // request time-out, a busy machine's miss rather than the case's outcome.
  template <class T>
  static bool reconnect_missed(const Result<T>& result) {
    // The ok check comes first so that error() is read only on a failed result. The text searched
    // for is the one the client puts before the cause, as in "internal error: master reconnect
    // failed: ...".
    return !result.ok() &&
           result.error().message().find("master reconnect failed") != std::string::npos;
  }

  std::string last_request(const std::string& method) {
    auto records = cluster().records(method);
    return records.empty() || records.back().requests.empty()
               ? std::string("<none>")
               : hex(records.back().requests.front());
  }
};

// Two connects that must fail with different kinds: an endpoint that cannot be parsed is a
// configuration error, while a valid address with no master behind it is a transport error.
TEST_F(MasterClientTest, ConnectErrors) {
  KorvaneConfig c = testing::config_for(cluster());
  auto bad = run_inside_runtime(MasterClient::connect_endpoint("bad host:1", c));
  ASSERT_THAT(bad, ErrorIs(SdkError::Kind::Config, StartsWith("invalid master endpoint: ")));

  // The master is stopped only now, so its configured address stays valid and the connect itself
  // is what fails.
  cluster().stop("master0");
  auto refused = run_inside_runtime(MasterClient::connect(c, create_master_inquire_client(c)));
  ASSERT_THAT(refused, ErrorIs(SdkError::Kind::Transport));
}

// The steps build on each other: the directory holds the file, the file is completed before its
// status is read, and the final delete removes what the earlier steps left.
TEST_F(MasterClientTest, EveryCallWorksEndToEnd) {
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_THAT(run_inside_runtime(client->create_directory("/d", false)), IsOk());
  pb::file::CreateFilePOptions options;
  options.set_recursive(true);
  auto created = run_inside_runtime(client->create_file("/d/f", options));
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->path(), "/d/f");
  ASSERT_THAT(run_inside_runtime(client->complete_file("/d/f", 0, OperationId{1, 2})), IsOk());
  auto status = run_inside_runtime(client->get_status("/d/f"));
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(status->completed());

  // This file is put straight into the cluster, so together with "/d/f" the listing below has two
  // entries.
  cluster().put_file("/d/g", "xyz");
  auto listed = run_inside_runtime(client->list_status("/d", false));
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u);

  EXPECT_THAT(run_inside_runtime(client->schedule_async_persistence("/d/g", std::nullopt)), IsOk());
  EXPECT_THAT(run_inside_runtime(client->rename("/d/g", "/d/h")), IsOk());
  EXPECT_THAT(run_inside_runtime(client->remove_blocks({1, 2})), IsOk());
  // "/d" still holds "f" and the renamed "h" here, hence the recursive delete.
  EXPECT_TRUE(
      run_inside_runtime(client->delete_with_options("/d", DeleteOptions{.recursive = true})).ok());
  auto gone = run_inside_runtime(client->get_status("/d"));
  ASSERT_THAT(gone, ErrorIs(SdkError::Kind::NotFound));
  // The calls above include one that failed, and that one must give its in-flight count back too.
  EXPECT_EQ(client->in_flight(), 0u);
}

// A master's error text repeats the path, and gRPC percent-encodes every byte
// of it outside printable ASCII: replies naming a 10,000-character path come
// back as the master's error, not as an over-sized response head.
TEST_F(MasterClientTest, ErrorsNamingAVeryLongPathArrive) {
  auto client = connect();
  ASSERT_TRUE(client);
  // The character is a string because it may take several bytes, which the fill constructor of
  // std::string cannot repeat.
  auto repeated = [](std::string_view character, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += character;
    return out;
  };
  struct Case {
    const char* name;
    std::string path;  // 10,000 characters
  };
  // Percent-encoding turns one byte into three. The path alone therefore grows to 1 + 9999 * 2 * 3
  // = 59,995 bytes in the second case and 1 + 9999 * 4 * 3 = 119,989 in the third, against 10,000
  // in the first.
  const Case cases[] = {
      {"ascii", "/" + std::string(9999, 'a')},
      {"two UTF-8 bytes a character", "/" + repeated("\u00e9", 9999)},
      {"four UTF-8 bytes a character", "/" + repeated("\U0001d11e", 9999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file provokes both errors: creating a directory at its path collides with it, and a path
    // below it does not exist.
    cluster().put_file(c.path, "x");
    EXPECT_THAT(run_inside_runtime(client->create_directory(c.path, false)),
                ErrorIs(SdkError::Kind::AlreadyExists, "File " + c.path + " already exists"));
    EXPECT_THAT(run_inside_runtime(client->get_status(c.path + "/x")),
                ErrorIs(SdkError::Kind::NotFound, "Path " + c.path + "/x does not exist"));
  }
}

TEST_F(MasterClientTest, ListingGathersEveryMessageInOrder) {
  auto client = connect();
  for (const char* name : {"a", "b", "c", "d", "e"})
    cluster().put_file(std::string("/l/") + name, "");
  // Five files in batches of two need three batches, so the result has to be joined from several
  // messages, and an empty message must not be taken for the end.
  cluster().set_list_batching(2, true);  // empty messages between batches
  auto listed = run_inside_runtime(client->list_status("/l", false));
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> paths;
  for (const auto& info : *listed) paths.push_back(info.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/l/a", "/l/b", "/l/c", "/l/d", "/l/e"}));

  // A stream that ends with OK before any message is an empty listing.
  fake::Fault none;
  none.method = "ListStatus";
  none.action = fake::Fault::Action::kOkNoMessage;
  cluster().add_fault(none);
  auto empty = run_inside_runtime(client->list_status("/l", false));
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
}

// A stream that breaks after some messages is listed again from the start:
// nothing of the broken attempt reaches the result.
TEST_F(MasterClientTest, ABrokenListingIsRetriedFromTheStart) {
  auto client = connect();
  for (const char* name : {"a", "b", "c", "d", "e"})
    cluster().put_file(std::string("/l/") + name, "");
  // With one entry to a message, the break after two messages comes when "/l/a" and "/l/b" have
  // already been delivered.
  cluster().set_list_batching(1, false);
  fake::Fault broken = status_fault("ListStatus", GrpcStatus::kUnavailable);
  broken.after_messages = 2;
  cluster().add_fault(broken);
  // Cleared after the setup, so the count at the end covers just the broken attempt and its retry.
  cluster().clear_records();
  auto listed = run_inside_runtime(client->list_status("/l", false));
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> paths;
  for (const auto& info : *listed) paths.push_back(info.path());
  // Had the entries of the broken attempt been kept, "/l/a" and "/l/b" would appear twice and the
  // list would have seven paths.
  EXPECT_EQ(paths, (std::vector<std::string>{"/l/a", "/l/b", "/l/c", "/l/d", "/l/e"}));
  EXPECT_EQ(cluster().records("ListStatus").size(), 2u);
}

// Checks the bytes that reach the master through the whole client, not just what the request
// builders return.
TEST_F(MasterClientTest, GoldenRequestBytes) {
  auto client = connect();
  pb::file::CreateFilePOptions no_options;
  struct Case {
    const char* method;
    // The calls drop their results: a call that the master answers with an error has still sent
    // its request, and only the request is compared.
    std::function<void()> call;
    std::string bytes;
  };
  // Nine ff bytes followed by 01 are the ten-byte varint of -1, used for the block id below.
  const std::string ff9 = "ffffffffffffffffff";
  const std::vector<Case> cases = {
      {.method = "GetStatus",
       .call = [&] { (void)run_inside_runtime(client->get_status("/a")); },
       .bytes = "0a022f611200"},
      {.method = "GetStatus",
       .call = [&] { (void)run_inside_runtime(client->get_status("")); },
       .bytes = "0a001200"},
      {.method = "ListStatus",
       .call = [&] { (void)run_inside_runtime(client->list_status("/a", false)); },
       .bytes = "0a022f6112022000"},
      {.method = "ListStatus",
       .call = [&] { (void)run_inside_runtime(client->list_status("/a", true)); },
       .bytes = "0a022f61120410022001"},
      {.method = "CreateDirectory",
       .call = [&] { (void)run_inside_runtime(client->create_directory("/a", false)); },
       .bytes = "0a022f61120c080010011a06080810061806"},
      {.method = "CreateDirectory",
       .call = [&] { (void)run_inside_runtime(client->create_directory("", true)); },
       .bytes = "0a00120c080110011a06080810061806"},
      {.method = "Remove",
       .call = [&] { (void)run_inside_runtime(client->delete_with_options("/a", {})); },
       .bytes = "0a022f611206080010001800"},
      {.method = "Remove",
       .call =
           [&] {
             (void)run_inside_runtime(client->delete_with_options("/a", {.unchecked = true}));
           },
       .bytes = "0a022f611206080010001801"},
      {.method = "Remove",
       .call =
           [&] {
             (void)run_inside_runtime(client->delete_with_options("/a", {.korvane_only = true}));
           },
       .bytes = "0a022f611206080010011800"},
      {.method = "Remove",
       .call =
           [&] {
             (void)run_inside_runtime(client->delete_with_options("/a", {true, true, true}));
           },
       .bytes = "0a022f611206080110011801"},
      {.method = "Rename",
       .call = [&] { (void)run_inside_runtime(client->rename("/a", "/b")); },
       .bytes = "0a022f6112022f621a00"},
      {.method = "Rename",
       .call = [&] { (void)run_inside_runtime(client->rename("", "")); },
       .bytes = "0a0012001a00"},
      {.method = "RemoveBlocks",
       .call = [&] { (void)run_inside_runtime(client->remove_blocks({-1})); },
       .bytes = "08" + ff9 + "01"},
      {.method = "RemoveBlocks",
       .call =
           [&] {
             (void)run_inside_runtime(client->remove_blocks({5, 5}));
           },
       .bytes = "08050805"},
      {.method = "CreateFile",
       .call = [&] { (void)run_inside_runtime(client->create_file("/a", no_options)); },
       .bytes = "0a022f611200"},
      {.method = "CompleteFile",
       .call =
           [&] {
             (void)run_inside_runtime(client->complete_file("/a", std::nullopt, std::nullopt));
           },
       .bytes = "0a022f611200"},
      {.method = "CompleteFile",
       .call = [&] { (void)run_inside_runtime(client->complete_file("/a", 0, std::nullopt)); },
       .bytes = "0a022f6112020800"},
      {.method = "CompleteFile",
       .call =
           [&] {
             (void)run_inside_runtime(client->complete_file("/a", std::nullopt, OperationId{1, 2}));
           },
       .bytes = "0a022f6112081a062204080110 02"},
      {.method = "ScheduleAsyncPersistence",
       .call =
           [&] {
             (void)run_inside_runtime(client->schedule_async_persistence("/a", std::nullopt));
           },
       .bytes = "0a022f611200"},
      {.method = "ScheduleAsyncPersistence",
       .call = [&] { (void)run_inside_runtime(client->schedule_async_persistence("/a", 0)); },
       .bytes = "0a022f6112021000"},
  };
  for (const Case& c : cases) {
    // The bytes are part of the trace because several cases share a method name.
    SCOPED_TRACE(std::string(c.method) + " " + c.bytes);
    // Without this, a call that sent nothing would be compared with the request of an earlier case
    // of the same method.
    cluster().clear_records();
    c.call();
    // The round trip through unhex drops blanks in the expected text, such as the one in the
    // operation id case.
    EXPECT_EQ(last_request(c.method), hex(unhex(c.bytes)));
  }
}

// An empty list succeeds without a request: there is no record at the master, and the error
// counter stays where it was.
TEST_F(MasterClientTest, EmptyBlockListSendsNothingAndCountsNothing) {
  auto client = connect();
  cluster().clear_records();
  const auto errors = counter(metric::kRpcErrorsTotal);
  EXPECT_THAT(run_inside_runtime(client->remove_blocks({})), IsOk());
  EXPECT_TRUE(cluster().records("RemoveBlocks").empty());
  EXPECT_EQ(counter(metric::kRpcErrorsTotal), errors);
}

// Which failures retry, with the counters, reconnects and warnings they cause.
TEST_F(MasterClientTest, RetryMatrix) {
  struct Case {
    int code;
    // Three attempts are the limit. Three failures therefore use up the call, while one or two
    // leave room for an attempt that succeeds.
    int failures;  // consecutive failed attempts the master gives
    int rpcs;      // GetStatus calls the client makes
    bool ok;
    int unavailable;      // Client.RpcUnavailableErrors increase
    int auth;             // Client.RpcAuthErrors increase
    // The successful cases fill this in as well, but it is read only when ok is false.
    SdkError::Kind kind;  // of the error, when not ok
  };
  // UNAVAILABLE, DEADLINE_EXCEEDED, ABORTED and UNAUTHENTICATED are retried. The other codes end
  // the call on the first attempt, even though a second one would have succeeded.
  const std::vector<Case> cases = {
      {.code = GrpcStatus::kUnavailable,
       .failures = 3,
       .rpcs = 3,
       .ok = false,
       .unavailable = 3,
       .auth = 0,
       .kind = SdkError::Kind::Grpc},
      {.code = GrpcStatus::kUnavailable,
       .failures = 1,
       .rpcs = 2,
       .ok = true,
       .unavailable = 1,
       .auth = 0,
       .kind = SdkError::Kind::Grpc},
      {.code = GrpcStatus::kDeadlineExceeded,
       .failures = 1,
       .rpcs = 2,
       .ok = true,
       .unavailable = 0,
       .auth = 0,
       .kind = SdkError::Kind::Grpc},
      {.code = GrpcStatus::kAborted,
       .failures = 2,
       .rpcs = 3,
       .ok = true,
       .unavailable = 0,
       .auth = 0,
       .kind = SdkError::Kind::Grpc},
      {.code = GrpcStatus::kUnauthenticated,
       .failures = 1,
       .rpcs = 2,
       .ok = true,
       .unavailable = 0,
       .auth = 1,
       .kind = SdkError::Kind::Grpc},
      {.code = GrpcStatus::kNotFound,
       .failures = 1,
       .rpcs = 1,
       .ok = false,
       .unavailable = 0,
       .auth = 0,
       .kind = SdkError::Kind::NotFound},
      {.code = GrpcStatus::kInternal,
       .failures = 1,
       .rpcs = 1,
       .ok = false,
       .unavailable = 0,
       .auth = 0,
       .kind = SdkError::Kind::Grpc},
      {.code = GrpcStatus::kUnknown,
       .failures = 1,
       .rpcs = 1,
       .ok = false,
       .unavailable = 0,
       .auth = 0,
       .kind = SdkError::Kind::Grpc},
      {.code = GrpcStatus::kFailedPrecondition,
       .failures = 1,
       .rpcs = 1,
       .ok = false,
       .unavailable = 0,
       .auth = 0,
       .kind = SdkError::Kind::FileIncomplete},
  };
  // One client serves the whole table, so each case starts on the connection that the case before
  // it left behind.
  auto client = connect();
  cluster().put_file("/f", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " x" + std::to_string(c.failures));
    cluster().clear_records();
    fake::Fault f = status_fault("GetStatus", c.code, c.failures);
    // This case expects the kind FileIncomplete rather than Grpc, so the master's reply carries a
    // message about an incomplete file.
    if (c.code == GrpcStatus::kFailedPrecondition) f.message = "/f is incomplete";
    cluster().add_fault(f);
    // The counters keep their values from case to case, so each check below uses the difference
    // from these readings.
    const auto errors = counter(metric::kRpcErrorsTotal);
    const auto unavailable = counter(metric::kRpcUnavailableErrors);
    const auto auth = counter(metric::kRpcAuthErrors);
    const auto ops = counter(metric::kGetStatusOps);
    log::CaptureScope capture;

    auto result = run_inside_runtime(client->get_status("/f"));
    // The number of attempts that failed. With 3 failures and 3 calls it is 3; with 1 failure and
    // 2 calls it is 1, because the second attempt succeeded.
    const int failed = std::min(c.failures, c.rpcs);
    EXPECT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().kind(), c.kind);
      if (c.kind == SdkError::Kind::Grpc) {
        // A Grpc error must keep the master's own status code. The other kinds are compared by
        // kind alone.
        EXPECT_EQ(result.error().grpc_code(), c.code);
      }
    }
    auto rpcs = cluster().records("GetStatus");
    ASSERT_EQ(static_cast<int>(rpcs.size()), c.rpcs);
    // The first connect authenticated before the records were cleared, so what remains is one
    // exchange for each reconnect, and there is one reconnect between two attempts.
    EXPECT_EQ(static_cast<int>(cluster().records(testing::kAuthenticate).size()), c.rpcs - 1)
        << "reconnects";
    // A retry must go out on a new channel, not on the one whose attempt just failed.
    for (std::size_t i = 1; i < rpcs.size(); ++i)
      EXPECT_NE(rpcs[i].channel_id, rpcs[i - 1].channel_id);
    // Errors are counted for each failed attempt, while the operation counter below rises by one
    // for the whole call, however many attempts it took.
    EXPECT_EQ(counter(metric::kRpcErrorsTotal) - errors, failed);
    EXPECT_EQ(counter(metric::kRpcUnavailableErrors) - unavailable, c.unavailable);
    EXPECT_EQ(counter(metric::kRpcAuthErrors) - auth, c.auth);
    EXPECT_EQ(counter(metric::kGetStatusOps) - ops, 1);
    EXPECT_EQ(client->in_flight(), 0u);

    auto warns = capture.find(log::Level::kWarn, "retriable error; will reconnect and retry");
    // The last failed attempt gives no warning, since nothing follows it: three failures give two
    // warnings, and an error that is not retried gives none.
    ASSERT_EQ(static_cast<int>(warns.size()), c.rpcs - 1);
    for (std::size_t i = 0; i < warns.size(); ++i) {
      EXPECT_EQ(warns[i].field("op"), "get_status");
      // Attempts are numbered from 1, so the first warning says "1". The maximum beside it is 2,
      // the number of retries, not the three attempts.
      EXPECT_EQ(warns[i].field("attempt"), std::to_string(i + 1));
      EXPECT_EQ(warns[i].field("max"), "2");
      // Stops the test here if there is no span, because back() on an empty vector is undefined.
      ASSERT_FALSE(warns[i].spans.empty());
      EXPECT_EQ(warns[i].spans.back().name, "get_status");
      EXPECT_EQ(warns[i].spans.back().fields.at(0).value, "/f");
    }
    // Keeps a fault that a case did not use up from reaching the next case.
    cluster().clear_faults();
  }
}

// A slow but successful call adds to its operation and latency counters and leaves no trace of a
// retry: no error, no warning, no new login.
TEST_F(MasterClientTest, ASuccessfulCallMeasuresItsLatencyWithoutRetrying) {
  auto client = connect();
  cluster().put_file("/f", "data");
  struct Case {
    const char* method;
    std::string_view ops, latency;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"GetStatus", metric::kGetStatusOps, metric::kGetStatusLatencyUs,
       [&] { return run_inside_runtime(client->get_status("/f")).ok(); }},
      {"ListStatus", metric::kListStatusOps, metric::kListStatusLatencyUs,
       [&] { return run_inside_runtime(client->list_status("/", true)).ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    cluster().clear_records();
    // The delay of 30 ms puts a floor under the measured latency: 30,000 microseconds in the check
    // below.
    cluster().add_fault(testing::delay_fault(c.method, std::chrono::milliseconds(30)));
    const auto ops = counter(c.ops);
    const auto latency = counter(c.latency);
    const auto errors = counter(metric::kRpcErrorsTotal);
    // The filter drops events below the warning level, so an empty capture means that nothing was
    // logged at warning level or above.
    log::CaptureScope capture(log::Filter::parse("warn").value());
    EXPECT_TRUE(c.call());
    EXPECT_EQ(counter(c.ops) - ops, 1);
    EXPECT_GE(counter(c.latency) - latency, 30000);
    EXPECT_EQ(counter(metric::kRpcErrorsTotal), errors);
    EXPECT_TRUE(capture.events().empty());
    // A reconnect would have had to authenticate again, so an empty record shows that the first
    // connection was used throughout.
    EXPECT_TRUE(cluster().records(testing::kAuthenticate).empty());
    EXPECT_EQ(client->in_flight(), 0u);
  }
}

// Each call's span, seen through the warning of a retried attempt.
TEST_F(MasterClientTest, EveryCallRunsInItsOwnSpan) {
  auto client = connect();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* method;
    std::function<void()> call;
    const char* span;
    // Compared as an ordered list, so the order in which a span's fields are recorded matters as
    // well as their values.
    Fields fields;
  };
  // Optional arguments appear as "Some(7)" or "None", and where a call has a path next to other
  // fields, the path comes last.
  const std::vector<Case> cases = {
      {.method = "GetStatus",
       .call = [&] { (void)run_inside_runtime(client->get_status("/a")); },
       .span = "get_status",
       .fields = {{"path", "/a"}}},
      {.method = "ListStatus",
       .call = [&] { (void)run_inside_runtime(client->list_status("/a", true)); },
       .span = "list_status",
       .fields = {{"recursive", "true"}, {"path", "/a"}}},
      {.method = "CreateDirectory",
       .call = [&] { (void)run_inside_runtime(client->create_directory("/a", false)); },
       .span = "create_directory",
       .fields = {{"recursive", "false"}, {"path", "/a"}}},
      {.method = "Remove",
       .call = [&] { (void)run_inside_runtime(client->delete_with_options("/a", {})); },
       .span = "delete_with_options",
       .fields = {{"path", "/a"}}},
      {.method = "Rename",
       .call = [&] { (void)run_inside_runtime(client->rename("/a", "/b")); },
       .span = "rename",
       .fields = {{"src", "/a"}, {"dst", "/b"}}},
      {.method = "RemoveBlocks",
       .call =
           [&] {
             (void)run_inside_runtime(client->remove_blocks({4, 5, 6}));
           },
       .span = "remove_blocks",
       .fields = {{"block_count", "3"}}},
      {.method = "CreateFile",
       .call =
           [&] {
             (void)run_inside_runtime(client->create_file("/a", pb::file::CreateFilePOptions()));
           },
       .span = "create_file",
       .fields = {{"path", "/a"}}},
      {.method = "CompleteFile",
       .call = [&] { (void)run_inside_runtime(client->complete_file("/a", 7, std::nullopt)); },
       .span = "complete_file",
       .fields = {{"ufs_length", "Some(7)"}, {"operation_id", "None"}, {"path", "/a"}}},
      {.method = "ScheduleAsyncPersistence",
       .call =
           [&] {
             (void)run_inside_runtime(client->schedule_async_persistence("/a", std::nullopt));
           },
       .span = "schedule_async_persistence",
       .fields = {{"persistence_wait_time", "None"}, {"path", "/a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // One UNAVAILABLE is enough: the first attempt fails and logs the warning that carries the
    // span. How the retry ends does not matter here.
    cluster().add_fault(status_fault(c.method, GrpcStatus::kUnavailable));
    log::CaptureScope capture;
    c.call();
    auto warns = capture.find(log::Level::kWarn, "retriable error; will reconnect and retry");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].field("op"), c.span);
    // Just one span: the attempt and its warning lie directly in the span of the call, with no
    // other span around or inside it.
    ASSERT_EQ(warns[0].spans.size(), 1u);
    const log::CapturedSpan& span = warns[0].spans[0];
    EXPECT_EQ(span.name, c.span);
    EXPECT_EQ(span.level, log::Level::kInfo);
    EXPECT_EQ(span.target, "korvane_sdk::client::master");
    Fields fields;
    for (const auto& f : span.fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, c.fields);
  }
}

// The configured request time-out bounds every call on a master connection;
// running into it is retried like any DEADLINE_EXCEEDED. The same time-out
// bounds the SASL exchange of each reconnect, which a busy machine can miss:
// the call then ends with the reconnect's failure, and the case runs again
// with a longer time-out. So does the first connect's exchange.
TEST_F(MasterClientTest, TheRequestTimeOutBoundsEveryAttempt) {
  // Returning false asks for another run with a longer time-out, and returning true ends the case.
  // On the last run a miss is no longer excused and is checked like any other failure.
  testing::with_growing_timeouts(std::chrono::milliseconds(200), [&](auto timeout, bool last) {
    SCOPED_TRACE(timeout.count());
    auto made = try_connect_timing_out(timeout);
    if (!made.ok() && !last) return false;
    EXPECT_THAT(made, IsOk());
    // The expectation above has already recorded the failure. Without a client there is nothing
    // more to check, so the case ends.
    if (!made.ok()) return true;
    auto client = *made;
    // A run that ended early can leave its hanging fault and its records behind, so both are
    // cleared before the new ones.
    cluster().clear_faults();
    cluster().clear_records();
    // The count of -1 keeps the fault in place for the retries too. With a single hang the second
    // attempt would be answered.
    cluster().add_fault(testing::hang_fault("GetStatus", -1));
    const auto unavailable = counter(metric::kRpcUnavailableErrors);
    auto result = run_inside_runtime(client->get_status("/f"));
    if (reconnect_missed(result) && !last) return false;
    EXPECT_FALSE(result.ok());
    if (result.ok()) return true;
    EXPECT_EQ(result.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << result.error();
    // The time-out applies to each attempt anew. If it covered the whole call, the first hang
    // would use it up and no retry would be seen.
    EXPECT_EQ(cluster().records("GetStatus").size(), 3u);
    // DEADLINE_EXCEEDED is retried like UNAVAILABLE but must not be counted as one.
    EXPECT_EQ(counter(metric::kRpcUnavailableErrors), unavailable);
    return true;
  });
}

// A master that stalls in the middle of a listing must not hold the caller
// forever: the request time-out bounds every wait for its next batch, not
// only the wait for the response head. The stalled attempt ends with
// DEADLINE_EXCEEDED and is retried. The time-out also bounds the connect
// and the reconnects between the attempts (their logins included), which a
// busy machine can miss: such a case runs again with a longer time-out.
TEST_F(MasterClientTest, TheRequestTimeOutBoundsAStalledListing) {
  for (const char* name : {"a", "b", "c"}) cluster().put_file(std::string("/l/") + name, "");
  // One entry to a message, so that a stall after one message leaves two files still to be sent.
  cluster().set_list_batching(1, false);
  struct Case {
    const char* name;
    std::int64_t after_messages;  // 0: the head alone, then nothing
  };
  for (const Case& tc : {Case{"after the head", 0}, Case{"after one message", 1}}) {
    SCOPED_TRACE(tc.name);
    testing::with_growing_timeouts(std::chrono::milliseconds(300), [&](auto timeout, bool last) {
      SCOPED_TRACE(timeout.count());
      // Removes the stall of the previous run or case before a new client connects.
      cluster().clear_faults();
      auto made = try_connect_timing_out(timeout);
      if (!made.ok() && !last) return false;
      EXPECT_THAT(made, IsOk());
      if (!made.ok()) return true;
      fake::Fault stall = testing::hang_fault("ListStatus", -1);
      // With 0 the wait for the first message is the one that hangs. With 1 a message has already
      // arrived, so the wait for the next one has to be bounded too.
      stall.after_messages = tc.after_messages;
      cluster().add_fault(stall);
      cluster().clear_records();
      // Three attempts (and two reconnects) within the time-out each fit
      // many times into this bound, which only tells a hang apart.
      const Duration hang = std::max<Duration>(std::chrono::seconds(60), timeout * 20);
      // With the first time-out of 300 ms, twenty times that is 6 s, so the floor of 60 s applies.
      // The multiple takes over once the time-out is above 3 s.
      auto bounded = run_inside_runtime(rt::with_timeout((*made)->list_status("/l", false), hang));
      if (bounded.timed_out()) {
        ADD_FAILURE() << "the listing was still waiting for the master after "
                      << duration_to_ms(hang) << " ms";
        // A hang is a real failure, not a busy machine's miss, so the case is not run again with a
        // longer time-out.
        return true;
      }
      const auto& listed = *bounded;
      if (reconnect_missed(listed) && !last) return false;
      EXPECT_FALSE(listed.ok());
      if (listed.ok()) return true;
      EXPECT_EQ(listed.error().grpc_code(), GrpcStatus::kDeadlineExceeded) << listed.error();
      // The stalled attempt and both retries reached the master, so running into the time-out in
      // mid-stream is retriable like any other.
      EXPECT_EQ(cluster().records("ListStatus").size(), 3u);
      return true;
    });
  }
  cluster().clear_faults();
}

// A reply that arrives but lacks its file info is an error of its own: it is counted once and not
// retried.
TEST_F(MasterClientTest, MissingFileInfoIsFinal) {
  auto client = connect();
  fake::Fault f;
  f.method = "GetStatus";
  f.action = fake::Fault::Action::kRawResponse;
  // An empty body is a valid protobuf message with no field set, so parsing succeeds and only the
  // missing field can be reported.
  f.raw = "";
  cluster().add_fault(f);
  const auto errors = counter(metric::kRpcErrorsTotal);
  auto result = run_inside_runtime(client->get_status("/f"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "missing field in response: file_info");
  EXPECT_EQ(cluster().records("GetStatus").size(), 1u);
  EXPECT_EQ(counter(metric::kRpcErrorsTotal) - errors, 1);
}

// The first attempt fails with UNAVAILABLE in both cases, and the script then decides how the two
// reconnects go. A failed reconnect uses up an attempt without sending a request.
TEST_F(MasterClientTest, FailedReconnects) {
  const std::string primary = cluster().master_address(0);
  struct Case {
    const char* name;
    // One answer for each lookup of the primary. An empty one makes the lookup fail with "no
    // primary".
    std::vector<std::optional<std::string>> script;  // after the first connect
    bool ok;
  };
  const std::vector<Case> cases = {
      {.name = "both reconnects fail", .script = {std::nullopt, std::nullopt}, .ok = false},
      {.name = "the second reconnect succeeds", .script = {std::nullopt, primary}, .ok = true},
  };
  cluster().put_file("/f", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first answer serves the connect in the test itself. The answers of the case follow it,
    // for the reconnects.
    std::vector<std::optional<std::string>> script{primary};
    script.insert(script.end(), c.script.begin(), c.script.end());
    auto inquire = std::make_shared<ScriptedInquire>(script);
    auto client = connect(inquire);
    ASSERT_TRUE(client);
    // Held so that the end of the test can tell whether the client still has the very same
    // connection.
    const MasterClient::Connection first = client->connection();
    cluster().clear_records();
    cluster().add_fault(status_fault("GetStatus", GrpcStatus::kUnavailable));
    const auto errors = counter(metric::kRpcErrorsTotal);
    log::CaptureScope capture;

    auto result = run_inside_runtime(client->get_status("/f"));
    // Each reconnect forgets the known primary before it looks again, whether or not the lookup
    // then succeeds, so both cases give two resets.
    EXPECT_EQ(inquire->resets(), 2);
    auto reconnect_warns =
        capture.find(log::Level::kWarn, "reconnect failed; will retry reconnect on next attempt");
    // The assertion also guards the indexing below.
    ASSERT_EQ(reconnect_warns.size(), c.ok ? 1u : 2u);
    // The warning names the attempt that the reconnect was made for. The first attempt had a
    // connection, so the first failed reconnect belongs to attempt 2.
    EXPECT_EQ(reconnect_warns[0].field("attempt"), "2");
    EXPECT_EQ(reconnect_warns[0].field("error"), "internal error: no primary");
    EXPECT_EQ(capture.find(log::Level::kWarn, "retriable error; will reconnect and retry").size(),
              1u);
    // Only the request that failed is counted. The failed reconnects sent none and leave the error
    // counter alone.
    EXPECT_EQ(counter(metric::kRpcErrorsTotal) - errors, 1);
    if (c.ok) {
      EXPECT_THAT(result, IsOk());
      // The attempt that failed and the one after the second reconnect. In the other case no
      // connection was made, so the first request stays the only one.
      EXPECT_EQ(cluster().records("GetStatus").size(), 2u);
    } else {
      EXPECT_EQ(reconnect_warns[1].field("attempt"), "3");
      ASSERT_FALSE(result.ok());
      // The call ends with the reconnect's failure wrapped in an error of its own, not with the
      // UNAVAILABLE of the first attempt.
      EXPECT_EQ(result.error().to_string(),
                "internal error: master reconnect failed: internal error: no primary");
      EXPECT_EQ(cluster().records("GetStatus").size(), 1u);
      EXPECT_EQ(client->connection(), first) << "a failed reconnect keeps the connection";
    }
  }
}

// Abandoning a call while it reconnects drops the reconnection quietly: no
// warning, no further attempt, nothing counted.
TEST_F(MasterClientTest, ACallAbandonedWhileReconnectingStopsThere) {
  auto client = connect();
  cluster().put_file("/f", "data");
  // Fails the first attempt, which is what sends the call into a reconnect.
  cluster().add_fault(status_fault("GetStatus", GrpcStatus::kUnavailable));
  fake::Fault stuck;  // the reconnect's SASL exchange never opens
  stuck.method = testing::kAuthenticate;
  stuck.action = fake::Fault::Action::kNoHead;
  cluster().add_fault(stuck);
  // Cleared after the connect, so the authentication waited for below can only be that of the
  // reconnect.
  cluster().clear_records();
  const auto ops = counter(metric::kGetStatusOps);
  const auto errors = counter(metric::kRpcErrorsTotal);
  log::CaptureScope capture;

  auto task = rt::spawn(client->get_status("/f"));
  // The abort has to hit the call while it reconnects. Once the exchange is on record, the first
  // attempt is over and the reconnect is stuck.
  ASSERT_TRUE(
      testing::eventually([&] { return !cluster().records(testing::kAuthenticate).empty(); }));
  task.abort();
  // Joining the aborted task throws. It also waits until the task has ended, so the checks below
  // see its final state.
  EXPECT_ANY_THROW(run_inside_runtime(task.join()));
  EXPECT_TRUE(
      capture.find(log::Level::kWarn, "reconnect failed; will retry reconnect on next attempt")
          .empty());
  EXPECT_EQ(cluster().records("GetStatus").size(), 1u);
  EXPECT_EQ(cluster().records(testing::kAuthenticate).size(), 1u);
  // The operation is counted when a call finishes, which this one never does.
  EXPECT_EQ(counter(metric::kGetStatusOps), ops);
  // This one error is the first attempt, which had failed before the abort.
  EXPECT_EQ(counter(metric::kRpcErrorsTotal) - errors, 1);
  EXPECT_EQ(client->in_flight(), 0u);
}

// Each call fails three times and so uses up its attempts. The error counter follows the attempts,
// while the call's own counter rises by one.
TEST_F(MasterClientTest, PerCallCountersCountCallsNotAttempts) {
  auto client = connect();
  struct Case {
    const char* method;
    std::string_view own_counter;  // empty: the call has none
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {.method = "CreateDirectory",
       .own_counter = metric::kCreateDirOps,
       .call = [&] { return run_inside_runtime(client->create_directory("/x", true)).ok(); }},
      {.method = "Remove",
       .own_counter = metric::kDeleteOps,
       .call = [&] { return run_inside_runtime(client->delete_with_options("/x", {})).ok(); }},
      {.method = "Rename",
       .own_counter = metric::kRenameOps,
       .call = [&] { return run_inside_runtime(client->rename("/x", "/y")).ok(); }},
      {.method = "ListStatus",
       .own_counter = metric::kListStatusOps,
       .call = [&] { return run_inside_runtime(client->list_status("/", false)).ok(); }},
      {.method = "CreateFile",
       .own_counter = metric::kCreateFileOps,
       .call =
           [&] {
             return run_inside_runtime(client->create_file("/x", pb::file::CreateFilePOptions()))
                 .ok();
           }},
      {.method = "RemoveBlocks",
       .own_counter = {},
       .call = [&] { return run_inside_runtime(client->remove_blocks({7})).ok(); }},
      {.method = "CompleteFile",
       .own_counter = {},
       .call =
           [&] { return run_inside_runtime(client->complete_file("/x", 1, std::nullopt)).ok(); }},
      {.method = "ScheduleAsyncPersistence",
       .own_counter = {},
       .call =
           [&] { return run_inside_runtime(client->schedule_async_persistence("/x", 5)).ok(); }},
  };
  // The full set is read for each case, so a call that raises another call's counter is caught as
  // well.
  const std::vector<std::string_view> per_op = {metric::kGetStatusOps,  metric::kListStatusOps,
                                                metric::kCreateFileOps, metric::kCreateDirOps,
                                                metric::kDeleteOps,     metric::kRenameOps};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    cluster().clear_records();
    // Three failures match the three attempts, so no attempt reaches the real handler and it does
    // not matter whether "/x" exists.
    cluster().add_fault(status_fault(c.method, GrpcStatus::kUnavailable, 3));
    std::map<std::string_view, std::int64_t> before;
    for (auto name : per_op) before[name] = counter(name);
    const auto unavailable = counter(metric::kRpcUnavailableErrors);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(cluster().records(c.method).size(), 3u);
    EXPECT_EQ(counter(metric::kRpcUnavailableErrors) - unavailable, 3);
    for (auto name : per_op) {
      // A call without a counter of its own has an empty name here, which equals none of the names
      // in the set, so the whole set must stay unchanged.
      EXPECT_EQ(counter(name) - before[name], name == c.own_counter ? 1 : 0) << name;
    }
  }
}

TEST_F(MasterClientTest, AnAbandonedCallGivesBackItsInFlightCountAndCountsNothing) {
  auto client = connect();
  // The hang keeps the call open for as long as the test needs, so the abort cannot come after a
  // normal end.
  cluster().add_fault(testing::hang_fault("GetStatus"));
  const auto ops = counter(metric::kGetStatusOps);
  const auto latency = counter(metric::kGetStatusLatencyUs);
  const auto errors = counter(metric::kRpcErrorsTotal);
  auto task = rt::spawn(client->get_status("/f"));
  // Waits until the call has really started. A task aborted before that would leave nothing to
  // give back, and the check would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return client->in_flight() == 1; }));
  task.abort();
  EXPECT_ANY_THROW(run_inside_runtime(task.join()));
  EXPECT_EQ(client->in_flight(), 0u);
  // An abandoned call has neither succeeded nor failed, so it adds nothing to the operations, the
  // latency or the errors.
  EXPECT_EQ(counter(metric::kGetStatusOps), ops);
  EXPECT_EQ(counter(metric::kGetStatusLatencyUs), latency);
  EXPECT_EQ(counter(metric::kRpcErrorsTotal), errors);
}

// A caller may let go of the client while a call is running: the call itself holds the client
// until it ends.
TEST_F(MasterClientTest, ARunningCallKeepsItsClient) {
  auto client = connect();
  cluster().put_file("/f", "data");
  // Keeps the call running past the point where the test gives up its pointer.
  cluster().add_fault(testing::delay_fault("GetStatus", std::chrono::milliseconds(100)));
  // Watches the client without keeping it alive.
  std::weak_ptr<MasterClient> weak = client;
  auto task = rt::spawn(client->get_status("/f"));
  client.reset();
  EXPECT_THAT(run_inside_runtime(task.join()), IsOk());
  // The other half of the rule: the client must go away once the call is done. The check polls,
  // since the last reference may be dropped shortly after the join returns.
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }));
}

TEST_F(MasterClientTest, NoSaslConnectionCarriesAChannelIdWithoutASession) {
  // Set before the connect, because this client never authenticates and the cluster would
  // otherwise demand it.
  cluster().set_require_auth(false);
  auto client = connect(nullptr, AuthType::NoSasl);
  ASSERT_TRUE(client);
  // There is no SASL exchange and so no session to hold, yet the requests below still have to
  // carry a channel id.
  EXPECT_EQ(client->connection()->session, nullptr);
  cluster().put_file("/f", "");
  EXPECT_THAT(run_inside_runtime(client->get_status("/f")), IsOk());
  EXPECT_TRUE(cluster().records(testing::kAuthenticate).empty());
  auto id = cluster().records("GetStatus").at(0).channel_id;
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
}

// A reconnect made by one call must not end the session under a call that
// is still running on the old connection; the old one ends after it.
TEST_F(MasterClientTest, ACallInFlightKeepsItsConnectionAcrossAReconnect) {
  auto client = connect();
  cluster().put_file("/f", "data");
  // Long enough for the reconnect below.
  cluster().add_fault(testing::delay_fault("GetStatus", std::chrono::milliseconds(1000)));

  // This call takes the first connection and is still waiting for its delayed reply when the
  // reconnect replaces that connection.
  auto running = rt::spawn(client->get_status("/f"));
  ASSERT_TRUE(testing::eventually([&] { return client->in_flight() == 1; }));
  // Taken before the reconnect, while the cluster has a single session, so it is the id of the old
  // connection.
  const std::string old_id = cluster().sessions().at(0).client_id;
  ASSERT_THAT(run_inside_runtime(client->reconnect()), IsOk());
  ASSERT_EQ(cluster().sessions().size(), 2u);
  // The reconnect is complete, but the running call still holds the old connection, so its session
  // must be open.
  EXPECT_EQ(cluster().sessions().at(0).state, fake::SessionInfo::State::kAuthenticated);

  auto result = run_inside_runtime(running.join());
  ASSERT_THAT(result, IsOk());
  // The call finished on the channel it started on. It was not moved to the new connection or sent
  // again there.
  EXPECT_EQ(cluster().records("GetStatus").at(0).channel_id, old_id);
  // With the call over, the last holder of the old connection is gone and its session closes. That
  // happens in the background, hence the polling.
  EXPECT_TRUE(testing::eventually(
      [&] { return cluster().sessions().at(0).state == fake::SessionInfo::State::kClosed; }));
  EXPECT_EQ(cluster().sessions().at(1).state, fake::SessionInfo::State::kAuthenticated);

  cluster().clear_records();
  EXPECT_THAT(run_inside_runtime(client->get_status("/f")), IsOk());
  // A call made after the reconnect uses the session that the reconnect opened.
  EXPECT_EQ(cluster().records("GetStatus").at(0).channel_id, cluster().sessions().at(1).client_id);
}

// Two masters that demand authentication. The tests move the primary role with set_primary, or
// stop and start masters, and watch where the client's calls and its single connection end up.
class MasterFailoverTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.masters = 2;
    o.require_auth = true;
    return o;
  }

  // A client connected to master0, the first primary, with "/f" in place.
  std::shared_ptr<MasterClient> connect(const KorvaneConfig& c) {
    auto made = run_inside_runtime(MasterClient::connect(c, create_master_inquire_client(c)));
    EXPECT_THAT(made, IsOk());
    // The file is put in place after the connect, so that status calls succeed on whichever master
    // is primary.
    cluster().put_file("/f", "data");
    return made.ok() ? *made : nullptr;
  }

  // Waits until every SASL session but the one of `channel_id` has closed.
  bool only_session_open(const std::string& channel_id) {
    return testing::eventually([&] {
      for (const auto& s : cluster().sessions()) {
        const bool closed = s.state == fake::SessionInfo::State::kClosed;
        // True in two bad cases: the wanted session is closed, or another one is still open.
        // Either one means the state is not reached yet.
        if (closed == (s.client_id == channel_id)) return false;
      }
      return true;
    });
  }
};

// Moves the primary twice: first while the old one still answers as a standby, then with the old
// one gone altogether. The caller sees only successful calls.
TEST_F(MasterFailoverTest, FollowsANewPrimaryMidRun) {
  KorvaneConfig c = testing::config_for(cluster());
  auto client = connect(c);
  ASSERT_NE(client, nullptr);
  EXPECT_THAT(run_inside_runtime(client->get_status("/f")), IsOk());

  cluster().set_primary(1);  // master0 now answers UNAVAILABLE as a standby
  log::CaptureScope capture;
  auto moved = run_inside_runtime(client->get_status("/f"));
  ASSERT_THAT(moved, IsOk());
  // The address shows that the client has kept the new connection, not just used it for one retry.
  EXPECT_EQ(client->connection()->address, cluster().master_address(1));
  EXPECT_EQ(capture.find(log::Level::kDebug, "reconnected to Korvane Master after failover")
                .at(0)
                .field("addr"),
            cluster().master_address(1));
  EXPECT_EQ(cluster().records("GetStatus", "master1").size(), 1u);
  // What the reconnect logs (discovery, authentication) belongs to the call.
  for (auto [level, message] :
       {std::pair{log::Level::kInfo, "discovered primary master"},
        std::pair{log::Level::kDebug, "starting SASL PLAIN authentication"}}) {
    SCOPED_TRACE(message);
    auto events = capture.find(level, message);
    ASSERT_EQ(events.size(), 1u);
    // The reconnect runs inside the call that needed it, so its events carry that call's span and
    // no other.
    ASSERT_EQ(events[0].spans.size(), 1u);
    EXPECT_EQ(events[0].spans[0].name, "get_status");
  }

  // Later calls go straight to the new primary.
  cluster().clear_records();
  EXPECT_THAT(run_inside_runtime(client->create_directory("/g", false)), IsOk());
  // Nothing is sent to the old primary first, so the move is not found out anew by each call.
  EXPECT_EQ(cluster().records("CreateDirectory", "master0").size(), 0u);

  // The primary goes down: its lost connection is retriable, and discovery
  // skips the master that no longer answers.
  cluster().stop("master1");
  // The client still holds its connection to master1, so the next call has to fail there before it
  // can find master0 again.
  cluster().set_primary(0);
  auto back = run_inside_runtime(client->get_status("/f"));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(client->connection()->address, cluster().master_address(0));
}

TEST_F(MasterFailoverTest, ABurstOfCallsFailsOverTogetherAndKeepsOneConnection) {
  KorvaneConfig c = testing::config_for(cluster());
  auto client = connect(c);
  ASSERT_NE(client, nullptr);

  cluster().set_primary(1);
  constexpr int kCalls = 12;
  std::vector<rt::Task<Result<pb::file::FileInfo>>> calls;
  // The calls are all started before the first is joined, so that several of them meet the standby
  // and reconnect at the same time.
  for (int i = 0; i < kCalls; ++i) calls.push_back(rt::spawn(client->get_status("/f")));
  for (auto& call : calls) EXPECT_THAT(run_inside_runtime(call.join()), IsOk());

  // Every call was answered by the new primary, none by the old one.
  EXPECT_EQ(client->connection()->address, cluster().master_address(1));
  // Twelve calls leave exactly twelve records on the new primary, so no call was sent there twice.
  EXPECT_EQ(cluster().records("GetStatus", "master1").size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(client->in_flight(), 0u);
  // The connections that other reconnects replaced are all closed: only the
  // slot's connection is left open.
  EXPECT_TRUE(only_session_open(client->connection()->channel_id));
}

// Two calls share one search for the primary: the first leads it and the second waits for its
// result. Cancelling the second must neither end nor restart the search.
TEST_F(MasterFailoverTest, ACallCancelledWhileFollowingAnotherCallsDiscoveryLeavesItAlone) {
  KorvaneConfig c = testing::config_for(cluster());
  c.ping_timeout = std::chrono::seconds(60);  // only stopping master0 below ends its ping
  auto client = connect(c);
  ASSERT_NE(client, nullptr);

  cluster().set_primary(1);
  fake::Fault hang;  // holds the poll on master0 while the follower comes and goes
  hang.method = testing::kGetServiceVersion;
  // Only master0 hangs. The poll cannot finish while its ping is open, which leaves time for the
  // second call to join it.
  hang.server = "master0";
  hang.action = fake::Fault::Action::kHang;
  cluster().add_fault(hang);
  log::CaptureScope capture;
  auto leader = rt::spawn(client->get_status("/f"));
  // The second call may start only once the first one leads the search, or their roles would be
  // left to chance.
  ASSERT_TRUE(testing::eventually([&] {
    return !capture.find(log::Level::kDebug, "singleflight leader: starting primary poll").empty();
  }));
  auto follower = rt::spawn(client->get_status("/f"));
  // The abort has to find the second call waiting on the shared search, not still busy with its
  // own first attempt.
  ASSERT_TRUE(testing::eventually([&] {
    return !capture.find(log::Level::kDebug, "singleflight follower: waiting for in-flight poll")
                .empty();
  }));
  follower.abort();
  EXPECT_THROW(run_inside_runtime(follower.join()), rt::TaskAborted);
  // The leader is still held by the hanging ping, so the follower's end has not carried over to
  // it.
  EXPECT_FALSE(leader.is_finished());

  // Ends the hanging ping, after which the poll can settle on master1 and the leader goes on.
  cluster().stop("master0");
  EXPECT_THAT(run_inside_runtime(leader.join()), IsOk());
  EXPECT_EQ(client->connection()->address, cluster().master_address(1));
  EXPECT_EQ(client->in_flight(), 0u);
  // Still a single search: the cancelled follower did not make the leader, or anyone else, begin a
  // new one.
  EXPECT_EQ(capture.find(log::Level::kDebug, "singleflight leader: starting primary poll").size(),
            1u);
  // A later call works as usual, so the cancelled one has left nothing behind that blocks the
  // client.
  EXPECT_THAT(run_inside_runtime(client->get_status("/f")), IsOk());
}

// With both masters down the call keeps searching within its discovery budget, and succeeds as
// soon as one of them returns as primary.
TEST_F(MasterFailoverTest, ACallWaitsOutAnOutageUntilAMasterComesBackAsPrimary) {
  KorvaneConfig c = testing::config_for(cluster());
  c.discovery_budget = std::chrono::seconds(60);  // outlasts a slow machine's restart
  auto client = connect(c);
  ASSERT_NE(client, nullptr);

  cluster().stop("master0");
  cluster().stop("master1");
  log::CaptureScope capture;
  auto call = rt::spawn(client->get_status("/f"));
  // Waits for a whole round without a primary, so the master comes back during the search and not
  // before it.
  ASSERT_TRUE(testing::eventually([&] {
    return !capture.find(log::Level::kDebug, "no primary found this round, sleeping").empty();
  }));
  // The role is set before the start, so master1 is already the primary when it begins to answer.
  cluster().set_primary(1);
  cluster().start("master1");

  EXPECT_THAT(run_inside_runtime(call.join()), IsOk());
  EXPECT_EQ(client->connection()->address, cluster().master_address(1));
  EXPECT_EQ(client->in_flight(), 0u);
}

// A reconnect that finds the new primary but cannot log in must leave the client as it was, and
// usable again later.
TEST_F(MasterFailoverTest, ANewPrimaryThatRefusesAuthenticationKeepsTheOldConnection) {
  auto client = connect(testing::config_for(cluster()));
  ASSERT_NE(client, nullptr);
  MasterClient::Connection first = client->connection();

  cluster().set_primary(1);
  // The count of -1 makes the refusal last for each reconnect of the call, until the faults are
  // cleared.
  fake::Fault refuse = status_fault(testing::kAuthenticate, GrpcStatus::kUnauthenticated, -1);
  // Limited to the new primary, so the fault names the one master that the reconnects log in to.
  refuse.server = "master1";
  cluster().add_fault(refuse);
  auto failed = run_inside_runtime(client->get_status("/f"));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().to_string(),
              StartsWith("internal error: master reconnect failed: gRPC error: "));
  // The old connection stays in place because a new one takes over only after it has
  // authenticated.
  EXPECT_EQ(client->connection(), first);
  first.reset();  // the slot is its only holder again
  // Just the first attempt reached the old primary. After a failed reconnect the request is not
  // sent again on the connection that was kept.
  EXPECT_EQ(cluster().records("GetStatus", "master0").size(), 1u);
  EXPECT_TRUE(cluster().records("GetStatus", "master1").empty());
  EXPECT_EQ(client->in_flight(), 0u);

  // Once the new primary accepts the client, the next call moves there.
  cluster().clear_faults();
  // The client still starts from the old connection here: master0 turns the call away as a
  // standby, and this time the reconnect gets through.
  EXPECT_THAT(run_inside_runtime(client->get_status("/f")), IsOk());
  EXPECT_EQ(client->connection()->address, cluster().master_address(1));
  // The first connection is closed once the slot lets go of it.
  EXPECT_TRUE(only_session_open(client->connection()->channel_id));
}

}  // namespace
}  // namespace korvane
