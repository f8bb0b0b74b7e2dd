// The services of a master (and the SASL service that workers share).
#include <chrono>

#include "fake_cluster/handlers.h"

namespace korvane::fake {
namespace {

constexpr int32_t kSaslSuccess = 1;

// Uses the wall clock because the value goes out as a timestamp counted from the epoch; a steady
// clock has no such fixed origin.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Splits the PLAIN text "authzid NUL user NUL password".
void parse_plain(const std::string& plain, SessionInfo& s) {
  // For the text NUL "alice" NUL "pw", first is 0 and second is 6: the authorization id is empty,
  // the username is the 5 characters from index 1, and the password starts at index 7.
  auto first = plain.find('\0');
  // Text without any NUL is taken whole as the username, and the other two fields keep their
  // defaults.
  if (first == std::string::npos) {
    s.username = plain;
    return;
  }
  auto second = plain.find('\0', first + 1);
  s.authorization_id = plain.substr(0, first);
  // With a single NUL, what follows it is the username and the password is left unset.
  if (second == std::string::npos) {
    s.username = plain.substr(first + 1);
    return;
  }
  s.username = plain.substr(first + 1, second - first - 1);
  s.password = plain.substr(second + 1);
}

// Keeps the session table in step with the stream, whatever way it ends.
class SessionTracker {
 public:
  // Holds the table by reference, so the table must outlive the tracker. The session with this seq
  // should already be open, since both updates address it by that number.
  SessionTracker(SessionTable& table, uint64_t seq) : table_(table), seq_(seq) {}
  // Running in the destructor covers each return path of handle_authenticate, including a client
  // that leaves in the middle of the exchange, and stores the final message count.
  ~SessionTracker() { table_.update(seq_, SessionInfo::State::kClosed, messages); }
  void authenticated() { table_.update(seq_, SessionInfo::State::kAuthenticated, messages); }
  // Starts at 1 because the first message was read before the tracker existed. Increments reach
  // the table only with the next update, that is on authentication or on close.
  int64_t messages = 1;

