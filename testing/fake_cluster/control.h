#pragma once
// The control protocol of korvane-fake-cluster: one JSON object per line on
// stdin, one JSON reply per line on stdout ({"ok": true, "result": ...} or
// {"ok": false, "error": "..."}). Every command names itself in "cmd".
//
// Servers are "master0".., "worker0.."; "master"/"worker" match every server
// of the role. Methods are full gRPC paths or bare names ("GetStatus").
// Records of the protocol (FileInfo, WorkerInfo, decoded requests) use
// protobuf's JSON form with the .proto field names (64-bit integers as text).
//
//   ping | info | shutdown
//   fault {method, server, path, skip, count, delay_ms, action, code, message,
//          head, after_messages, after_requests, bytes, raw_hex, rounds,
//          round_type, restart_delay_ms}        (see Fault in faults.h)
//   faults | clear_faults
//   set_primary {index} | stop|start|restart {server}
//   records {method, server, since, raw, decode} | clear_records
//   counters {method, server} | connections {server}
//   wait_idle {timeout_ms} | wait_done {method, server, since, count, timeout_ms}
//   keep_request_bytes {enabled}
//   sessions | expire_sessions {server} | require_auth {enabled}
//   registered_workers | set_worker_list {workers: [WorkerInfo]} | clear_worker_list
//   list_batching {size, empty_messages}
//   put_file {path, data_hex, block_size, worker} | mkdir {path}
//   status {path} | list {path, recursive} | read_file {path}
//   block {id} | blocks | ufs_file {path} | locked_blocks
#include <string>

#include "fake_cluster/json.h"

namespace korvane::fake {

class FakeCluster;

// The first line the executable prints: the servers and their addresses.
Json cluster_info(const FakeCluster& cluster);

// Runs one command; the reply is ready to print.
Json handle_control(FakeCluster& cluster, const Json& command);

// Parses a line and runs it; malformed input gives an error reply.
std::string handle_control_line(FakeCluster& cluster, const std::string& line);

}  // namespace korvane::fake
