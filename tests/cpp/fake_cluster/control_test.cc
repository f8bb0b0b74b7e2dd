// Fault scripts, recording, server lifecycle and the JSON control protocol.
#include "fake_cluster/control.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "fake_cluster/control.pb.h"
#include "fake_cluster/fake_cluster.h"
#include "stubs.h"
#include "testing/support/wait_limit.h"

namespace korvane::fake::testing {
namespace {

using grpc::StatusCode;
using korvane::testing::join_within;

StatusCode get_status(pf::FileSystemMasterClientService::Stub& stub, const std::string& path,
                      const std::string& channel_id = "cid-1") {
  pf::GetStatusPRequest req;
  req.set_path(path);
  req.mutable_options();
  pf::GetStatusPResponse resp;
  return stub.GetStatus(context(channel_id).get(), req, &resp).error_code();
}

TEST(FakeClusterFaults, ScriptsApplyByCountSkipAndPath) {
  FakeCluster cluster;
  cluster.mkdir("/p");
  auto stub = pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  Fault twice;
  twice.method = "GetStatus";
  twice.count = 2;
  twice.action = Fault::Action::kStatus;
  twice.code = 14;
  twice.path = "/p";
  cluster.add_fault(twice);
  Fault second;
  second.method = "/com.drelna.vey.korvane.grpc.file.FileSystemMasterClientService/GetStatus";
  second.skip = 1;
  second.action = Fault::Action::kStatus;
  second.code = 7;
  second.path = "/";
  cluster.add_fault(second);

  EXPECT_EQ(get_status(*stub, "/"), StatusCode::OK);
  EXPECT_EQ(get_status(*stub, "/p"), StatusCode::UNAVAILABLE);
  EXPECT_EQ(get_status(*stub, "/"), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(get_status(*stub, "/p"), StatusCode::UNAVAILABLE);
  EXPECT_EQ(get_status(*stub, "/p"), StatusCode::OK);
  EXPECT_EQ(get_status(*stub, "/"), StatusCode::OK);

  // Every call is recorded with its raw request and its channel-id.
  auto records = cluster.records("GetStatus");
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[1].channel_id, "cid-1");
  EXPECT_EQ(records[1].status_code, 14);
  EXPECT_EQ(records[1].requests.at(0), std::string("\x0a\x02/p\x12\x00", 6));
  EXPECT_EQ(cluster.counters("GetStatus").calls, 6);
  EXPECT_EQ(cluster.connections("master0"), 1u);
}

TEST(FakeClusterFaults, UnaryAnswersWithoutOrWithRawMessages) {
  FakeCluster cluster;
  auto stub = pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  Fault empty;
  empty.method = "GetStatus";
  empty.action = Fault::Action::kOkNoMessage;
  cluster.add_fault(empty);
  // gRPC's own client reports a unary call without a message as an error.
  EXPECT_NE(get_status(*stub, "/"), StatusCode::OK);
  EXPECT_EQ(cluster.records("GetStatus").at(0).responses, 0);

  Fault raw;
  raw.method = "GetStatus";
  raw.action = Fault::Action::kRawResponse;
  // file_info{path: "/raw"} followed by a field the message does not define.
  raw.raw = std::string("\x0a\x06\x1a\x04/raw\x50\x01", 10);
  cluster.add_fault(raw);
  pf::GetStatusPRequest req;
  req.set_path("/");
  pf::GetStatusPResponse resp;
  ASSERT_TRUE(stub->GetStatus(context().get(), req, &resp).ok());
  EXPECT_EQ(resp.file_info().path(), "/raw");
}

TEST(FakeClusterFaults, HeldCallsGoOnOnceReleased) {
  FakeCluster cluster;
  auto stub = pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  Fault hold;
  hold.method = "GetStatus";
  hold.action = Fault::Action::kHold;

  // A release lets go of the calls of holds scripted before it, also those
  // that arrive later, so a test need not wait for its call to get there.
  cluster.add_fault(hold);
  cluster.release_held();
  EXPECT_EQ(get_status(*stub, "/"), StatusCode::OK);

  // A hold scripted after that release waits for the next one.
  cluster.add_fault(hold);
  std::thread caller([&] { EXPECT_EQ(get_status(*stub, "/"), StatusCode::OK); });
  ASSERT_TRUE(eventually([&] { return cluster.counters("GetStatus").in_flight == 1; }));
  cluster.release_held();
  join_within(caller);
}

TEST(FakeClusterLifecycle, ServersStopAndRestartOnTheirPort) {
  FakeCluster cluster;
  const std::string before = cluster.master_address(0);
  auto stub = pf::FileSystemMasterClientService::NewStub(channel_to(before));
  ASSERT_EQ(get_status(*stub, "/"), StatusCode::OK);

  // A fresh channel per probe, so that no reconnect back-off slows the test.
  auto probe = [&] {
    auto fresh = pf::FileSystemMasterClientService::NewStub(channel_to(before));
    return get_status(*fresh, "/");
  };
  cluster.stop("master0");
  EXPECT_FALSE(cluster.running("master0"));
  EXPECT_EQ(get_status(*stub, "/"), StatusCode::UNAVAILABLE);
  EXPECT_EQ(probe(), StatusCode::UNAVAILABLE);
  cluster.start("master0");
  EXPECT_EQ(cluster.master_address(0), before);
  EXPECT_EQ(probe(), StatusCode::OK);

  // A scripted restart cuts the call that triggered it; the server comes back.
  Fault restart;
  restart.method = "GetStatus";
  restart.action = Fault::Action::kRestartServer;
  cluster.add_fault(restart);
  EXPECT_NE(probe(), StatusCode::OK);
  EXPECT_TRUE(eventually([&] { return probe() == StatusCode::OK; }));
  EXPECT_EQ(cluster.master_address(0), before);
}

TEST(FakeClusterLifecycle, AStoppedServerKeepsItsPortReserved) {
  // No call has reached the servers, so no closed connection (TIME_WAIT)
  // holds their ports: only the reservation can.
  FakeCluster cluster;
  for (const std::string name : {"master0", "worker0"}) {
    SCOPED_TRACE(name);
    const std::string address =
        name == "master0" ? cluster.master_address(0) : cluster.worker_address(0);
    const int port = port_of(address);
    cluster.stop(name);
    EXPECT_EQ(socket_errno(port, /*bind_only=*/false), ECONNREFUSED);
    EXPECT_EQ(socket_errno(port, /*bind_only=*/true), EADDRINUSE);
    cluster.start(name);
    EXPECT_EQ(name == "master0" ? cluster.master_address(0) : cluster.worker_address(0), address);
    EXPECT_EQ(socket_errno(port, /*bind_only=*/false), 0);
  }
}

TEST(FakeClusterLifecycle, StoppingCancelsHangingCalls) {
  FakeCluster cluster;
  Fault hang;
  hang.method = "GetStatus";
  hang.action = Fault::Action::kHang;
  cluster.add_fault(hang);
  auto stub = pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  std::thread caller([&] { EXPECT_NE(get_status(*stub, "/"), StatusCode::OK); });
  ASSERT_TRUE(eventually([&] { return cluster.counters("GetStatus").in_flight == 1; }));
  EXPECT_EQ(cluster.counters("GetStatus").max_in_flight, 1);
  cluster.stop("master0");  // returns only once the hanging call has ended
  join_within(caller);
  EXPECT_EQ(cluster.counters("GetStatus").in_flight, 0);
}

// Runs one control line; the reply, which must parse.
control::Reply run_line(FakeCluster& cluster, const std::string& line) {
  control::Reply reply;
  const std::string text = handle_control_line(cluster, line);
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &reply).ok()) << text;
  return reply;
}

