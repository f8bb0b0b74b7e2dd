#pragma once
// Recording of every call the fake servers receive: who called (channel-id,
// peer), what was sent (raw request messages), and how the call ended.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace korvane::fake {

struct CallRecord {
  uint64_t seq = 0;                       // order in which calls arrived, from 1
  std::string server;                     // "master0", "worker1", ...
  std::string method;                     // full path, e.g. "/pkg.Service/Method"
  std::optional<std::string> channel_id;  // the "channel-id" metadata, when sent
  std::string peer;                       // the client's transport address
  std::vector<std::string> requests;      // raw bytes of each request message
  int64_t responses = 0;                  // response messages written
  bool finished = false;                  // the server issued a status
  int status_code = -1;
  std::string status_message;
  bool done = false;       // the call is over on the server
  bool cancelled = false;  // it ended before its status reached the client

  // The method name after the last '/', e.g. "GetStatus".
  std::string method_name() const;
};

struct MethodCounters {
  int64_t calls = 0;
  int64_t in_flight = 0;
  int64_t max_in_flight = 0;
};

struct RecordFilter {
  std::string method;  // full path or bare method name; empty = any
  std::string server;  // "master0", "master" (any master), ...; empty = any
  uint64_t since = 0;  // only records with seq > since
};

// Whether a method path or name and a server name match a filter's terms.
bool method_matches(const std::string& pattern, const std::string& full_method);
bool server_matches(const std::string& pattern, const std::string& server);

class Recorder {
 public:
  uint64_t begin(const std::string& server, const std::string& method,
                 std::optional<std::string> channel_id, std::string peer);
  void add_request(uint64_t seq, std::string bytes);
  void add_response(uint64_t seq);
  void finish(uint64_t seq, int code, std::string message);
  void done(uint64_t seq, bool cancelled);

  std::vector<CallRecord> records(const RecordFilter& filter = {}) const;
  // Forgets the records and resets the counters to the calls now in flight.
  void clear();
  MethodCounters counters(const std::string& method, const std::string& server = {}) const;
  // Distinct client connections (peers) seen by the matching servers.
  size_t connections(const std::string& server) const;
  // Waits until no call is in flight; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // Waits until at least n calls of the filter have ended; false on time-out.
  bool wait_done(const RecordFilter& filter, size_t n, std::chrono::milliseconds timeout) const;
  // Raw request bytes are kept unless switched off (large writes).
  void keep_requests(bool keep);

 private:
  struct Key {
    std::string server, method;
    bool operator<(const Key& o) const {
      return std::tie(server, method) < std::tie(o.server, o.method);
    }
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t next_seq_ = 1;
  // The record of `seq`, or null once forgotten; held lock.
  CallRecord* find_locked(uint64_t seq);
  // The index in records_ of the first record after `since`.
  size_t first_after_locked(uint64_t since) const;

  // Records by seq, without gaps: records_[i] has seq first_seq_ + i. The
  // servers look their calls up several times each, at thousands a second.
  std::deque<CallRecord> records_;
  uint64_t first_seq_ = 1;
  // Calls in flight: their two counters (per server, per method alone).
  // Entries of counters_ are never erased, so the pointers stay good.
  std::unordered_map<uint64_t, std::array<MethodCounters*, 2>> live_;
  std::map<Key, MethodCounters> counters_;
  std::map<std::string, std::vector<std::string>> peers_;  // per server, in order seen
  bool keep_requests_ = true;
};

}  // namespace korvane::fake
