#pragma once
// The control protocol of korvane-fake-cluster: one JSON object per line on
// stdin, one JSON reply per line on stdout ({"ok": true, "result": ...} or
// {"ok": false, "error": "..."}). The messages are defined in control.proto
// and read and written with protobuf's JSON support: every command names
// itself in "cmd", and a field its message does not define is an error.
//
// Servers are "master0".., "worker0.."; "master"/"worker" match every server
// of the role. Methods are full gRPC paths or bare names ("GetStatus").
// Records of the protocol (FileInfo, WorkerInfo, decoded requests) use
// protobuf's JSON form with the .proto field names (64-bit integers as text;
// the info reply lists those fields by name in "int64_fields").
//
//   ping | info | shutdown
//   fault {method, server, path, skip, count, delay_ms, action, code, message,
//          head, after_messages, after_requests, bytes, raw_hex, rounds,
//          round_type, restart_delay_ms}        (see Fault in faults.h)
//   faults | clear_faults | release_held
//   set_primary {index} | stop|start|restart {server}
//   freeze|black_hole|thaw|frozen|queued_connections {server}   (--freezable-workers)
//   records {method, server, since, raw, decode} | clear_records
//   counters {method, server} | connections {server}
//   wait_idle {timeout_ms} | wait_done {method, server, since, count, timeout_ms}
//   keep_request_bytes {enabled}
//   sessions | expire_sessions {server} | require_auth {enabled}
//   registered_workers | set_worker_list {workers: [WorkerInfo]} | clear_worker_list
//   advertise {server, host}
//   list_batching {size, empty_messages}
//   put_file {path, data_hex, block_size, worker} | mkdir {path}
//   status {path} | list {path, recursive} | read_file {path}
//   block {id} | blocks | ufs_file {path} | locked_blocks
#include <string>
#include <vector>

namespace google::protobuf {
class Descriptor;
}

namespace korvane::fake {

class FakeCluster;

// The first line the executable prints (also the "info" result): the servers,
// their addresses, and the names of the 64-bit integer fields.
std::string cluster_info_line(const FakeCluster& cluster);

// Parses a line and runs it; returns the reply line (without a newline).
// Malformed input, an unknown command or field, and a failing command give
// an error reply.
std::string handle_control_line(FakeCluster& cluster, const std::string& line);

// Whether the line is the "shutdown" command (which the executable answers
// itself, after which it exits).
bool is_shutdown_command(const std::string& line);

// Every message type a reply can carry, nested ones included.
std::vector<const google::protobuf::Descriptor*> reply_message_types();

// The names of the 64-bit integer fields of those messages, sorted.
std::vector<std::string> int64_field_names();

}  // namespace korvane::fake
