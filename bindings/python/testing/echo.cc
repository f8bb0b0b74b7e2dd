// A loopback gRPC echo for the bridge benchmark (test-only): the shared
// loopback server (testing/support) answering every unary call with its
// request, and a channel to it, so that one real unary call can be timed
// through the awaitable bridge and the blocking road.

#include "echo.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "call_guard.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "rt/block_on.h"
#include "rt/runtime.h"
#include "testing/support/loopback_server.h"

namespace korvane::py {
namespace {

constexpr rpc::MethodDescriptor kEcho{"/korvane.bench.Echo/Echo", "korvane.bench.Echo", "Echo",
                                      rpc::CallKind::kUnary};

struct Echo {
  testing::LoopbackServer server;
  int port = 0;
  std::optional<rpc::Channel> channel;
  // The process the channel belongs to: a forked child connects anew (to the
  // parent's server, which still listens) instead of using the parent's.
  std::uint64_t generation = 0;
};

std::mutex echo_mutex;
Echo* echo = nullptr;  // leaked: lives for the process

}  // namespace

int start_echo() {
  std::lock_guard lock(echo_mutex);
  if (echo) return echo->channel ? 0 : -1;
  auto* e = new Echo;  // the loopback server throws when it cannot start
  e->server.handle_reactor(std::string(kEcho.full_path), testing::echo_reactor);
  const int port = e->server.port();
  auto made = rt::block_on(rpc::connect_channel({.address = "127.0.0.1:" + std::to_string(port)}));
  if (!made) throw std::runtime_error("the echo channel could not connect");
  e->port = port;
  e->channel = *made;
  e->generation = rt::process_generation();
  echo = e;
  return port;
}

Operation echo_op(std::string payload) {
  auto [channel, port, current] = [] {
    std::lock_guard lock(echo_mutex);
    if (!echo) throw std::runtime_error("start_echo() first");
    return std::tuple(*echo->channel, echo->port, echo->generation == rt::process_generation());
  }();
  if (!current) {
    auto made = co_await rpc::connect_channel({.address = "127.0.0.1:" + std::to_string(port)});
    if (!made) co_return PendingError{ExcClass::RuntimeError, "the echo channel could not connect"};
    channel = *made;
    std::lock_guard lock(echo_mutex);
    echo->channel = channel;
    echo->generation = rt::process_generation();
  }
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  auto response = co_await rpc::unary_call(channel, kEcho, std::move(request));
  if (!response) co_return PendingError{ExcClass::RuntimeError, response.error().error_message()};
  grpc::ByteBuffer buffer = std::move(*response);
  co_return Outcome::convert([buffer = std::move(buffer)]() mutable -> PyObject* {
    grpc::Slice all;
    if (!buffer.DumpToSingleSlice(&all).ok()) {
      PyErr_SetString(PyExc_RuntimeError, "unreadable echo response");
      return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(all.begin()),
                                     static_cast<Py_ssize_t>(all.size()));
  });
}

}  // namespace korvane::py
