/*
 * Describes the gRPC methods in one constant table and lets callers handle a request's raw bytes
 * without knowing its message class. A path leads to a table entry, the entry's id selects the
 * class in new_request, and the path extraction and JSON decoding then work on that message
 * generically. Only the question check uses concrete request types. Nothing here changes at run
 * time, so calls may come in any order. A new method needs an enum value, a table row and a case
 * in new_request.
 */
#include "fake_cluster/methods.h"

#include <google/protobuf/util/json_util.h>

#include <cstdint>

#include "fake_cluster/protocol.h"

namespace korvane::fake {
namespace {

// These expand to string literals that the compiler joins with the method name after them, so the
// trailing slash is part of the path.
#define FILE_SVC "/com.drelna.vey.korvane.grpc.file.FileSystemMasterClientService/"
#define BLOCK_SVC "/com.drelna.vey.korvane.grpc.block.BlockWorker/"

// The flags follow MethodInfo: on_master, on_worker, needs_auth, primary_only. Rows must stay in
// MethodId order, which all_methods() promises. Authentication is served by both kinds of server
// and cannot itself need an authenticated channel.
const MethodInfo kMethods[] = {
    {MethodId::kAuthenticate,
     "/com.drelna.vey.korvane.grpc.sasl.SaslAuthenticationService/authenticate", true, true, false,
     false},
    {MethodId::kGetServiceVersion,
     "/com.drelna.vey.korvane.grpc.version.ServiceVersionClientService/getServiceVersion", true,
     false, false, false},
    {MethodId::kGetStatus, FILE_SVC "GetStatus", true, false, true, true},
    {MethodId::kListStatus, FILE_SVC "ListStatus", true, false, true, true},
    {MethodId::kCreateDirectory, FILE_SVC "CreateDirectory", true, false, true, true},
    {MethodId::kCreateFile, FILE_SVC "CreateFile", true, false, true, true},
    {MethodId::kCompleteFile, FILE_SVC "CompleteFile", true, false, true, true},
    {MethodId::kRemove, FILE_SVC "Remove", true, false, true, true},
    {MethodId::kRemoveBlocks, FILE_SVC "RemoveBlocks", true, false, true, true},
    {MethodId::kRename, FILE_SVC "Rename", true, false, true, true},
    {MethodId::kScheduleAsyncPersistence, FILE_SVC "ScheduleAsyncPersistence", true, false, true,
     true},
    {MethodId::kGetWorkerInfoList,
     "/com.drelna.vey.korvane.grpc.block.WorkerManagerMasterClientService/GetWorkerInfoList", true,
     false, true, true},
    {MethodId::kMetricsHeartbeat,
     "/com.drelna.vey.korvane.grpc.metric.MetricsMasterClientService/MetricsHeartbeat", true, false,
     true, true},
    {MethodId::kReadBlock, BLOCK_SVC "ReadBlock", false, true, true, false},
    {MethodId::kWriteBlock, BLOCK_SVC "WriteBlock", false, true, true, false},
    {MethodId::kOpenLocalBlock, BLOCK_SVC "OpenLocalBlock", false, true, true, false},
};

#undef FILE_SVC
#undef BLOCK_SVC

// The block a client's read question names: block ids are never negative.
constexpr int64_t kQuestionBlockId = -1;

}  // namespace

// Matches the full path exactly, including case. The result points into the static table, so it
// stays valid for the program's life and must not be freed; an unknown path gives nullptr.
const MethodInfo* find_method(const std::string& path) {
  for (auto& m : kMethods) {
    if (path == m.path) return &m;
  }
  return nullptr;
}

std::span<const MethodInfo> all_methods() { return kMethods; }

// The switch has no default, which lets the compiler warn about an enumerator without a case. The
// final return serves values outside the enum.
std::unique_ptr<google::protobuf::Message> new_request(MethodId id) {
  switch (id) {
    case MethodId::kAuthenticate:
      return std::make_unique<ps::SaslMessage>();
    case MethodId::kGetServiceVersion:
      return std::make_unique<pv::GetServiceVersionPRequest>();
    case MethodId::kGetStatus:
      return std::make_unique<pf::GetStatusPRequest>();
    case MethodId::kListStatus:
      return std::make_unique<pf::ListStatusPRequest>();
    case MethodId::kCreateDirectory:
      return std::make_unique<pf::CreateDirectoryPRequest>();
    case MethodId::kCreateFile:
      return std::make_unique<pf::CreateFilePRequest>();
    case MethodId::kCompleteFile:
      return std::make_unique<pf::CompleteFilePRequest>();
    case MethodId::kRemove:
      return std::make_unique<pf::RemovePRequest>();
    case MethodId::kRemoveBlocks:
      return std::make_unique<pf::RemoveBlocksPRequest>();
    case MethodId::kRename:
      return std::make_unique<pf::RenamePRequest>();
    case MethodId::kScheduleAsyncPersistence:
      return std::make_unique<pf::ScheduleAsyncPersistencePRequest>();
    case MethodId::kGetWorkerInfoList:
      return std::make_unique<pb::GetWorkerInfoListPRequest>();
    case MethodId::kMetricsHeartbeat:
      return std::make_unique<pm::MetricsHeartbeatPRequest>();
    case MethodId::kReadBlock:
      return std::make_unique<pb::ReadRequest>();
    case MethodId::kWriteBlock:
      return std::make_unique<pb::WriteRequest>();
    case MethodId::kOpenLocalBlock:
      return std::make_unique<pb::OpenLocalBlockRequest>();
  }
  return nullptr;
}

std::optional<std::string> request_path(MethodId id, const std::string& bytes) {
  auto msg = new_request(id);
  // Empty bytes parse as an empty message, so they pass here and end at the HasField check below.
  if (!msg || !msg->ParsePartialFromString(bytes)) return std::nullopt;
  // Rename names its source in field 1 ("src"); the other requests "path".
  const auto* desc = msg->GetDescriptor();
  // Looking the field up by name keeps this independent of the message class; a request type
  // without such a field gives no path.
  const auto* field = desc->FindFieldByName(id == MethodId::kRename ? "src" : "path");
  // Reflection's GetString aborts on a field that is not a string, so the type is checked first.
  if (!field || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING)
    return std::nullopt;
  const auto* refl = msg->GetReflection();
  // An unset field is reported as no path instead of as its default text.
  if (!refl->HasField(*msg, field)) return std::nullopt;
  return refl->GetString(*msg, field);
}

bool is_question(MethodId id, const std::string& first_request) {
  switch (id) {
    case MethodId::kReadBlock: {
      pb::ReadRequest req;
      return req.ParsePartialFromString(first_request) && req.block_id() == kQuestionBlockId;
    }
    case MethodId::kWriteBlock: {
      pb::WriteRequest req;
      // An empty first message also counts as a question, because it parses and has no command.
      // Bytes that fail to parse do not.
      return req.ParsePartialFromString(first_request) && !req.has_command();
    }
    default:
      return false;
  }
}

std::string decode_request_json(const std::string& method, const std::string& bytes) {
  const MethodInfo* m = find_method(method);
  if (!m) return "null";
  // The id comes from the table, and each table id has a case in new_request, so msg is not null
  // here. request_path checks because it accepts an id from its caller.
  auto msg = new_request(m->id);
  if (!msg->ParsePartialFromString(bytes)) return "null";
  google::protobuf::util::JsonPrintOptions opts;
  // Without this the printer would turn block_id into blockId.
  opts.preserve_proto_field_names = true;
  std::string out;
  // A failed conversion gives the same text as an unknown method. That text is itself valid JSON,
  // so callers can embed the result in either case.
  if (!google::protobuf::util::MessageToJsonString(*msg, &out, opts).ok()) return "null";
  return out;
}

}  // namespace korvane::fake
