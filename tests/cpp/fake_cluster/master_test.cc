// Smoke tests of the fake masters through the generated sync stubs.
#include <gtest/gtest.h>

#include "fake_cluster/fake_cluster.h"
#include "stubs.h"

namespace korvane::fake::testing {
namespace {

using grpc::StatusCode;

// The opening message of an authentication stream; later rounds reuse only its payload.
ps::SaslMessage hello(const std::string& client_id) {
  ps::SaslMessage m;
  m.set_message_type(0);
  // The payload is an empty first part, a NUL, the user name, a NUL and the password: 1 + 5 + 1 +
  // 10 = 17 bytes. The length must be given, since the leading NUL would otherwise end the string
  // at once; change it together with the text.
  m.set_message(std::string("\0alice\0secret-123", 17));
  m.set_client_id(client_id);
  m.set_authentication_scheme(1);
  // substr shortens the id to at most 8 characters, so "cid-rounds" gives "test-client-cid-roun";
  // an empty id is fine as well.
  m.set_channel_ref("test-client-" + client_id.substr(0, 8));
  return m;
}

// Asks one master for a path over a stub made for this call. The answer is copied to out even when
// the call fails, so check the status before using it.
grpc::Status get_status(const std::string& address, const std::string& path,
                        const std::string& channel_id = {}, pf::GetStatusPResponse* out = nullptr) {
  auto stub = pf::FileSystemMasterClientService::NewStub(channel_to(address));
  pf::GetStatusPRequest req;
  req.set_path(path);
  // Touching the options makes the empty submessage present on the wire, which differs from
  // leaving it out.
  req.mutable_options();
  pf::GetStatusPResponse resp;
  auto ctx = context(channel_id);
  grpc::Status st = stub->GetStatus(ctx.get(), req, &resp);
  if (out) *out = resp;
  return st;
}

TEST(FakeMasterSasl, SessionLastsAsLongAsTheStream) {
  FakeCluster cluster;
  auto stub = ps::SaslAuthenticationService::NewStub(channel_to(cluster.master_address(0)));
  auto ctx = context();
  auto stream = stub->authenticate(ctx.get());
  ASSERT_TRUE(stream->Write(hello("0123456789abcdef")));
  ps::SaslMessage reply;
  ASSERT_TRUE(stream->Read(&reply));
  // Presence is checked apart from the value, because a field that was never sent would read as
  // its default.
  EXPECT_TRUE(reply.has_message_type());
  EXPECT_EQ(reply.message_type(), 1);

  // The reply has been read by now, so the server has already handled the opening message and the
  // session can be inspected without waiting.
  auto sessions = cluster.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].client_id, "0123456789abcdef");
  EXPECT_EQ(sessions[0].username, "alice");
  EXPECT_EQ(sessions[0].password, "secret-123");
  EXPECT_EQ(sessions[0].state, SessionInfo::State::kAuthenticated);

  // Closing the sending side lets the server end the stream; Finish then returns its status, and
  // the session must be closed by that time.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(cluster.sessions()[0].state, SessionInfo::State::kClosed);
  // The authenticate call itself carries no channel-id.
  EXPECT_FALSE(cluster.records("authenticate").at(0).channel_id.has_value());
}

TEST(FakeMasterSasl, ScriptedRoundsPrecedeSuccess) {
  FakeCluster cluster;
  Fault f;
  f.method = "authenticate";
  f.action = Fault::Action::kSaslRounds;
  f.rounds = 2;
  f.round_type = -1;  // rounds without a message type
  cluster.add_fault(f);

  auto stub = ps::SaslAuthenticationService::NewStub(channel_to(cluster.master_address(0)));
  auto ctx = context();
  auto stream = stub->authenticate(ctx.get());
  ASSERT_TRUE(stream->Write(hello("cid-rounds")));
  ps::SaslMessage msg;
  // Each scripted round is one server message without a type, which the client must answer before
  // the next one comes. Only the reply after the last round has type 1.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(stream->Read(&msg));
    EXPECT_FALSE(msg.has_message_type());
    ps::SaslMessage again;
    again.set_message_type(0);
    // Borrows the payload of the opening message; the client id, scheme and channel reference are
    // not sent again.
    again.set_message(hello("").message());
    ASSERT_TRUE(stream->Write(again));
  }
  ASSERT_TRUE(stream->Read(&msg));
  EXPECT_EQ(msg.message_type(), 1);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  // The opening message plus one answer for each of the 2 rounds.
  EXPECT_EQ(cluster.records("authenticate").at(0).requests.size(), 3u);
}

