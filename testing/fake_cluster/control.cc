#include "fake_cluster/control.h"

#include <google/protobuf/util/json_util.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "fake_cluster/fake_cluster.h"
#include "fake_cluster/methods.h"

namespace korvane::fake {
namespace {

Json message_json(const google::protobuf::Message& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(msg, &out, opts).ok()) return Json();
  return Json::raw(out);
}

void check_keys(const Json& cmd, std::initializer_list<const char*> allowed) {
  std::set<std::string> ok(allowed.begin(), allowed.end());
  ok.insert("cmd");
  for (auto& [key, value] : cmd.as_object()) {
    if (!ok.count(key)) throw JsonError("unknown field '" + key + "'");
  }
}

std::string required_string(const Json& cmd, const char* key) {
  std::string v = cmd.get_string(key);
  if (v.empty()) throw JsonError(std::string("field '") + key + "' is required");
  return v;
}

Fault parse_fault(const Json& cmd) {
  check_keys(cmd, {"method", "server", "path", "skip", "count", "delay_ms", "action", "code",
                   "message", "head", "after_messages", "after_requests", "bytes", "raw_hex",
                   "rounds", "round_type", "restart_delay_ms"});
  Fault f;
  f.method = cmd.get_string("method");
  f.server = cmd.get_string("server");
  f.path = cmd.get_string("path");
  f.skip = cmd.get_int("skip", 0);
  f.count = cmd.get_int("count", 1);
  f.delay_ms = cmd.get_int("delay_ms", 0);
  std::string action = cmd.get_string("action", cmd.find("code") ? "status" : "none");
  auto parsed = parse_fault_action(action);
  if (!parsed) throw JsonError("unknown fault action '" + action + "'");
  f.action = *parsed;
  f.code = static_cast<int>(cmd.get_int("code", f.code));
  f.message = cmd.get_string("message", f.message);
  f.head = cmd.get_bool("head", false);
  f.after_messages = cmd.get_int("after_messages", 0);
  f.after_requests = cmd.get_int("after_requests", 0);
  f.bytes = cmd.get_int("bytes", 0);
  f.raw = from_hex(cmd.get_string("raw_hex"));
  f.rounds = cmd.get_int("rounds", 1);
  f.round_type = cmd.get_int("round_type", 0);
  f.restart_delay_ms = cmd.get_int("restart_delay_ms", 0);
  return f;
}

Json fault_json(const Fault& f) {
  Json j = Json::object();
  j["method"] = f.method;
  j["server"] = f.server;
  j["path"] = f.path;
  j["action"] = fault_action_name(f.action);
  j["skip"] = f.skip;
  j["count"] = f.count;
  j["delay_ms"] = f.delay_ms;
  j["code"] = f.code;
  j["message"] = f.message;
  return j;
}

RecordFilter parse_filter(const Json& cmd) {
  return RecordFilter{cmd.get_string("method"), cmd.get_string("server"),
                      static_cast<uint64_t>(cmd.get_int("since", 0))};
}

Json record_json(const CallRecord& r, bool raw, bool decode) {
  Json j = Json::object();
  j["seq"] = r.seq;
  j["server"] = r.server;
  j["method"] = r.method;
  j["name"] = r.method_name();
  j["channel_id"] = r.channel_id ? Json(*r.channel_id) : Json();
  j["peer"] = r.peer;
  j["request_count"] = static_cast<int64_t>(r.requests.size());
  if (raw) {
    Json reqs = Json::array();
    for (auto& b : r.requests) reqs.push_back(to_hex(b));
    j["requests"] = std::move(reqs);
  }
  if (decode) {
    Json dec = Json::array();
    for (auto& b : r.requests) dec.push_back(Json::raw(decode_request_json(r.method, b)));
    j["decoded"] = std::move(dec);
  }
  j["responses"] = r.responses;
  j["finished"] = r.finished;
  j["code"] = r.status_code;
  j["message"] = r.status_message;
  j["done"] = r.done;
  j["cancelled"] = r.cancelled;
  return j;
}

Json session_json(const SessionInfo& s) {
  Json j = Json::object();
  j["server"] = s.server;
  j["client_id"] = s.client_id;
  j["channel_ref"] = s.channel_ref;
  j["scheme"] = s.scheme ? Json(*s.scheme) : Json();
  j["authorization_id"] = s.authorization_id;
  j["username"] = s.username;
  j["password"] = s.password;
  j["peer"] = s.peer;
  j["messages"] = s.messages;
  j["state"] = session_state_name(s.state);
  j["expired"] = s.expired;
  j["call_seq"] = s.call_seq;
  return j;
}

FakeCluster::WorkerInfo parse_worker(const Json& j) {
  FakeCluster::WorkerInfo w;
  auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &w);
  if (!st.ok()) throw JsonError("invalid worker record: " + std::string(st.message()));
  return w;
}