 private:
  SessionTable& table_;
  uint64_t seq_;
};

// The owner is the username of the session behind the call's channel. A call without a channel id,
// a channel without a known session and an empty username all fall back to the fixed name.
std::string owner_of(const CallContext& ctx) {
  if (const auto& id = ctx.call.channel_id()) {
    if (auto user = ctx.core.sessions.username(ctx.server.name, *id); user && !user->empty())
      return *user;
  }
  return "korvane";
}

// True means the call has already been finished with the error, so the caller must return at once
// and write nothing more.
bool fail(ServerCall& call, const OpResult& r) {
  if (r.ok()) return false;
  call.finish(r.code, r.message);
  return true;
}

}  // namespace

void handle_authenticate(CallContext& ctx) {
  ServerCall& call = ctx.call;
  auto first = call.read();
  if (!first) return;  // closed without a message
  ps::SaslMessage hello;
  // The partial parse accepts a message that lacks required fields, so only bytes that are not
  // valid wire format are refused here.
  if (!hello.ParsePartialFromString(*first)) {
    call.finish(grpc::StatusCode::INVALID_ARGUMENT, "malformed SaslMessage");
    return;
  }
  SessionInfo s;
  s.call_seq = call.seq();
  s.server = ctx.server.name;
  s.client_id = hello.client_id();
  s.channel_ref = hello.channel_ref();
  if (hello.has_authentication_scheme()) s.scheme = hello.authentication_scheme();
  parse_plain(hello.message(), s);
  s.peer = call.peer();
  // The session is opened before the tracker is built, so its updates find an entry. The two early
  // returns above leave no session behind.
  ctx.core.sessions.open(s);
  SessionTracker tracker(ctx.core.sessions, call.seq());

  // The fault's fields are read only when the action is kSaslRounds. Otherwise rounds is 0 and the
  // loop, which also uses ctx.fault, does not run.
  int64_t rounds = ctx.fault_action() == Fault::Action::kSaslRounds ? ctx.fault->rounds : 0;
  for (int64_t i = 0; i < rounds; ++i) {
    ps::SaslMessage challenge;
    // A negative round_type sends the challenge with no message type set at all, which differs
    // from sending type 0.
    if (ctx.fault->round_type >= 0)
      challenge.set_message_type(static_cast<int32_t>(ctx.fault->round_type));
    write_message(call, challenge);
    // Each challenge needs one reply. With rounds = 2 and both answered, the count is 3 at
    // authentication; if the client stops earlier, the session goes to closed without ever being
    // authenticated.
    if (!call.read()) return;
    ++tracker.messages;
  }
  // Authenticated from the moment the server decides, so that the channel's
  // next call never finds the session still exchanging.
  tracker.authenticated();
  ps::SaslMessage success;
  success.set_message_type(kSaslSuccess);
  write_message(call, success);
  // The stream stays open as the session until the client lets it go.
  while (call.read()) ++tracker.messages;
}

void handle_service_version(CallContext& ctx) {
  pv::GetServiceVersionPRequest req;
  if (!read_request(ctx.call, req)) return;
  // The role is checked here because this method's table entry has primary_only false: a standby
  // has to answer this call itself, with NOT_FOUND.
  if (ctx.core.primary.load() != ctx.server.index) {
    ctx.call.finish(grpc::StatusCode::NOT_FOUND, ctx.server.name + " is a standby master");
    return;
  }
  pv::GetServiceVersionPResponse resp;
  resp.set_version(1);
  write_message(ctx.call, resp);
}

void handle_worker_info_list(CallContext& ctx) {
  pb::GetWorkerInfoListPRequest req;
  if (!read_request(ctx.call, req)) return;
  pb::GetWorkerInfoListPResponse resp;
  auto scripted = ctx.core.worker_list_override();
  // A scripted list replaces the real workers entirely and is not merged with them. The choice
  // depends on whether a script is set, not on how many workers it holds.
  for (auto& w : scripted ? *scripted : ctx.core.state.workers()) *resp.add_worker_infos() = w;
  resp.set_last_updated_timestamp(now_ms());
  write_message(ctx.call, resp);
}

void handle_metrics_heartbeat(CallContext& ctx) {
  pm::MetricsHeartbeatPRequest req;
  // The request must be readable, but its contents are dropped and the reply is empty.
  if (!read_request(ctx.call, req)) return;
  write_message(ctx.call, pm::MetricsHeartbeatPResponse());
}

namespace {

void list_status(CallContext& ctx) {
  pf::ListStatusPRequest req;
  if (!read_request(ctx.call, req)) return;
  std::vector<pf::FileInfo> infos;
  // The whole listing is collected before anything is written, so an error ends the call before
  // the client has seen a partial result.
  if (fail(ctx.call, ctx.core.state.list_status(req.path(), req.options().recursive(), &infos)))
    return;
  ListingConfig cfg = ctx.core.listing();
  // A batch size of 0 means everything in one message. For 5 entries and a batch of 2, the
  // messages carry 2, 2 and 1 entries; with empty_messages on, three empty ones precede them and
  // one follows, 7 in total. An empty listing skips the loop and sends at most that last empty
  // message.
  size_t batch = cfg.batch_size == 0 ? std::max<size_t>(infos.size(), 1) : cfg.batch_size;
  for (size_t i = 0; i < infos.size(); i += batch) {
    if (cfg.empty_messages) write_message(ctx.call, pf::ListStatusPResponse());
    pf::ListStatusPResponse resp;
    for (size_t k = i; k < std::min(infos.size(), i + batch); ++k)
      *resp.add_file_infos() = std::move(infos[k]);
    write_message(ctx.call, resp);
  }
  if (cfg.empty_messages) write_message(ctx.call, pf::ListStatusPResponse());
}

}  // namespace

// Apart from the listing, which streams several messages, the cases share one shape: read the
// request, apply it to the shared state, then either finish with the state's error or write a
// single response.
void handle_file_system(CallContext& ctx, MethodId id) {
  ServerCall& call = ctx.call;
  ClusterState& state = ctx.core.state;
  switch (id) {
    case MethodId::kGetStatus: {
      pf::GetStatusPRequest req;
      if (!read_request(call, req)) return;
      pf::GetStatusPResponse resp;
      if (fail(call, state.get_status(req.path(), resp.mutable_file_info()))) return;
      return write_message(call, resp);
    }
    case MethodId::kListStatus:
      return list_status(ctx);
    case MethodId::kCreateDirectory: {
      pf::CreateDirectoryPRequest req;
      if (!read_request(call, req)) return;
      const auto& o = req.options();
      // A null mode tells the state that the client sent none. The pointer refers into req, which
      // stays alive for the whole call.
      if (fail(call, state.create_directory(req.path(), o.recursive(), o.allow_exists(),
                                            o.has_mode() ? &o.mode() : nullptr, owner_of(ctx)))) {
        return;
      }
      return write_message(call, pf::CreateDirectoryPResponse());
    }
    case MethodId::kCreateFile: {
      pf::CreateFilePRequest req;
      if (!read_request(call, req)) return;
      pf::CreateFilePResponse resp;
      if (fail(call, state.create_file(req.path(), req.options(), owner_of(ctx),
                                       resp.mutable_file_info())))
        return;
      return write_message(call, resp);
    }
    case MethodId::kCompleteFile: {
      pf::CompleteFilePRequest req;
      if (!read_request(call, req)) return;
      // Kept optional so that a length the client left out stays distinct from an explicit length
      // of 0.
      std::optional<int64_t> ufs_length;
      if (req.options().has_ufs_length()) ufs_length = req.options().ufs_length();
      if (fail(call, state.complete_file(req.path(), ufs_length))) return;
      return write_message(call, pf::CompleteFilePResponse());
    }
    case MethodId::kRemove: {
      pf::RemovePRequest req;
      if (!read_request(call, req)) return;
      if (fail(call,
               state.remove(req.path(), req.options().recursive(), req.options().korvane_only())))
        return;
      return write_message(call, pf::RemovePResponse());
    }
    case MethodId::kRemoveBlocks: {
      pf::RemoveBlocksPRequest req;
      if (!read_request(call, req)) return;
      // No result is checked, so the client gets a success reply whichever block ids it names.
      state.remove_blocks({req.block_ids().begin(), req.block_ids().end()});
      return write_message(call, pf::RemoveBlocksPResponse());
    }
    case MethodId::kRename: {
      pf::RenamePRequest req;
      if (!read_request(call, req)) return;
      if (fail(call, state.rename(req.src(), req.dst()))) return;
      return write_message(call, pf::RenamePResponse());
    }
    case MethodId::kScheduleAsyncPersistence: {
      pf::ScheduleAsyncPersistencePRequest req;
      if (!read_request(call, req)) return;
      if (fail(call, state.schedule_async_persistence(req.path()))) return;
      return write_message(call, pf::ScheduleAsyncPersistencePResponse());
    }
    // Reached for ids that belong to other services, such as kReadBlock.
    default:
      call.finish(grpc::StatusCode::UNIMPLEMENTED, "Method not found: " + call.method());
  }
}

}  // namespace korvane::fake