TEST(FakeMasterSasl, RequiredAuthRefusesUnknownAndExpiredChannels) {
  ClusterOptions options;
  options.require_auth = true;
  FakeCluster cluster(options);
  const std::string addr = cluster.master_address(0);
  // A call without a channel-id and one with an id that never authenticated are refused with the
  // same code.
  EXPECT_EQ(get_status(addr, "/").error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(get_status(addr, "/", "never-authenticated").error_code(), StatusCode::UNAUTHENTICATED);

  auto stub = ps::SaslAuthenticationService::NewStub(channel_to(addr));
  auto ctx = context();
  auto stream = stub->authenticate(ctx.get());
  ASSERT_TRUE(stream->Write(hello("cid-auth")));
  ps::SaslMessage reply;
  ASSERT_TRUE(stream->Read(&reply));
  // The stream is still open here, and it is the open stream that keeps "cid-auth" authenticated.
  EXPECT_TRUE(get_status(addr, "/", "cid-auth").ok());

  // Returns how many sessions it expired. The client's stream is left alone, so the refusal below
  // comes from the expiry and not from a closed stream.
  EXPECT_EQ(cluster.expire_sessions("master"), 1u);
  EXPECT_EQ(get_status(addr, "/", "cid-auth").error_code(), StatusCode::UNAUTHENTICATED);
  // The stream was neither half-closed nor finished, so cancelling is what ends the call.
  ctx->TryCancel();
}

TEST(FakeMasterVersion, OnlyThePrimaryAnswers) {
  ClusterOptions options;
  options.masters = 2;
  FakeCluster cluster(options);
  // Returns only the code, as the two masters differ in nothing else that matters here: the
  // primary answers OK and the standby NOT_FOUND.
  auto probe = [&](int i) {
    auto stub = pv::ServiceVersionClientService::NewStub(channel_to(cluster.master_address(i)));
    pv::GetServiceVersionPRequest req;
    req.set_service_type(7);
    req.set_flag(false);
    pv::GetServiceVersionPResponse resp;
    auto ctx = context();
    return stub->getServiceVersion(ctx.get(), req, &resp).error_code();
  };
  EXPECT_EQ(probe(0), StatusCode::OK);
  EXPECT_EQ(probe(1), StatusCode::NOT_FOUND);

  cluster.set_primary(1);
  EXPECT_EQ(probe(0), StatusCode::NOT_FOUND);
  EXPECT_EQ(probe(1), StatusCode::OK);
  // The former primary now refuses file-system calls as a standby.
  EXPECT_EQ(get_status(cluster.master_address(0), "/").error_code(), StatusCode::UNAVAILABLE);
  // A standby thus refuses in two ways, NOT_FOUND for the version query and UNAVAILABLE for
  // file-system calls, and the new primary must accept both.
  EXPECT_TRUE(get_status(cluster.master_address(1), "/").ok());
}

// Gives each test a new cluster and a stub to its first master. The helpers send one request and
// hand back the plain gRPC status, so that the tests can check refusals as well as successes.
class FakeMasterNamespace : public ::testing::Test {
 protected:
  // Must stay declared before the stub, whose initializer asks the cluster for its address.
  // Members are destroyed in reverse order, so the stub also goes before the servers do.
  FakeCluster cluster;
  std::unique_ptr<pf::FileSystemMasterClientService::Stub> stub =
      pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));

  grpc::Status mkdir(const std::string& path, bool recursive, bool allow_exists) {
    pf::CreateDirectoryPRequest req;
    req.set_path(path);
    req.mutable_options()->set_recursive(recursive);
    req.mutable_options()->set_allow_exists(allow_exists);
    pf::CreateDirectoryPResponse resp;
    // The temporary context lives until the end of the full expression, which is long enough for a
    // blocking unary call.
    return stub->CreateDirectory(context().get(), req, &resp);
  }
  // As in get_status, out is written on failure too and then holds whatever the empty response
  // has.
  grpc::Status create(const std::string& path, bool recursive, pf::FileInfo* out = nullptr) {
    pf::CreateFilePRequest req;
    req.set_path(path);
    req.mutable_options()->set_recursive(recursive);
    req.mutable_options()->set_block_size_bytes(4);
    pf::CreateFilePResponse resp;
    grpc::Status st = stub->CreateFile(context().get(), req, &resp);
    if (out) *out = resp.file_info();
    return st;
  }
  grpc::Status remove(const std::string& path, bool recursive) {
    pf::RemovePRequest req;
    req.set_path(path);
    req.mutable_options()->set_recursive(recursive);
    pf::RemovePResponse resp;
    return stub->Remove(context().get(), req, &resp);
  }
  grpc::Status rename(const std::string& src, const std::string& dst) {
    pf::RenamePRequest req;
    req.set_src(src);
    req.set_dst(dst);
    pf::RenamePResponse resp;
    return stub->Rename(context().get(), req, &resp);
  }
  grpc::Status complete(const std::string& path) {
    pf::CompleteFilePRequest req;
    req.set_path(path);
    req.mutable_options();
    pf::CompleteFilePResponse resp;
    return stub->CompleteFile(context().get(), req, &resp);
  }
  grpc::Status persist(const std::string& path) {
    pf::ScheduleAsyncPersistencePRequest req;
    req.set_path(path);
    pf::ScheduleAsyncPersistencePResponse resp;
    return stub->ScheduleAsyncPersistence(context().get(), req, &resp);
  }
  // Returns the number of entries in each streamed message, in order of arrival. A message without
  // entries counts as 0, while a stream without messages gives an empty vector.
  std::vector<size_t> list_batches(const std::string& path) {
    pf::ListStatusPRequest req;
    req.set_path(path);
    req.mutable_options()->set_recursive(false);
    // The context needs a name here, since the reader goes on using it after the ListStatus call
    // has returned.
    auto ctx = context();
    auto reader = stub->ListStatus(ctx.get(), req);
    std::vector<size_t> sizes;
    pf::ListStatusPResponse msg;
    while (reader->Read(&msg)) sizes.push_back(msg.file_infos_size());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void.
    EXPECT_TRUE(reader->Finish().ok());
    return sizes;
  }
};