Json optional_bytes(const std::optional<std::string>& data) {
  return data ? Json(to_hex(*data)) : Json();
}

using Command = std::function<Json(FakeCluster&, const Json&)>;

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"ping", [](FakeCluster&, const Json&) { return Json("pong"); }},
      {"info", [](FakeCluster& c, const Json&) { return cluster_info(c); }},
      {"fault",
       [](FakeCluster& c, const Json& cmd) {
         c.add_fault(parse_fault(cmd));
         return Json();
       }},
      {"clear_faults",
       [](FakeCluster& c, const Json&) {
         c.clear_faults();
         return Json();
       }},
      {"faults",
       [](FakeCluster& c, const Json&) {
         Json out = Json::array();
         for (auto& f : c.faults()) out.push_back(fault_json(f));
         return out;
       }},
      {"set_primary",
       [](FakeCluster& c, const Json& cmd) {
         c.set_primary(static_cast<int>(cmd.get_int("index", 0)));
         return Json();
       }},
      {"stop",
       [](FakeCluster& c, const Json& cmd) {
         c.stop(required_string(cmd, "server"));
         return Json();
       }},
      {"start",
       [](FakeCluster& c, const Json& cmd) {
         c.start(required_string(cmd, "server"));
         return Json();
       }},
      {"restart",
       [](FakeCluster& c, const Json& cmd) {
         c.restart(required_string(cmd, "server"));
         return Json();
       }},
      {"records",
       [](FakeCluster& c, const Json& cmd) {
         bool raw = cmd.get_bool("raw", false), decode = cmd.get_bool("decode", true);
         Json out = Json::array();
         for (auto& r : c.records(parse_filter(cmd))) out.push_back(record_json(r, raw, decode));
         return out;
       }},
      {"clear_records",
       [](FakeCluster& c, const Json&) {
         c.clear_records();
         return Json();
       }},
      {"counters",
       [](FakeCluster& c, const Json& cmd) {
         MethodCounters m = c.counters(cmd.get_string("method"), cmd.get_string("server"));
         Json j = Json::object();
         j["calls"] = m.calls;
         j["in_flight"] = m.in_flight;
         j["max_in_flight"] = m.max_in_flight;
         return j;
       }},
      {"connections",
       [](FakeCluster& c, const Json& cmd) {
         return Json(static_cast<int64_t>(c.connections(cmd.get_string("server"))));
       }},
      {"wait_idle",
       [](FakeCluster& c, const Json& cmd) {
         return Json(c.wait_idle(std::chrono::milliseconds(cmd.get_int("timeout_ms", 10000))));
       }},
      {"wait_done",
       [](FakeCluster& c, const Json& cmd) {
         return Json(c.wait_done(parse_filter(cmd), static_cast<size_t>(cmd.get_int("count", 1)),
                                 std::chrono::milliseconds(cmd.get_int("timeout_ms", 10000))));
       }},
      {"keep_request_bytes",
       [](FakeCluster& c, const Json& cmd) {
         c.keep_request_bytes(cmd.get_bool("enabled", true));
         return Json();
       }},
      {"sessions",
       [](FakeCluster& c, const Json&) {
         Json out = Json::array();
         for (auto& s : c.sessions()) out.push_back(session_json(s));
         return out;
       }},
      {"expire_sessions",
       [](FakeCluster& c, const Json& cmd) {
         return Json(static_cast<int64_t>(c.expire_sessions(cmd.get_string("server"))));
       }},
      {"require_auth",
       [](FakeCluster& c, const Json& cmd) {
         c.set_require_auth(cmd.get_bool("enabled", true));
         return Json();
       }},
      {"registered_workers",
       [](FakeCluster& c, const Json&) {
         Json out = Json::array();
         for (auto& w : c.registered_workers()) out.push_back(message_json(w));
         return out;
       }},
      {"set_worker_list",
       [](FakeCluster& c, const Json& cmd) {
         std::vector<FakeCluster::WorkerInfo> list;
         if (const Json* ws = cmd.find("workers")) {
           for (auto& w : ws->as_array()) list.push_back(parse_worker(w));
         }
         c.set_worker_list(std::move(list));
         return Json();
       }},
      {"clear_worker_list",
       [](FakeCluster& c, const Json&) {
         c.clear_worker_list();
         return Json();
       }},
      {"list_batching",
       [](FakeCluster& c, const Json& cmd) {
         c.set_list_batching(static_cast<size_t>(cmd.get_int("size", 100)),
                             cmd.get_bool("empty_messages", false));
         return Json();
       }},
      {"put_file",
       [](FakeCluster& c, const Json& cmd) {
         return message_json(c.put_file(
             required_string(cmd, "path"), from_hex(cmd.get_string("data_hex")),
             cmd.get_int("block_size", 64 << 20), static_cast<int>(cmd.get_int("worker", 0))));
       }},
      {"mkdir",
       [](FakeCluster& c, const Json& cmd) {
         c.mkdir(required_string(cmd, "path"));
         return Json();
       }},
      {"status",
       [](FakeCluster& c, const Json& cmd) {
         auto info = c.status(required_string(cmd, "path"));
         return info ? message_json(*info) : Json();
       }},
      {"list",
       [](FakeCluster& c, const Json& cmd) {
         Json out = Json::array();
         for (auto& f : c.list(required_string(cmd, "path"), cmd.get_bool("recursive", false))) {
           out.push_back(message_json(f));
         }
         return out;
       }},
      {"read_file",
       [](FakeCluster& c, const Json& cmd) {
         return optional_bytes(c.read_file(required_string(cmd, "path")));
       }},
      {"block", [](FakeCluster& c,
                   const Json& cmd) { return optional_bytes(c.block(cmd.get_int("id", 0))); }},
      {"blocks",
       [](FakeCluster& c, const Json&) {
         Json out = Json::array();
         for (auto& b : c.blocks()) {
           Json j = Json::object();
           j["id"] = b.id;
           j["size"] = b.size;
           j["worker"] = b.worker;
           out.push_back(std::move(j));
         }
         return out;
       }},
      {"ufs_file",
       [](FakeCluster& c, const Json& cmd) {
         return optional_bytes(c.ufs_file(required_string(cmd, "path")));
       }},
      {"locked_blocks",
       [](FakeCluster& c, const Json&) {
         Json out = Json::object();
         for (auto& [id, n] : c.locked_blocks()) out[std::to_string(id)] = n;
         return out;
       }},
  };
  return table;
}

}  // namespace

