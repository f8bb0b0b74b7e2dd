/*
 * Turns one line of JSON into a call on a FakeCluster and the outcome into one JSON reply. A line
 * is parsed twice: leniently to learn the command's name, then strictly into the message type that
 * the command table pairs with that name. The table's function calls the cluster and returns its
 * result already printed, and that text is spliced into the reply. Exceptions derived from
 * std::exception that are thrown on this road become error replies, so a bad command does not end
 * the caller. The message descriptors also yield the names of the 64-bit fields, which a client
 * needs because protobuf prints such integers as JSON strings.
 */
#include "fake_cluster/control.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "fake_cluster/control.pb.h"
#include "fake_cluster/fake_cluster.h"
#include "fake_cluster/methods.h"

namespace korvane::fake {
namespace {

namespace pbuf = google::protobuf;
namespace ctl = korvane::fake::control;
using pbuf::Message;
using pbuf::Value;

// Thrown for a command that cannot be understood or a message that cannot be printed.
// handle_control_line catches the wider std::exception, but error_reply and is_shutdown_command
// catch only this type, so the JSON helpers must throw it and nothing broader.
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- JSON through protobuf ---------------------------------------------------

std::string to_json(const Message& msg) {
  pbuf::util::JsonPrintOptions opts;
  // Without this protobuf prints lowerCamelCase keys, channelId for channel_id, and the keys would
  // no longer match the names that int64_field_names reports.
  opts.preserve_proto_field_names = true;
  std::string out;
  auto st = pbuf::util::MessageToJsonString(msg, &out, opts);
  if (!st.ok()) throw ControlError("cannot print a reply: " + std::string(st.message()));
  return out;
}

// Parses a whole command line into `msg`; unless `lenient`, a field the
// message does not define is an error.
void parse_command(const std::string& line, Message* msg, bool lenient = false) {
  pbuf::util::JsonParseOptions opts;
  // Strict parsing turns a misspelt argument into an error instead of letting the command run with
  // a default. Only command_name parses leniently, since it reads a single field out of a line
  // that carries others.
  opts.ignore_unknown_fields = lenient;
  auto st = pbuf::util::JsonStringToMessage(line, msg, opts);
  if (!st.ok()) throw ControlError("invalid command: " + std::string(st.message()));
}

// Values for the fields that may be null (a record's channel id, a session's
// scheme) and for the counts of the locked-blocks map.
Value null_value() {
  // Null is a kind that must be set: a Value left untouched holds no kind at all, which is not the
  // same as null.
  Value v;
  v.set_null_value(pbuf::NULL_VALUE);
  return v;
}

Value string_value(std::string s) {
  Value v;
  v.set_string_value(std::move(s));
  return v;
}

// For counts, which are far below 2^53 and so exact as a JSON number.
Value count_value(int64_t n) {
  Value v;
  v.set_number_value(static_cast<double>(n));
  return v;
}

// A result as JSON text, printed by protobuf: messages keep their field
// order, strings their escaping, 64-bit integers their every digit.
struct JsonText {
  // A type of its own keeps printed JSON apart from plain strings: a std::string does not convert
  // to it silently, so raw text cannot slip into a reply without quotes and escapes.
  std::string text;
};

JsonText json_null() { return {"null"}; }
JsonText json_bool(bool b) { return {b ? "true" : "false"}; }
// Printed as bare digits, so a count such as 3 arrives as a number, whereas a 64-bit field inside
// a message arrives as a string.
JsonText json_count(int64_t n) { return {std::to_string(n)}; }
// Going through a Value lets protobuf do the quoting and escaping: pong comes out with its
// quotation marks.
JsonText json_string(std::string s) { return {to_json(string_value(std::move(s)))}; }
JsonText json_message(const Message& msg) { return {to_json(msg)}; }

// Joins the converted items into a JSON array. The callable may capture, unlike the functions
// given to command().
template <class Range, class Convert>
JsonText json_list(const Range& items, Convert convert) {
  std::string out = "[";
  for (const auto& item : items) {
    // The text starts as a single bracket, so a length above 1 means an item is already in. Items
    // printing as 1 and 2 give [1,2], and an empty range gives [].
    if (out.size() > 1) out += ',';
    out += convert(item).text;
  }
  return {out + "]"};
}

JsonText json_messages(const auto& messages) {
  return json_list(messages, [](const Message& m) { return json_message(m); });
}

// --- hexadecimal text of bytes -------------------------------------------------

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative and
  // c >> 4 would index before the table. Byte 0xAF gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The inverse of to_hex, which also accepts capitals. Empty text gives empty bytes; anything
// malformed throws, so no partly decoded result gets out.
std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Must come before the loop, which reads two digits a step and relies on hex[i + 1] being there.
  if (hex.size() % 2) throw ControlError("hex text has an odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) throw ControlError("invalid hex digit");
    // The shift binds tighter than the or: "4a" gives 4 and 10, so 4 << 4 | 10 is 0x4A.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Keeps absent data apart from empty data: no value becomes null, while zero bytes become an empty
// string.
JsonText optional_bytes(const std::optional<std::string>& data) {
  return data ? json_string(to_hex(*data)) : json_null();
}

// --- commands and results ------------------------------------------------------

const std::string& required(const std::string& value, const char* field) {
  // An omitted string field reads as empty, so this test catches both an absent argument and an
  // explicit empty one. The reference returned is the one passed in and lives only as long as the
  // argument message.
  if (value.empty()) throw ControlError(std::string("field '") + field + "' is required");
  return value;
}

Fault parse_fault(const ctl::FaultSpec& a) {
  // An absent field keeps Fault's default.
  Fault f;
  // These three are copied without a presence check, so leaving them out yields whatever the
  // message holds for an absent field, normally an empty string.
  f.method = a.method();
  f.server = a.server();
  f.path = a.path();
  if (a.has_question()) f.question = a.question();
  if (a.has_skip()) f.skip = a.skip();
  if (a.has_count()) f.count = a.count();
  if (a.has_delay_ms()) f.delay_ms = a.delay_ms();
  // An explicit action wins. Failing that, a code alone implies "status", and with neither the
  // action is "none": a command giving only code 14 becomes a status fault with code 14.
  const std::string action = a.has_action() ? a.action() : a.has_code() ? "status" : "none";
  auto parsed = parse_fault_action(action);
  if (!parsed) throw ControlError("unknown fault action '" + action + "'");
  f.action = *parsed;
  if (a.has_code()) f.code = a.code();
  if (a.has_message()) f.message = a.message();
  if (a.has_head()) f.head = a.head();
  if (a.has_applied()) f.applied = a.applied();
  if (a.has_after_messages()) f.after_messages = a.after_messages();
  if (a.has_after_requests()) f.after_requests = a.after_requests();
  if (a.has_bytes()) f.bytes = a.bytes();
  if (a.has_raw_hex()) f.raw = from_hex(a.raw_hex());
  if (a.has_rounds()) f.rounds = a.rounds();
  if (a.has_round_type()) f.round_type = a.round_type();
  if (a.has_restart_delay_ms()) f.restart_delay_ms = a.restart_delay_ms();
  return f;
}

// Used to list faults. It reports what the fault matches, its counts, delay, action and status,
// but not the action's other settings such as head, raw or rounds, so a listing is not a full copy
// of the command that made the fault. Numbers are set unconditionally, so a skip of 0 still counts
// as present.
ctl::FaultSpec fault_spec(const Fault& f) {
  ctl::FaultSpec s;
  s.set_method(f.method);
  s.set_server(f.server);
  s.set_path(f.path);
  s.set_action(fault_action_name(f.action));
  s.set_skip(f.skip);
  s.set_count(f.count);
  s.set_delay_ms(f.delay_ms);
  s.set_code(f.code);
  s.set_message(f.message);
  s.set_question(f.question);
  return s;
}

// The request decoded as a JSON value, or null.
Value decoded_value(const std::string& method, const std::string& bytes) {
  // A Value accepts JSON of any shape, so one parse serves requests of different types. On failure
  // a fresh null is returned, since v may have been partly filled.
  Value v;
  if (!pbuf::util::JsonStringToMessage(decode_request_json(method, bytes), &v).ok()) {
    return null_value();
  }
  return v;
}

// The two flags are independent and choose how request bodies appear, while request_count is
// filled in either way. A call without a channel id gets an explicit null, which differs from an
// empty id.
ctl::Record record_message(const CallRecord& r, bool raw, bool decode) {
  ctl::Record m;
  m.set_seq(r.seq);
  m.set_server(r.server);
  m.set_method(r.method);
  m.set_name(r.method_name());
  *m.mutable_channel_id() = r.channel_id ? string_value(*r.channel_id) : null_value();
  m.set_peer(r.peer);
  m.set_request_count(static_cast<int64_t>(r.requests.size()));
  for (auto& b : r.requests) {
    if (raw) m.add_requests(to_hex(b));
    // An undecodable request adds a null instead of being skipped, so with both flags set
    // decoded[i] and requests[i] describe the same message.
    if (decode) *m.add_decoded() = decoded_value(r.method, b);
  }
  m.set_responses(r.responses);
  m.set_finished(r.finished);
  m.set_code(r.status_code);
  m.set_message(r.status_message);
  m.set_done(r.done);
  m.set_cancelled(r.cancelled);
  return m;
}

// A session without a scheme reports null, so that it cannot be mistaken for a scheme numbered 0.
ctl::Session session_message(const SessionInfo& s) {
  ctl::Session m;
  m.set_server(s.server);
  m.set_client_id(s.client_id);
  m.set_channel_ref(s.channel_ref);
  *m.mutable_scheme() = s.scheme ? count_value(*s.scheme) : null_value();
  m.set_authorization_id(s.authorization_id);
  m.set_username(s.username);
  m.set_password(s.password);
  m.set_peer(s.peer);
  m.set_messages(s.messages);
  m.set_state(session_state_name(s.state));
  m.set_expired(s.expired);
  m.set_call_seq(s.call_seq);
  return m;
}

ctl::ClusterInfo cluster_info(const FakeCluster& cluster) {
  ctl::ClusterInfo info;
  for (auto& a : cluster.master_addresses()) info.add_masters(a);
  // Addresses and ids are added in step: entry i of both lists belongs to worker i.
  for (int i = 0; i < cluster.worker_count(); ++i) {
    info.add_workers(cluster.worker_address(i));
    info.add_worker_ids(cluster.worker_id(i));
  }
  info.set_primary(cluster.primary());
  info.set_data_dir(cluster.data_dir().string());
  for (auto& name : cluster.server_names()) (*info.mutable_running())[name] = cluster.running(name);
  // Tells the client which keys to turn back from strings into integers.
  for (auto& name : int64_field_names()) info.add_int64_fields(name);
  return info;
}

// The values are positional, and method and server are both strings: swapping them would compile
// and filter on the wrong thing.
RecordFilter filter_of(const std::string& method, const std::string& server, uint64_t since) {
  return RecordFilter{method, server, since};
}

// One command: the message its line is parsed as, and what it does.
struct Command {
  // The default instance of the argument type, which lives as long as the program and is never
  // filled in: handle_control_line calls New() on it to get an empty message of the same type.
  const Message* prototype;
  std::function<JsonText(FakeCluster&, const Message&)> run;
};

// Pairs a typed function with its message type. Args has to be spelled out at the call, because a
// lambda takes no part in deduction, and the lambda must not capture, because it becomes a plain
// function pointer. The cast relies on run receiving a message made from this same prototype.
template <class Args>
Command command(JsonText (*run)(FakeCluster&, const Args&)) {
  return {&Args::default_instance(),
          [run](FakeCluster& c, const Message& m) { return run(c, static_cast<const Args&>(m)); }};
}

// stop, start, ...: a cluster method applied to the server the command names.
Command server_action(void (FakeCluster::*action)(const std::string& server)) {
  return {&ctl::ServerArgs::default_instance(), [action](FakeCluster& c, const Message& m) {
            (c.*action)(required(static_cast<const ctl::ServerArgs&>(m).server(), "server"));
            // The actions return void, so an exception is the only way a failure reaches the
            // client.
            return json_null();
          }};
}

const std::map<std::string, Command>& commands() {
  using ctl::AdvertiseArgs, ctl::BlockArgs, ctl::CountersArgs, ctl::EnabledArgs, ctl::FaultSpec,
      ctl::ListArgs, ctl::ListBatchingArgs, ctl::NoArgs, ctl::PathArgs, ctl::PutFileArgs,
      ctl::RecordsArgs, ctl::ServerArgs, ctl::SetPrimaryArgs, ctl::SetWorkerListArgs,
      ctl::WaitDoneArgs, ctl::WaitIdleArgs;
  using C = FakeCluster;
  // Built on the first call and constant from then on, so iterators into it stay valid and lookups
  // need no lock.
  static const std::map<std::string, Command> table = {
      {"ping", command<NoArgs>([](C&, const NoArgs&) { return json_string("pong"); })},
      {"info", command<NoArgs>([](C& c, const NoArgs&) { return json_message(cluster_info(c)); })},
      // The executable answers "shutdown" itself and exits; here it does nothing.
      {"shutdown", command<NoArgs>([](C&, const NoArgs&) { return json_null(); })},
      {"fault", command<FaultSpec>([](C& c, const FaultSpec& a) {
         // The whole specification is parsed first: an unknown action or bad hex throws before the
         // cluster is touched.
         c.add_fault(parse_fault(a));
         return json_null();
       })},
      {"clear_faults", command<NoArgs>([](C& c, const NoArgs&) {
         c.clear_faults();
         return json_null();
       })},
      {"release_held", command<NoArgs>([](C& c, const NoArgs&) {
         c.release_held();
         return json_null();
       })},
      {"faults", command<NoArgs>([](C& c, const NoArgs&) {
         return json_list(c.faults(), [](const Fault& f) { return json_message(fault_spec(f)); });
       })},
      {"set_primary", command<SetPrimaryArgs>([](C& c, const SetPrimaryArgs& a) {
         c.set_primary(a.index());
         return json_null();
       })},
      {"stop", server_action(&C::stop)},
      {"start", server_action(&C::start)},
      {"restart", server_action(&C::restart)},
      {"freeze", server_action(&C::freeze)},
      {"black_hole", server_action(&C::black_hole)},
      {"thaw", server_action(&C::thaw)},
      {"frozen", command<ServerArgs>([](C& c, const ServerArgs& a) {
         return json_bool(c.frozen(required(a.server(), "server")));
       })},
      {"queued_connections", command<ServerArgs>([](C& c, const ServerArgs& a) {
         return json_count(
             static_cast<int64_t>(c.queued_connections(required(a.server(), "server"))));
       })},
      {"records", command<RecordsArgs>([](C& c, const RecordsArgs& a) {
         return json_list(c.records(filter_of(a.method(), a.server(), a.since())),
                          [&](const CallRecord& r) {
                            return json_message(record_message(r, a.raw(), a.decode()));
                          });
       })},
      {"clear_records", command<NoArgs>([](C& c, const NoArgs&) {
         c.clear_records();
         return json_null();
       })},
      {"counters", command<CountersArgs>([](C& c, const CountersArgs& a) {
         MethodCounters m = c.counters(a.method(), a.server());
         ctl::Counters out;
         out.set_calls(m.calls);
         out.set_in_flight(m.in_flight);
         out.set_max_in_flight(m.max_in_flight);
         return json_message(out);
       })},
      {"connections", command<ServerArgs>([](C& c, const ServerArgs& a) {
         // The server name is passed on even when empty, without required(), and so it is for
         // expire_sessions.
         return json_count(static_cast<int64_t>(c.connections(a.server())));
       })},
      {"wait_idle", command<WaitIdleArgs>([](C& c, const WaitIdleArgs& a) {
         // The boolean is the result, not the outcome of the command: false still comes back under
         // "ok":true. The caller of handle_control_line is held up until the wait returns.
         return json_bool(c.wait_idle(std::chrono::milliseconds(a.timeout_ms())));
       })},
      {"wait_done", command<WaitDoneArgs>([](C& c, const WaitDoneArgs& a) {
         // A negative count is raised to 0 first. Cast directly, -1 would become the largest
         // size_t, a number of calls that could never be reached.
         return json_bool(c.wait_done(filter_of(a.method(), a.server(), a.since()),
                                      static_cast<size_t>(std::max<int64_t>(a.count(), 0)),
                                      std::chrono::milliseconds(a.timeout_ms())));
       })},
      {"keep_request_bytes", command<EnabledArgs>([](C& c, const EnabledArgs& a) {
         c.keep_request_bytes(a.enabled());
         return json_null();
       })},
      {"sessions", command<NoArgs>([](C& c, const NoArgs&) {
         return json_list(c.sessions(),
                          [](const SessionInfo& s) { return json_message(session_message(s)); });
       })},
      {"expire_sessions", command<ServerArgs>([](C& c, const ServerArgs& a) {
         return json_count(static_cast<int64_t>(c.expire_sessions(a.server())));
       })},
      {"require_auth", command<EnabledArgs>([](C& c, const EnabledArgs& a) {
         c.set_require_auth(a.enabled());
         return json_null();
       })},
      {"registered_workers",
       command<NoArgs>([](C& c, const NoArgs&) { return json_messages(c.registered_workers()); })},
      {"set_worker_list", command<SetWorkerListArgs>([](C& c, const SetWorkerListArgs& a) {
         c.set_worker_list({a.workers().begin(), a.workers().end()});
         return json_null();
       })},
      {"clear_worker_list", command<NoArgs>([](C& c, const NoArgs&) {
         c.clear_worker_list();
         return json_null();
       })},
      {"advertise", command<AdvertiseArgs>([](C& c, const AdvertiseArgs& a) {
         c.advertise(required(a.server(), "server"), required(a.host(), "host"));
         return json_null();
       })},
      {"list_batching", command<ListBatchingArgs>([](C& c, const ListBatchingArgs& a) {
         // Clamped for the same reason as the count of wait_done: a negative size would turn into
         // a huge one.
         c.set_list_batching(static_cast<size_t>(std::max<int64_t>(a.size(), 0)),
                             a.empty_messages());
         return json_null();
       })},
      {"put_file", command<PutFileArgs>([](C& c, const PutFileArgs& a) {
         // Empty data_hex is accepted and means a file of zero bytes; only the path is compulsory.
         return json_message(c.put_file(required(a.path(), "path"), from_hex(a.data_hex()),
                                        a.block_size(), a.worker()));
       })},
      {"mkdir", command<PathArgs>([](C& c, const PathArgs& a) {
         c.mkdir(required(a.path(), "path"));
         return json_null();
       })},
      {"complete_file", command<PathArgs>([](C& c, const PathArgs& a) {
         c.complete_file(required(a.path(), "path"));
         return json_null();
       })},
      {"status", command<PathArgs>([](C& c, const PathArgs& a) {
         // A path without status gives a null result in a successful reply, not an error.
         auto info = c.status(required(a.path(), "path"));
         return info ? json_message(*info) : json_null();
       })},
      {"list", command<ListArgs>([](C& c, const ListArgs& a) {
         return json_messages(c.list(required(a.path(), "path"), a.recursive()));
       })},
      {"read_file", command<PathArgs>([](C& c, const PathArgs& a) {
         return optional_bytes(c.read_file(required(a.path(), "path")));
       })},
      {"block", command<BlockArgs>(
                    [](C& c, const BlockArgs& a) { return optional_bytes(c.block(a.id())); })},
      {"blocks", command<NoArgs>([](C& c, const NoArgs&) {
         // Describes the blocks without their contents, which the "block" command returns for one
         // id.
         return json_list(c.blocks(), [](const StoredBlock& b) {
           ctl::StoredBlockInfo m;
           m.set_id(b.id);
           m.set_size(b.size);
           m.set_worker(b.worker);
           return json_message(m);
         });
       })},
      {"ufs_file", command<PathArgs>([](C& c, const PathArgs& a) {
         return optional_bytes(c.ufs_file(required(a.path(), "path")));
       })},
      {"locked_blocks", command<NoArgs>([](C& c, const NoArgs&) {
         Value out;
         // Asking for the mutable struct also selects the Value's kind, so with no locked blocks
         // the result is {} and not a Value without a kind. JSON keys must be strings, hence
         // to_string: block 7 locked twice gives {"7":2}.
         auto& fields = *out.mutable_struct_value()->mutable_fields();
         for (auto& [id, n] : c.locked_blocks()) fields[std::to_string(id)] = count_value(n);
         return JsonText{to_json(out)};
       })},
  };
  return table;
}

std::string command_name(const std::string& line) {
  ctl::CommandName name;
  // The arguments are still unknown fields at this point and must be ignored. A line without cmd
  // gives an empty name, which handle_control_line then rejects as an unknown command.
  parse_command(line, &name, /*lenient=*/true);
  return name.cmd();
}

std::string error_reply(const std::string& text) {
  ctl::Reply reply;
  reply.set_ok(false);
  reply.set_error(text);
  try {
    // Printing can itself fail on the error text. This runs inside handle_control_line's catch
    // block, where a second exception would escape to the caller, so a fixed literal stands in for
    // the reply.
    return to_json(reply);
  } catch (const ControlError&) {  // text that is not UTF-8
    return R"({"ok":false,"error":"an error whose text is not UTF-8"})";
  }
}

// Walks depth first from d through its message fields and appends each type newly met to out.
// Recording a type in seen before descending is what ends the walk for messages that contain
// themselves.
void collect_types(const pbuf::Descriptor* d, std::set<const pbuf::Descriptor*>& seen,
                   std::vector<const pbuf::Descriptor*>& out) {
  // Value, Struct and ListValue print as plain JSON: their fields never name a key.
  if (d->file()->package() == "google.protobuf" || !seen.insert(d).second) return;
  // A map's entry type is a message only inside protobuf; in JSON its key and value fields never
  // show up as names. It is left out of the list but still walked, because the map's values may be
  // messages.
  if (!d->options().map_entry()) out.push_back(d);
  for (int i = 0; i < d->field_count(); ++i) {
    if (const pbuf::Descriptor* nested = d->field(i)->message_type()) {
      collect_types(nested, seen, out);
    }
  }
}

}  // namespace

// The bare information, without the ok and result wrapper that the "info" command adds. Nothing is
// caught here, so a printing failure reaches the caller as an exception.
std::string cluster_info_line(const FakeCluster& cluster) { return to_json(cluster_info(cluster)); }

// For example, {"cmd":"mkdir","path":"/a"} is looked up as mkdir, parsed again as PathArgs, run,
// and answered with {"ok":true,"result":null}.
std::string handle_control_line(FakeCluster& cluster, const std::string& line) {
  try {
    const std::string name = command_name(line);
    auto it = commands().find(name);
    if (it == commands().end()) throw ControlError("unknown command '" + name + "'");
    // A new message for each line, so no argument of an earlier command can linger.
    std::unique_ptr<Message> args(it->second.prototype->New());
    // The full line is parsed, cmd included, so an argument message has to define cmd beside its
    // own fields.
    parse_command(line, args.get());
    // The result goes in as printed, so that it keeps its field order; the
    // reply still reads as a Reply message.
    return R"({"ok":true,"result":)" + it->second.run(cluster, *args).text + "}";
  } catch (const std::exception& e) {
    // Covers exceptions from the cluster as well as ControlError. Whatever the cluster had changed
    // before it threw is not rolled back.
    return error_reply(e.what());
  }
}

// The parse is strict, so a shutdown line with a field NoArgs lacks is not taken for one; handed
// to handle_control_line, it gets an error reply. Commands with arguments of their own usually
// fail the parse here, which simply means no.
bool is_shutdown_command(const std::string& line) {
  try {
    ctl::NoArgs args;
    parse_command(line, &args);
    return args.cmd() == "shutdown";
  } catch (const ControlError&) {
    return false;
  }
}

// Lists the message types whose fields can appear as keys in replies. A new type returned by a
// command must be added to the roots unless one of them already contains it, or its 64-bit fields
// go unreported. Request messages are created only to reach their descriptors.
std::vector<const pbuf::Descriptor*> reply_message_types() {
  std::vector<const pbuf::Descriptor*> roots = {
      ctl::ClusterInfo::descriptor(),      ctl::Record::descriptor(),
      ctl::Counters::descriptor(),         ctl::Session::descriptor(),
      ctl::StoredBlockInfo::descriptor(),  ctl::FaultSpec::descriptor(),
      FakeCluster::FileInfo::descriptor(), FakeCluster::WorkerInfo::descriptor(),
  };
  // Decoded requests of every method.
  for (const MethodInfo& m : all_methods()) roots.push_back(new_request(m.id)->GetDescriptor());
  // Shared by all the roots, so a type reachable from several of them is listed once.
  std::set<const pbuf::Descriptor*> seen;
  std::vector<const pbuf::Descriptor*> out;
  for (auto* d : roots) collect_types(d, seen, out);
  return out;
}

// Pools field names over all reply types, sorted and without duplicates. A name is listed if it is
// a 64-bit integer in at least one type, so giving the same name to a field of another kind
// elsewhere would make the list ambiguous for a client that goes by key.
std::vector<std::string> int64_field_names() {
  std::set<std::string> names;
  for (const pbuf::Descriptor* d : reply_message_types()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pbuf::FieldDescriptor* f = d->field(i);
      // The C++ type groups the wire encodings: int64, sint64 and sfixed64 all count as
      // CPPTYPE_INT64, and repeated fields match like single ones.
      if (f->cpp_type() == pbuf::FieldDescriptor::CPPTYPE_INT64 ||
          f->cpp_type() == pbuf::FieldDescriptor::CPPTYPE_UINT64) {
        names.insert(f->name());
      }
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace korvane::fake