TEST_F(FakeMasterNamespace, AnswersWithTheStatusesTheClientMaps) {
  ASSERT_TRUE(mkdir("/d", false, true).ok());
  EXPECT_TRUE(mkdir("/d", false, true).ok());
  EXPECT_EQ(mkdir("/d", false, false).error_code(), StatusCode::ALREADY_EXISTS);
  // /x does not exist and the call is not recursive, so the missing parent is an error;
  // allow_exists concerns only the last component.
  EXPECT_EQ(mkdir("/x/y", false, true).error_code(), StatusCode::NOT_FOUND);

  pf::FileInfo created;
  ASSERT_TRUE(create("/d/f", false, &created).ok());
  // The mask keeps the low 24 bits: 0x2000000 would pass and 0x2000001 would not.
  EXPECT_EQ(created.file_id() & 0xFFFFFF, 0) << "the low 24 bits are left for block numbers";
  EXPECT_FALSE(created.completed());
  EXPECT_EQ(create("/d/f", false).error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(create("/p/q", false).error_code(), StatusCode::NOT_FOUND);
  // The recursive call creates /p as well, and the rename further down relies on it being there.
  EXPECT_TRUE(create("/p/q", true).ok());

  EXPECT_EQ(get_status(cluster.master_address(0), "/missing").error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(get_status(cluster.master_address(0), "relative").error_code(),
            StatusCode::INVALID_ARGUMENT);

  // The calls run while the array is being filled, from top to bottom, and the loop only looks at
  // their statuses. All of them must fail without changing anything, as /d and the unfinished /d/f
  // are used again below.
  struct Precondition {
    grpc::Status status;
    const char* text;
  } cases[] = {
      {remove("/d", false), "is not empty"},
      {persist("/d/f"), "is incomplete"},
      {complete("/d"), "Is a directory"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.status.error_code(), StatusCode::FAILED_PRECONDITION) << c.text;
    // The client tells these cases apart by such fragments of the message, since the code is the
    // same for all of them; their spelling and case are therefore part of the contract.
    EXPECT_NE(c.status.error_message().find(c.text), std::string::npos) << c.status.error_message();
  }

  ASSERT_TRUE(rename("/d", "/e").ok());
  EXPECT_EQ(get_status(cluster.master_address(0), "/d/f").error_code(), StatusCode::NOT_FOUND);
  EXPECT_TRUE(get_status(cluster.master_address(0), "/e/f").ok());
  // /p exists since the recursive create above, and a rename does not replace its target.
  EXPECT_EQ(rename("/e", "/p").error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(rename("/nothing", "/z").error_code(), StatusCode::NOT_FOUND);

  // The refused rename has left /e in place, so it can be removed here once and only once.
  EXPECT_TRUE(remove("/e", true).ok());
  EXPECT_EQ(remove("/e", true).error_code(), StatusCode::NOT_FOUND);
}

// A unary call runs inline on gRPC's thread unless a fault script names its
// method; both roads must answer and record the same way.
TEST_F(FakeMasterNamespace, UnaryCallsAnswerAndRecordAlikeInlineOrOnAHandlerThread) {
  cluster.put_file("/f", "abc");
  pf::GetStatusPResponse inline_answer, threaded_answer;
  ASSERT_TRUE(get_status(cluster.master_address(0), "/f", {}, &inline_answer).ok());
  Fault delay;  // only a delay: the handler then runs on a thread of its own
  delay.method = "GetStatus";
  delay.delay_ms = 1;
  cluster.add_fault(delay);
  ASSERT_TRUE(get_status(cluster.master_address(0), "/f", {}, &threaded_answer).ok());
  // Comparing the serialized bytes covers every field of the answer, also those added later.
  EXPECT_EQ(inline_answer.SerializeAsString(), threaded_answer.SerializeAsString());
  EXPECT_EQ(get_status(cluster.master_address(0), "/nope").error_code(), StatusCode::NOT_FOUND);

  // A call's end reaches the records after its status reaches the client.
  RecordFilter get_status_calls;
  get_status_calls.method = "GetStatus";
  // Three calls: inline, delayed, and the one for /nope. Without this wait the checks of done
  // below could run too early.
  ASSERT_TRUE(cluster.wait_done(get_status_calls, 3));
  auto records = cluster.records("GetStatus");
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].requests.size(), 1u);
    // The first two calls sent one message each; the third ended with NOT_FOUND and sent none.
    EXPECT_EQ(records[i].responses, i < 2 ? 1 : 0);
    EXPECT_TRUE(records[i].finished);
    EXPECT_EQ(records[i].status_code, i < 2 ? 0 : static_cast<int>(StatusCode::NOT_FOUND));
    EXPECT_TRUE(records[i].done);
    EXPECT_FALSE(records[i].cancelled);
  }
}

