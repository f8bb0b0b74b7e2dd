#pragma once
// The method handlers of the fake servers. Each runs on its own thread with
// blocking reads and writes; returning without a status ends the call OK.
#include <grpcpp/support/status_code_enum.h>

#include <string>

#include "fake_cluster/call.h"
#include "fake_cluster/core.h"
#include "fake_cluster/methods.h"

namespace google::protobuf {
class Message;
}

namespace korvane::fake {

struct CallContext {
  ClusterCore& core;
  const ServerInfo& server;
  ServerCall& call;
  const Fault* fault;  // the fault script applied to this call, if any

  // The action of the applied fault, or kNone.
  Fault::Action fault_action() const { return fault ? fault->action : Fault::Action::kNone; }
};

// Reads and parses the next request; on a missing or malformed message it
// ends the call with INVALID_ARGUMENT and returns false.
bool read_request(ServerCall& call, google::protobuf::Message& msg);
void write_message(ServerCall& call, const google::protobuf::Message& msg);

void handle_authenticate(CallContext& ctx);
void handle_service_version(CallContext& ctx);
void handle_file_system(CallContext& ctx, MethodId id);
void handle_worker_info_list(CallContext& ctx);
void handle_metrics_heartbeat(CallContext& ctx);
void handle_read_block(CallContext& ctx);
void handle_write_block(CallContext& ctx);
void handle_open_local_block(CallContext& ctx);

}  // namespace korvane::fake