TEST(FakeClusterControl, JsonCommandsDriveTheCluster) {
  FakeCluster cluster;
  auto run = [&](const std::string& line) { return run_line(cluster, line); };
  auto field = [](const google::protobuf::Value& v, const std::string& key) {
    return v.struct_value().fields().at(key);
  };

  EXPECT_TRUE(run(R"({"cmd":"fault","method":"GetStatus","code":5,"message":"gone"})").ok());
  auto stub = pf::FileSystemMasterClientService::NewStub(channel_to(cluster.master_address(0)));
  pf::GetStatusPRequest req;
  req.set_path("/x");
  pf::GetStatusPResponse resp;
  grpc::Status st = stub->GetStatus(context("cid-9").get(), req, &resp);
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "gone");

  control::Reply records = run(R"({"cmd":"records","method":"GetStatus","raw":true})");
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records.result().list_value().values_size(), 1);
  const auto& rec = records.result().list_value().values(0);
  EXPECT_EQ(field(rec, "channel_id").string_value(), "cid-9");
  EXPECT_EQ(field(rec, "requests").list_value().values(0).string_value(), "0a022f78");
  EXPECT_EQ(field(rec, "code").number_value(), 5);
  // Decoded requests use the .proto field names.
  EXPECT_EQ(field(field(rec, "decoded").list_value().values(0), "path").string_value(), "/x");

  control::Reply put = run(R"({"cmd":"put_file","path":"/f","data_hex":"6869","block_size":1})");
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(run(R"({"cmd":"read_file","path":"/f"})").result().string_value(), "6869");

  // 64-bit integers are accepted as numbers and as text.
  for (const char* good :
       {R"({"cmd":"wait_idle","timeout_ms":100})", R"({"cmd":"wait_idle","timeout_ms":"100"})"}) {
    EXPECT_TRUE(run(good).ok()) << good;
  }
  for (const char* bad : {
           R"({"cmd":"fault","methd":"GetStatus"})",              // unknown field
           R"({"cmd":"stop","server":"master0","path":"/"})",     // another command's field
           R"({"cmd":"fault","count":"many"})",                   // not an integer
           R"({"cmd":"set_worker_list","workers":[{"idx":1}]})",  // unknown field inside a record
           R"({"cmd":"fault","action":"explode"})",
           R"({"cmd":"nope"})",
           R"({"cmd":"stop","server":"master7"})",
           R"({"cmd":"stop"})",
           "{not json",
           "[1]",
       }) {
    control::Reply reply = run(bad);
    EXPECT_FALSE(reply.ok()) << bad;
    EXPECT_FALSE(reply.error().empty()) << bad;
  }
  EXPECT_TRUE(cluster.running("master0"));
}