TEST_F(FakeMasterNamespace, ListStatusStreamsConfiguredBatches) {
  for (int i = 0; i < 5; ++i) cluster.put_file("/l/f" + std::to_string(i), "x");
  cluster.mkdir("/empty");

  cluster.set_list_batching(2, false);
  // Five files in batches of at most 2 leave a last batch of 1.
  EXPECT_EQ(list_batches("/l"), (std::vector<size_t>{2, 2, 1}));
  cluster.set_list_batching(2, true);
  // With the flag set, an empty message goes before each batch and after the last one, so 3
  // batches become 7 messages.
  EXPECT_EQ(list_batches("/l"), (std::vector<size_t>{0, 2, 0, 2, 0, 1, 0}));
  cluster.set_list_batching(2, false);
  EXPECT_EQ(list_batches("/empty"), std::vector<size_t>{}) << "an empty directory sends no message";
}

TEST(FakeMasterWorkers, ListsRegisteredOrScriptedWorkers) {
  ClusterOptions options;
  options.workers = 2;
  FakeCluster cluster(options);
  auto list = [&] {
    auto stub =
        pb::WorkerManagerMasterClientService::NewStub(channel_to(cluster.master_address(0)));
    pb::GetWorkerInfoListPResponse resp;
    EXPECT_TRUE(
        stub->GetWorkerInfoList(context().get(), pb::GetWorkerInfoListPRequest(), &resp).ok());
    return resp;
  };
  auto registered = list();
  ASSERT_EQ(registered.worker_infos_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& w = registered.worker_infos(i);
    // Ids count from 1, while worker_address counts from 0.
    EXPECT_EQ(w.id(), i + 1);
    EXPECT_EQ(w.address().host() + ":" + std::to_string(w.address().rpc_port()),
              cluster.worker_address(i));
  }

  pb::WorkerInfo bare;
  bare.set_id(9);  // no address at all
  // Both entries have the same id and no address, and the master must pass them on as they are,
  // without dropping or merging them.
  cluster.set_worker_list({bare, bare});
  auto scripted = list();
  ASSERT_EQ(scripted.worker_infos_size(), 2);
  EXPECT_FALSE(scripted.worker_infos(1).has_address());

  // An empty scripted list is still a script: the master reports no workers. Only
  // clear_worker_list brings the 2 registered ones back.
  cluster.set_worker_list({});
  EXPECT_EQ(list().worker_infos_size(), 0);
  cluster.clear_worker_list();
  EXPECT_EQ(list().worker_infos_size(), 2);
}

TEST(FakeMasterMetrics, HeartbeatsAreRecorded) {
  FakeCluster cluster;
  auto stub = pm::MetricsMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  pm::MetricsHeartbeatPRequest req;
  auto* client = req.mutable_options()->add_client_metrics();
  client->set_source("app-1");
  auto* metric = client->add_metrics();
  metric->set_name("BlocksReadTotal");
  metric->set_value(3);
  metric->set_metric_type(1);
  pm::MetricsHeartbeatPResponse resp;
  ASSERT_TRUE(stub->MetricsHeartbeat(context().get(), req, &resp).ok());

  auto records = cluster.records("MetricsHeartbeat");
  ASSERT_EQ(records.size(), 1u);
  // Records hold the raw request bytes, so the heartbeat is parsed again to show that the nested
  // metric arrived intact.
  pm::MetricsHeartbeatPRequest seen;
  ASSERT_TRUE(seen.ParseFromString(records[0].requests.at(0)));
  EXPECT_EQ(seen.options().client_metrics(0).metrics(0).name(), "BlocksReadTotal");
}

}  // namespace
}  // namespace korvane::fake::testing
