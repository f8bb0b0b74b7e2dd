#pragma once
// Fault scripts: how the next matching calls misbehave.
#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::fake {

struct Fault {
  enum class Action {
    kNone,              // only the delay
    kStatus,            // end with `code`/`message` (see after_messages/after_requests)
    kOkNoMessage,       // end with OK without any response message
    kRawResponse,       // answer `raw` as the (single) response message, then OK
    kEndAfterMessages,  // end with OK once `after_messages` responses were written
    kEndAfterBytes,     // ReadBlock: end with OK after `bytes` data bytes
    kEmptyFrames,       // ReadBlock: an empty frame before every chunk and at the end
    kExtraBytes,        // ReadBlock: `bytes` more data than asked (the block's next
                        // bytes, then 'X' filler), in the last chunk
    kShortAck,          // WriteBlock: every flush acknowledged `bytes` short of the
                        // data received (not below 0)
    kSlowAck,           // WriteBlock: every flush acknowledged in full, `delay_ms`
                        // late (the call itself starts at once)
    kHang,              // send the response head (or `after_messages` responses),
                        // then never answer until cancelled
    kNoHead,            // never send anything until cancelled
    kStallReads,        // send the response head, stop reading requests (the
                        // client meets flow control), wait until cancelled
    kStopServer,        // stop the server that received the call
    kRestartServer,     // stop it, wait `restart_delay_ms`, start it on the same port
    kSaslRounds,        // authenticate: `rounds` non-SUCCESS messages before SUCCESS
    kHold,              // wait until the held calls are released (or the call
                        // ends), then run as if unscripted
    kFreeze,            // write `after_messages` responses (0: not even the
                        // head), freeze the receiving server's relay, then
                        // wait until cancelled. Responses written just before
                        // the freeze may or may not have passed the relay.
  };

  std::string method;  // full path or bare method name; empty = any
  std::string server;  // "master0", "worker1", "master", "worker"; empty = any
  std::string path;    // file-system requests: only this path (Rename: its source)
  int64_t skip = 0;    // matching calls let through before the fault applies
  int64_t count = 1;   // calls it applies to; negative = every matching call
  int64_t delay_ms = 0;
  // Only the client's questions to a worker it remembers as silent (see
  // is_question in methods.h); the method's other calls neither meet the
  // fault nor count towards its skip and count. A fault without it meets
  // questions and other calls alike.
  bool question = false;

  Action action = Action::kNone;
  int code = grpc::StatusCode::UNAVAILABLE;
  std::string message = "injected fault";
  bool head = false;             // kStatus: send the response head before the status
  int64_t after_messages = 0;    // kStatus / kEndAfterMessages / kHang / kFreeze: responses first
  int64_t after_requests = 0;    // kStatus: requests received first
  int64_t bytes = 0;             // kEndAfterBytes, kExtraBytes, kShortAck
  std::string raw;               // kRawResponse
  int64_t rounds = 1;            // kSaslRounds
  int64_t round_type = 0;        // kSaslRounds: message_type of each round; negative = absent
  int64_t restart_delay_ms = 0;  // kRestartServer
  // kStatus / kHang on a unary call: the handler runs first, so its change
  // takes effect, and the status or the silence takes the place of its
  // answer (a reply lost on its way back).
  bool applied = false;
  // kHold: the release count when the fault was scripted (set by
  // FaultBook::add); its calls go on once a later release comes.
  uint64_t releases_before = 0;
};

// Name of an action as used by the control protocol ("status", "hang", ...).
std::optional<Fault::Action> parse_fault_action(const std::string& name);
std::string fault_action_name(Fault::Action action);

class FaultBook {
 public:
  void add(Fault fault);
  void clear();
  std::vector<Fault> list() const;
  // Takes the first fault that matches the call and is due, consuming one use.
  // `path` is the request's path when the method has one; `question` whether
  // the call is one of the client's questions.
  std::optional<Fault> take(const std::string& method, const std::string& server,
                            const std::optional<std::string>& path, bool question);
  // Whether any pending fault names this method (so the caller knows it
  // must decode the request path before matching).
  bool any_for(const std::string& method, const std::string& server) const;

  // kHold: a release lets go of the calls of every hold fault scripted
  // before it, whether they have arrived yet or not.
  void release_held();
  // Whether the fault's calls are released, waiting at most `wait` for it.
  bool released(const Fault& hold, std::chrono::milliseconds wait) const;

 private:
  struct Entry {
    Fault fault;
    int64_t seen = 0;
    int64_t used = 0;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  mutable std::condition_variable released_cv_;
  uint64_t releases_ = 0;  // under mu_
};

}  // namespace korvane::fake
