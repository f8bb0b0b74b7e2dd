#pragma once
// The gRPC methods the fake servers answer, by full path.
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace google::protobuf {
class Message;
}

namespace korvane::fake {

enum class MethodId {
  kAuthenticate,
  kGetServiceVersion,
  kGetStatus,
  kListStatus,
  kCreateDirectory,
  kCreateFile,
  kCompleteFile,
  kRemove,
  kRemoveBlocks,
  kRename,
  kScheduleAsyncPersistence,
  kGetWorkerInfoList,
  kMetricsHeartbeat,
  kReadBlock,
  kWriteBlock,
  kOpenLocalBlock,
};

struct MethodInfo {
  MethodId id;
  const char* path;
  bool on_master;
  bool on_worker;
  bool needs_auth;    // refused without an authenticated channel when auth is required
  bool primary_only;  // a standby master answers UNAVAILABLE
};

const MethodInfo* find_method(const std::string& path);
// Every method, in MethodId order.
std::span<const MethodInfo> all_methods();

// A new, empty request message of the method.
std::unique_ptr<google::protobuf::Message> new_request(MethodId id);

// The path a file-system request names (Rename: its source), if any.
std::optional<std::string> request_path(MethodId id, const std::string& bytes);

// Whether a call whose first request is `first_request` is one of the
// questions a client asks a worker it remembers as silent, to learn whether
// it answers again: a ReadBlock of block -1, which no file has, or a
// WriteBlock whose first request carries no command (so names no block).
bool is_question(MethodId id, const std::string& first_request);

// The request decoded as JSON text (protobuf's JSON form with the .proto
// field names), or "null" when the method is unknown or the bytes do not parse.
std::string decode_request_json(const std::string& method, const std::string& bytes);

}  // namespace korvane::fake
