#pragma once

// The gRPC methods that the client calls, as constexpr descriptors. The table
// carries no message types on purpose: the call layer moves raw buffers, and
// typed stubs built on top of it pair each descriptor with its messages.

#include <array>
#include <string_view>

namespace korvane::rpc {

enum class CallKind {
  kUnary,            // one request message, one response message
  kServerStreaming,  // one request message, a stream of response messages
  kBidiStreaming,    // a stream of request messages, a stream of response messages
};

struct MethodDescriptor {
  // "/" + package + "." + service + "/" + method. Always a string literal, so
  // full_path.data() is NUL-terminated and lives for the whole program.
  std::string_view full_path;
  std::string_view service_name;  // package + "." + service
  std::string_view method_name;   // case kept exactly as the server names it
  CallKind kind;
};

namespace methods {

// The full path is assembled from the package, service and method texts so
// that the three descriptor fields can never disagree.
#define KORVANE_RPC_METHOD(ident, pkg, service, method, kind)               \
  inline constexpr MethodDescriptor ident {                                 \
    "/" pkg "." service "/" method, pkg "." service, method, CallKind::kind \
  }

#define KORVANE_FILE_PKG "com.drelna.vey.korvane.grpc.file"
#define KORVANE_BLOCK_PKG "com.drelna.vey.korvane.grpc.block"
#define KORVANE_SASL_PKG "com.drelna.vey.korvane.grpc.sasl"
#define KORVANE_METRIC_PKG "com.drelna.vey.korvane.grpc.metric"
#define KORVANE_VERSION_PKG "com.drelna.vey.korvane.grpc.version"

KORVANE_RPC_METHOD(kGetStatus, KORVANE_FILE_PKG, "FileSystemMasterClientService", "GetStatus",
                   kUnary);
KORVANE_RPC_METHOD(kListStatus, KORVANE_FILE_PKG, "FileSystemMasterClientService", "ListStatus",
                   kServerStreaming);
KORVANE_RPC_METHOD(kCreateDirectory, KORVANE_FILE_PKG, "FileSystemMasterClientService",
                   "CreateDirectory", kUnary);
KORVANE_RPC_METHOD(kCreateFile, KORVANE_FILE_PKG, "FileSystemMasterClientService", "CreateFile",
                   kUnary);
KORVANE_RPC_METHOD(kCompleteFile, KORVANE_FILE_PKG, "FileSystemMasterClientService", "CompleteFile",
                   kUnary);
KORVANE_RPC_METHOD(kRemove, KORVANE_FILE_PKG, "FileSystemMasterClientService", "Remove", kUnary);
KORVANE_RPC_METHOD(kRemoveBlocks, KORVANE_FILE_PKG, "FileSystemMasterClientService", "RemoveBlocks",
                   kUnary);
KORVANE_RPC_METHOD(kRename, KORVANE_FILE_PKG, "FileSystemMasterClientService", "Rename", kUnary);
KORVANE_RPC_METHOD(kScheduleAsyncPersistence, KORVANE_FILE_PKG, "FileSystemMasterClientService",
                   "ScheduleAsyncPersistence", kUnary);
KORVANE_RPC_METHOD(kGetWorkerInfoList, KORVANE_BLOCK_PKG, "WorkerManagerMasterClientService",
                   "GetWorkerInfoList", kUnary);
KORVANE_RPC_METHOD(kReadBlock, KORVANE_BLOCK_PKG, "BlockWorker", "ReadBlock", kBidiStreaming);
KORVANE_RPC_METHOD(kWriteBlock, KORVANE_BLOCK_PKG, "BlockWorker", "WriteBlock", kBidiStreaming);
KORVANE_RPC_METHOD(kOpenLocalBlock, KORVANE_BLOCK_PKG, "BlockWorker", "OpenLocalBlock",
                   kBidiStreaming);
KORVANE_RPC_METHOD(kAuthenticate, KORVANE_SASL_PKG, "SaslAuthenticationService", "authenticate",
                   kBidiStreaming);
KORVANE_RPC_METHOD(kMetricsHeartbeat, KORVANE_METRIC_PKG, "MetricsMasterClientService",
                   "MetricsHeartbeat", kUnary);
KORVANE_RPC_METHOD(kGetServiceVersion, KORVANE_VERSION_PKG, "ServiceVersionClientService",
                   "getServiceVersion", kUnary);

#undef KORVANE_RPC_METHOD
#undef KORVANE_FILE_PKG
#undef KORVANE_BLOCK_PKG
#undef KORVANE_SASL_PKG
#undef KORVANE_METRIC_PKG
#undef KORVANE_VERSION_PKG

// Every method above, in the order the service definitions list them.
inline constexpr std::array<const MethodDescriptor*, 16> kAll{
    &kGetStatus,         &kListStatus,   &kCreateDirectory,
    &kCreateFile,        &kCompleteFile, &kRemove,
    &kRemoveBlocks,      &kRename,       &kScheduleAsyncPersistence,
    &kGetWorkerInfoList, &kReadBlock,    &kWriteBlock,
    &kOpenLocalBlock,    &kAuthenticate, &kMetricsHeartbeat,
    &kGetServiceVersion};

}  // namespace methods
}  // namespace korvane::rpc