Json cluster_info(const FakeCluster& cluster) {
  Json j = Json::object();
  Json masters = Json::array(), workers = Json::array(), ids = Json::array();
  for (auto& a : cluster.master_addresses()) masters.push_back(a);
  for (int i = 0; i < cluster.worker_count(); ++i) {
    workers.push_back(cluster.worker_address(i));
    ids.push_back(cluster.worker_id(i));
  }
  j["masters"] = std::move(masters);
  j["workers"] = std::move(workers);
  j["worker_ids"] = std::move(ids);
  j["primary"] = cluster.primary();
  j["data_dir"] = cluster.data_dir().string();
  Json running = Json::object();
  for (auto& name : cluster.server_names()) running[name] = cluster.running(name);
  j["running"] = std::move(running);
  return j;
}

Json handle_control(FakeCluster& cluster, const Json& command) {
  Json reply = Json::object();
  try {
    if (!command.is_object()) throw JsonError("a command must be a JSON object");
    std::string name = command.get_string("cmd");
    auto it = commands().find(name);
    if (it == commands().end()) throw JsonError("unknown command '" + name + "'");
    Json result = it->second(cluster, command);
    reply["ok"] = true;
    reply["result"] = std::move(result);
  } catch (const std::exception& e) {
    reply["ok"] = false;
    reply["error"] = e.what();
  }
  return reply;
}

std::string handle_control_line(FakeCluster& cluster, const std::string& line) {
  Json command;
  try {
    command = Json::parse(line);
  } catch (const JsonError& e) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = e.what();
    return reply.dump();
  }
  return handle_control(cluster, command).dump();
}

}  // namespace korvane::fake
