// Entry of every call: fault scripts first, then authentication and the
// standby check, then the method's handler.
#include <google/protobuf/message.h>

#include "fake_cluster/handlers.h"

namespace korvane::fake {

bool read_request(ServerCall& call, google::protobuf::Message& msg) {
  auto bytes = call.read();
  const std::string& type = msg.GetDescriptor()->name();
  if (!bytes) {
    call.finish(grpc::StatusCode::INVALID_ARGUMENT, "missing " + type);
    return false;
  }
  if (!msg.ParsePartialFromString(*bytes)) {
    call.finish(grpc::StatusCode::INVALID_ARGUMENT, "malformed " + type);
    return false;
  }
  return true;
}

void write_message(ServerCall& call, const google::protobuf::Message& msg) {
  call.write(msg.SerializePartialAsString());
}

namespace {

// Reads the first request once, so that an early status still has the
// request recorded; a call whose first request was read keeps it for the
// handler.
class FirstRequest {
 public:
  explicit FirstRequest(ServerCall& call) : call_(call) {}
  const std::optional<std::string>& get() {
    if (!read_) {
      value_ = call_.read();
      read_ = true;
    }
    return value_;
  }
  void give_back() {
    if (read_ && value_) call_.unread(*value_);
  }

 private:
  ServerCall& call_;
  bool read_ = false;
  std::optional<std::string> value_;
};

// The freeze of a kFreeze fault. A server without a relay cannot freeze: the
// call ends with FAILED_PRECONDITION, so that the script's mistake shows.
void freeze_receiver(ClusterCore& core, const ServerInfo& server, ServerCall& call) {
  if (core.freeze_server && core.freeze_server(server.name)) return;
  call.finish(grpc::StatusCode::FAILED_PRECONDITION,
              "injected freeze: " + server.name +
                  " has no relay (only the workers of a cluster with freezable workers do)");
  throw CallEnded();
}

// Applies the parts of a fault that end the call before its handler runs.
// Returns true when the handler should still run.
bool apply_fault(ClusterCore& core, const ServerInfo& server, ServerCall& call, const Fault& f,
                 FirstRequest& first) {
  if (f.delay_ms > 0 && f.action != Fault::Action::kSlowAck) {
    call.sleep_for(std::chrono::milliseconds(f.delay_ms));
  }
  switch (f.action) {
    case Fault::Action::kStatus:
      if (f.applied) {
        call.limit_responses(0, f.code, f.message);
        return true;
      }
      if (f.after_messages > 0) {
        call.limit_responses(f.after_messages, f.code, f.message);
        return true;
      }
      if (f.after_requests > 0) {
        call.limit_requests(f.after_requests, f.code, f.message);
        return true;
      }
      first.get();
      if (f.head) call.send_head();
      call.finish(f.code, f.message);
      return false;
    case Fault::Action::kOkNoMessage:
      first.get();
      call.finish(grpc::StatusCode::OK);
      return false;
    case Fault::Action::kRawResponse:
      first.get();
      call.write(f.raw);
      call.finish(grpc::StatusCode::OK);
      return false;
    case Fault::Action::kEndAfterMessages:
      call.limit_responses(f.after_messages, grpc::StatusCode::OK, {});
      return true;
    case Fault::Action::kHang:
      if (f.applied) {
        call.hang_after_responses(0);
        return true;
      }
      if (f.after_messages > 0) {
        call.hang_after_responses(f.after_messages);
        return true;
      }
      first.get();
      call.send_head();
      call.wait_cancelled();
      return false;
    case Fault::Action::kNoHead:
      first.get();
      call.wait_cancelled();
      return false;
    case Fault::Action::kFreeze:
      if (f.after_messages > 0) {
        call.hang_after_responses(f.after_messages,
                                  [&core, &server, &call] { freeze_receiver(core, server, call); });
        return true;
      }
      first.get();
      freeze_receiver(core, server, call);
      call.wait_cancelled();
      return false;
    case Fault::Action::kStallReads:
      first.get();
      call.pause_reads();
      call.send_head();
      call.wait_cancelled();
      return false;
    case Fault::Action::kStopServer:
    case Fault::Action::kRestartServer:
      first.get();
      if (core.control_server) {
        std::string name = server.name;
        bool restart = f.action == Fault::Action::kRestartServer;
        int64_t delay = f.restart_delay_ms;
        core.pool.submit(
            [&core, name, restart, delay] { core.control_server(name, restart, delay); });
      }
      call.wait_cancelled();
      return false;
    case Fault::Action::kHold: {
      // Released by the test, or ended by the client meanwhile (checked
      // between waits: the release and the call's end have separate signals).
      while (!core.faults.released(f, std::chrono::milliseconds(20))) {
        call.sleep_for(std::chrono::milliseconds(0));
      }
      return true;
    }
    case Fault::Action::kNone:
    case Fault::Action::kEndAfterBytes:
    case Fault::Action::kEmptyFrames:
    case Fault::Action::kExtraBytes:
    case Fault::Action::kShortAck:
    case Fault::Action::kSlowAck:
    case Fault::Action::kSaslRounds:
      return true;  // the handler applies these itself
  }
  return true;
}

void dispatch(CallContext& ctx, MethodId id) {
  switch (id) {
    case MethodId::kAuthenticate:
      return handle_authenticate(ctx);
    case MethodId::kGetServiceVersion:
      return handle_service_version(ctx);
    case MethodId::kGetWorkerInfoList:
      return handle_worker_info_list(ctx);
    case MethodId::kMetricsHeartbeat:
      return handle_metrics_heartbeat(ctx);
    case MethodId::kReadBlock:
      return handle_read_block(ctx);
    case MethodId::kWriteBlock:
      return handle_write_block(ctx);
    case MethodId::kOpenLocalBlock:
      return handle_open_local_block(ctx);
    default:
      return handle_file_system(ctx, id);
  }
}

}  // namespace

bool runs_inline(const ClusterCore& core, const ServerInfo& server, const std::string& method) {
  const MethodInfo* m = find_method(method);
  // An unknown method is refused as soon as it arrives, before any message.
  if (!m) return false;
  switch (m->id) {
    case MethodId::kAuthenticate:  // the session stream stays open
    case MethodId::kListStatus:    // several responses
    case MethodId::kReadBlock:
    case MethodId::kWriteBlock:
    case MethodId::kOpenLocalBlock:
      return false;
    default:
      return !core.faults.any_for(method, server.name);
  }
}

void run_call(ClusterCore& core, const ServerInfo& server, ServerCall& call) {
  const MethodInfo* m = find_method(call.method());
  if (!m || !(server.master ? m->on_master : m->on_worker)) {
    call.finish(grpc::StatusCode::UNIMPLEMENTED, "Method not found: " + call.method());
    return;
  }
  FirstRequest first(call);
  std::optional<Fault> fault;
  if (core.faults.any_for(call.method(), server.name)) {
    std::optional<std::string> path;
    bool question = false;
    if (const auto& request = first.get()) {
      path = request_path(m->id, *request);
      question = is_question(m->id, *request);
    }
    fault = core.faults.take(call.method(), server.name, path, question);
  }
  if (fault && !apply_fault(core, server, call, *fault, first)) return;
  first.give_back();

  if (m->needs_auth && core.require_auth) {
    const auto& id = call.channel_id();
    if (!id || !core.sessions.authenticated(server.name, *id)) {
      call.finish(grpc::StatusCode::UNAUTHENTICATED, id ? "Channel " + *id + " is not authenticated"
                                                        : "Request carries no channel-id");
      return;
    }
  }
  if (server.master && m->primary_only && core.primary.load() != server.index) {
    call.finish(grpc::StatusCode::UNAVAILABLE, server.name + " is a standby master");
    return;
  }
  CallContext ctx{core, server, call, fault ? &*fault : nullptr};
  dispatch(ctx, m->id);
}

}  // namespace korvane::fake