TEST(FakeClusterControl, FreezeAndThawWorkers) {
  ClusterOptions options;
  options.freezable_workers = true;
  FakeCluster cluster(options);
  auto run = [&](const std::string& line) { return run_line(cluster, line); };

  EXPECT_TRUE(run(R"({"cmd":"freeze","server":"worker0"})").ok());
  EXPECT_TRUE(cluster.frozen("worker0"));
  EXPECT_TRUE(run(R"({"cmd":"frozen","server":"worker"})").result().bool_value());
  EXPECT_EQ(run(R"({"cmd":"queued_connections","server":"worker0"})").result().number_value(), 0);
  EXPECT_TRUE(run(R"({"cmd":"thaw","server":"worker"})").ok());
  EXPECT_FALSE(run(R"({"cmd":"frozen","server":"worker0"})").result().bool_value());
  EXPECT_TRUE(
      run(R"({"cmd":"fault","method":"ReadBlock","action":"freeze","after_messages":1})").ok());
  ASSERT_EQ(cluster.faults().size(), 1u);
  EXPECT_EQ(cluster.faults()[0].action, Fault::Action::kFreeze);
  EXPECT_EQ(cluster.faults()[0].after_messages, 1);

  for (const char* bad : {
           R"({"cmd":"freeze","server":"master0"})",  // no relay
           R"({"cmd":"freeze"})",
           R"({"cmd":"thaw","server":"worker1"})",
           R"({"cmd":"fault","server":"master0","action":"freeze"})",
       }) {
    control::Reply reply = run(bad);
    EXPECT_FALSE(reply.ok()) << bad;
    EXPECT_FALSE(reply.error().empty()) << bad;
  }
}

TEST(FakeClusterControl, Int64FieldNamesAreUnambiguous) {
  // Clients turn these fields back into integers by name, wherever they
  // appear, so a name must mean a 64-bit integer in every reply message.
  auto names = int64_field_names();
  for (const char* expected : {"seq", "block_id", "file_id", "id", "worker_ids", "length"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  using google::protobuf::FieldDescriptor;
  for (const auto* message : reply_message_types()) {
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* f = message->field(i);
      const bool is_int64 = f->cpp_type() == FieldDescriptor::CPPTYPE_INT64 ||
                            f->cpp_type() == FieldDescriptor::CPPTYPE_UINT64;
      const bool listed = std::find(names.begin(), names.end(), f->name()) != names.end();
      EXPECT_EQ(is_int64, listed) << f->full_name();
    }
  }
}

}  // namespace
}  // namespace korvane::fake::testing
