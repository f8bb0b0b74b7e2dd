#pragma once
// ServerCall: one incoming call as its handler sees it. Handlers run on a
// thread of their own and use blocking reads and writes (or, for the unary
// calls a policy picks, on gRPC's thread without waiting; see InlinePolicy); the bridge behind
// this class drives gRPC's callback API. Every wait ends when the client
// cancels or the server stops: the call then throws CallEnded.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace grpc {
class CallbackGenericService;
}

namespace korvane::fake {

class Recorder;
struct CallState;

// Thrown by ServerCall when the call is over: cancelled by the client, cut by
// a stopping server, or ended early by a fault script.
class CallEnded : public std::exception {
 public:
  const char* what() const noexcept override { return "call ended"; }
};

class ServerCall {
 public:
  explicit ServerCall(std::shared_ptr<CallState> state) : st_(std::move(state)) {}

  uint64_t seq() const;
  const std::string& server() const;
  const std::string& method() const;
  std::string method_name() const;
  const std::optional<std::string>& channel_id() const;
  const std::string& peer() const;

  // The next request message; nullopt once the client has half-closed.
  std::optional<std::string> read();
  // Puts a message back, so that the next read returns it again.
  void unread(std::string bytes);
  // Stops taking requests off the network once the read in flight is done:
  // the client's sends then stall under HTTP/2 flow control.
  void pause_reads();
  // Writes one response message and waits until gRPC has taken it.
  void write(std::string bytes);
  // Sends the response head (initial metadata) without a message.
  void send_head();
  // Ends the call with a status; later calls of finish do nothing.
  void finish(int code, const std::string& message = {});
  bool finished() const;
  bool cancelled() const;

  // Sleeps, throwing CallEnded if the call ends meanwhile.
  void sleep_for(std::chrono::milliseconds d);
  // Returns once the client cancelled or the server stopped.
  void wait_cancelled();

  // After n responses, the next write ends the call with this status instead
  // (code 0 ends it with OK).
  void limit_responses(int64_t n, int code, const std::string& message);
  // After n responses, the next write waits until the call is cancelled,
  // running `first` (when given) on the handler's thread before it waits;
  // `first` may end the call itself and throw CallEnded.
  void hang_after_responses(int64_t n, std::function<void()> first = {});
  // After n requests, the next read ends the call with this status instead.
  void limit_requests(int64_t n, int code, const std::string& message);
  // Runs if the call turns out cancelled after its handler finished it, to
  // undo what the handler did on an apparent half-close.
  void on_cancelled(std::function<void()> undo);

 private:
  std::shared_ptr<CallState> st_;
};

// What runs for each call. It is given a ServerCall whose reads, writes and
// status go to the client; returning without a status ends the call OK.
using CallRunner = std::function<void(ServerCall&)>;

// Whether a call of this method (full path) may run its handler on the gRPC
// thread that delivers its one request. Asked when the call arrives and again
// when its request is in; both must say yes. Such a handler must never wait:
// it reads that one request, writes at most one response (held and sent with
// the status), and a wait of any kind (another read, sleep_for,
// wait_cancelled, send_head) ends the call with INTERNAL. This spares a
// unary call the thread hand-offs of the blocking road.
using InlinePolicy = std::function<bool(const std::string& method)>;

// Builds the generic callback service that records every incoming call in
// `recorder` under `server_name` and runs `runner` for it: inline when
// `runs_inline` allows, else on a thread of `pool`.
class HandlerPool;
std::unique_ptr<grpc::CallbackGenericService> make_generic_service(std::string server_name,
                                                                   Recorder& recorder,
                                                                   HandlerPool& pool,
                                                                   CallRunner runner,
                                                                   InlinePolicy runs_inline);

}  // namespace korvane::fake
