#pragma once

// A real gRPC server on 127.0.0.1 (ephemeral port) for call-layer tests.
//
//   LoopbackServer server;
//   server.handle("/pkg.Svc/Echo", [](ServerCall& call) {
//     auto request = call.read();
//     call.write(*request);
//     call.finish(grpc::Status::OK);
//   });
//   ... connect to server.address() ...
//
// Each call of a `handle`d method runs its handler on a thread of its own
// with blocking steps (read, write, finish, wait_cancelled), so tests can
// script a server's behaviour step by step. Methods set with
// `handle_reactor` get a raw callback reactor instead (for benchmarks, where
// a thread per call would distort the figures); `echo_reactor` is the one
// that answers a unary call with its request, shared by the call-layer
// benchmark and the Python test hooks. Unknown methods end with
// UNIMPLEMENTED. Header-only, without GoogleTest; test code only.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/support/wait_limit.h"

namespace korvane::testing {

inline grpc::ByteBuffer to_buffer(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string to_string(const grpc::ByteBuffer& buffer) {
  grpc::Slice slice;
  if (!buffer.Valid() || !buffer.DumpToSingleSlice(&slice).ok()) return {};
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

// One call as the server sees it. Every step blocks its handler thread until
// gRPC has done it; after a cancel, steps fail (return false / nullopt) at once.
class ServerCall {
 public:
  virtual ~ServerCall() = default;

  virtual const std::string& method() const = 0;
  // First value of a request metadata key, if present.
  virtual std::optional<std::string> metadata(std::string_view key) const = 0;
  // "ipv4:127.0.0.1:<client port>": tells connections apart.
  virtual std::string peer() const = 0;

  // The next request message; nullopt once the client half-closed or the
  // call was cancelled.
  virtual std::optional<grpc::ByteBuffer> read_buffer() = 0;
  std::optional<std::string> read() {
    auto buffer = read_buffer();
    if (!buffer) return std::nullopt;
    return to_string(*buffer);
  }
  virtual bool write(const grpc::ByteBuffer& message) = 0;
  bool write(std::string_view bytes) { return write(to_buffer(bytes)); }
  // Sends the response head without a message.
  virtual bool send_initial_metadata() = 0;
  // Ends the call (once; a handler that returns without it ends with OK).
  virtual void finish(const grpc::Status& status) = 0;

  // Whether the client cancelled (or the deadline passed) within `timeout`.
  virtual bool wait_cancelled(std::chrono::milliseconds timeout) = 0;
};

using Handler = std::function<void(ServerCall&)>;
using ReactorFactory =
    std::function<grpc::ServerGenericBidiReactor*(grpc::GenericCallbackServerContext*)>;

namespace detail {

class ThreadedCall final : public grpc::ServerGenericBidiReactor, public ServerCall {
 public:
  ThreadedCall(grpc::GenericCallbackServerContext* ctx, Handler handler) : ctx_(ctx) {
    thread_ = std::thread([this, handler = std::move(handler)] {
      handler(*this);
      finish(grpc::Status::OK);
    });
  }

  ~ThreadedCall() override {
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until gRPC is done with the call (the server's shutdown ends it,
  // unless the handler hangs).
  void wait_done() {
    std::unique_lock lock(mu_);
    wait_within(cv_, lock, [&] { return done_; });
  }

  const std::string& method() const override { return ctx_->method(); }

  std::optional<std::string> metadata(std::string_view key) const override {
    const auto& md = ctx_->client_metadata();
    auto it = md.find(grpc::string_ref(key.data(), key.size()));
    if (it == md.end()) return std::nullopt;
    return std::string(it->second.data(), it->second.size());
  }

  std::string peer() const override { return ctx_->peer(); }

  std::optional<grpc::ByteBuffer> read_buffer() override {
    grpc::ByteBuffer in;
    if (!step([&] { StartRead(&in); })) return std::nullopt;
    return in;
  }

  bool write(const grpc::ByteBuffer& message) override {
    grpc::ByteBuffer out = message;
    return step([&] { StartWrite(&out); });
  }

  bool send_initial_metadata() override {
    return step([&] { StartSendInitialMetadata(); });
  }

  void finish(const grpc::Status& status) override {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  bool wait_cancelled(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return cancelled_; });
  }

  void OnReadDone(bool ok) override { complete(ok); }
  void OnWriteDone(bool ok) override { complete(ok); }
  void OnSendInitialMetadataDone(bool ok) override { complete(ok); }
  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void OnDone() override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  template <class Start>
  bool step(Start start) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return false;
      step_done_ = false;
    }
    start();
    std::unique_lock lock(mu_);
    // The client, or the server's shutdown, ends every step within the limit.
    wait_within(cv_, lock, [&] { return step_done_; });
    return step_ok_;
  }

  void complete(bool ok) {
    std::lock_guard lock(mu_);
    step_done_ = true;
    step_ok_ = ok;
    cv_.notify_all();
  }

  grpc::GenericCallbackServerContext* ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool step_done_ = false;
  bool step_ok_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  std::thread thread_;
};

class Unimplemented final : public grpc::ServerGenericBidiReactor {
 public:
  Unimplemented() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace detail

// Answers one unary call with its request, without a thread of its own.
class EchoReactor final : public grpc::ServerGenericBidiReactor {
 public:
  EchoReactor() { StartRead(&message_); }
  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::OK);
    StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer message_;
};

// A ReactorFactory for `handle_reactor`: an echo per call.
inline grpc::ServerGenericBidiReactor* echo_reactor(grpc::GenericCallbackServerContext*) {
  return new EchoReactor;
}

class LoopbackServer {
 public:
  LoopbackServer() : service_(this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("loopback server did not start");
  }

  ~LoopbackServer() { stop(); }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register before the first call of the method.
  void handle(std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[std::move(path)] = std::move(handler);
  }
  void handle_reactor(std::string path, ReactorFactory factory) {
    std::lock_guard lock(mu_);
    factories_[std::move(path)] = std::move(factory);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops the server: calls in flight are cancelled, connections close, and
  // the port refuses from then on. Idempotent.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    // A handler stuck in the test's own waits would keep its call, and this,
    // from ending.
    HangWatch watch("the loopback server's stop");
    server_->Shutdown(std::chrono::system_clock::now());
    std::vector<std::unique_ptr<detail::ThreadedCall>> calls;
    {
      std::lock_guard lock(mu_);
      calls.swap(calls_);
    }
    for (auto& call : calls) call->wait_done();
    calls.clear();  // joins the handler threads
    server_->Wait();
  }

 private:
  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(LoopbackServer* owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      return owner_->create(ctx);
    }

   private:
    LoopbackServer* owner_;
  };

  grpc::ServerGenericBidiReactor* create(grpc::GenericCallbackServerContext* ctx) {
    std::lock_guard lock(mu_);
    if (auto it = factories_.find(ctx->method()); it != factories_.end()) return it->second(ctx);
    auto it = handlers_.find(ctx->method());
    if (it == handlers_.end()) return new detail::Unimplemented();
    calls_.push_back(std::make_unique<detail::ThreadedCall>(ctx, it->second));
    return calls_.back().get();
  }

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
  std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, ReactorFactory, std::less<>> factories_;
  std::vector<std::unique_ptr<detail::ThreadedCall>> calls_;
};

}  // namespace korvane::testing
