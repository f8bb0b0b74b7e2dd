// Call layer against gRPC C++'s own synchronous API, on one loopback server:
//   unary round trips (latency), a stream of 1 MiB messages from the server
//   (throughput, the block-read shape) and to the server (the block-write
//   shape). The server runs in a child process. Rounds alternate between the
//   two clients and medians count, since the machines are shared and noisy.
//
//   bench_rpc [--rounds N] [--unary N] [--stream-mib N] [--malloc-reuse]
//             [--only layer-read|sync-read|layer-write|sync-write|layer-unary|sync-unary]
//
// The ratios are medians of per-round ratios (layer / sync): for latency
// lower is better, for throughput higher is better.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/child.h"
#include "bench/support/report.h"
#include "bench/support/stats.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "testing/support/loopback_server.h"
#include "testing/support/run.h"

namespace {

namespace asio = boost::asio;
using korvane::bench::median;
using korvane::rpc::BidiCall;
using korvane::rpc::CallKind;
using korvane::rpc::Channel;
using korvane::rpc::MessageBuffer;
using korvane::rpc::MethodDescriptor;
using korvane::testing::echo_reactor;
using korvane::testing::LoopbackServer;
using korvane::testing::run_outside_runtime;
using korvane::testing::to_buffer;
using Clock = std::chrono::steady_clock;

constexpr MethodDescriptor kUnary{"/bench.S/Unary", "bench.S", "Unary", CallKind::kUnary};
constexpr MethodDescriptor kDownload{"/bench.S/Download", "bench.S", "Download",
                                     CallKind::kBidiStreaming};
constexpr MethodDescriptor kUpload{"/bench.S/Upload", "bench.S", "Upload",
                                   CallKind::kBidiStreaming};
constexpr std::size_t kMiB = 1 << 20;

// ---------------------------------------------------------------------------
// Server reactors (callback API, no thread per call).

// Reads one request holding a message count, then sends that many 1 MiB
// messages (one shared buffer, so the server copies nothing).
class DownloadReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit DownloadReactor(const grpc::ByteBuffer& chunk) : chunk_(chunk) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::OK);
    std::string text = korvane::testing::to_string(request_);
    left_ = std::strtoull(text.c_str(), nullptr, 10);
    next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    next();
  }
  void OnDone() override { delete this; }

 private:
  void next() {
    if (left_ == 0) return Finish(grpc::Status::OK);
    --left_;
    StartWrite(&chunk_);
  }
  grpc::ByteBuffer request_;
  grpc::ByteBuffer chunk_;
  std::uint64_t left_ = 0;
};

// Takes messages until the client half-closes, then answers with the byte
// count and ends.
class UploadReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UploadReactor() { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      bytes_ += in_.Length();
      in_.Clear();
      return StartRead(&in_);
    }
    reply_ = to_buffer(std::to_string(bytes_));
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer in_;
  grpc::ByteBuffer reply_;
  std::uint64_t bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Clients.

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_rpc: %s failed\n", what);
    std::exit(1);
  }
}

grpc::ByteBuffer megabyte_chunk() {
  std::string bytes(kMiB, 'k');
  return to_buffer(bytes);
}

// Seconds per unary round trip.
double layer_unary(const Channel& channel, int n) {
  return run_outside_runtime([&]() -> asio::awaitable<double> {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto reply = co_await korvane::rpc::unary_call(channel, kUnary, to_buffer("ping"));
      check(reply.has_value(), "layer unary");
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count() / n;
  }());
}

double sync_unary(const std::shared_ptr<grpc::Channel>& channel, int n) {
  const grpc::internal::RpcMethod method(kUnary.full_path.data(),
                                         grpc::internal::RpcMethod::NORMAL_RPC);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer reply;
    grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), method, &ctx, to_buffer("ping"), &reply);
    check(s.ok(), "sync unary");
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / n;
}

// Bytes per second received.
double layer_download(const Channel& channel, int mib) {
  return run_outside_runtime([&]() -> asio::awaitable<double> {
    const auto start = Clock::now();
    auto call = BidiCall::open(channel, kDownload);
    check(co_await call.write(to_buffer(std::to_string(mib))), "layer download write");
    call.writes_done();
    std::uint64_t bytes = 0;
    for (;;) {
      auto item = co_await call.read();
      check(item.has_value(), "layer download read");
      if (!item->has_value()) break;
      bytes += (*item)->size();
    }
    check((co_await call.finish()).ok(), "layer download finish");
    check(bytes == std::uint64_t(mib) * kMiB, "layer download size");
    co_return double(bytes) / std::chrono::duration<double>(Clock::now() - start).count();
  }());
}

double sync_download(const std::shared_ptr<grpc::Channel>& channel, int mib) {
  const auto start = Clock::now();
  grpc::ClientContext ctx;
  const grpc::internal::RpcMethod method(kDownload.full_path.data(),
                                         grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), method, &ctx));
  check(stream->Write(to_buffer(std::to_string(mib))), "sync download write");
  stream->WritesDone();
  std::uint64_t bytes = 0;
  grpc::ByteBuffer in;
  while (stream->Read(&in)) bytes += in.Length();
  check(stream->Finish().ok(), "sync download finish");
  check(bytes == std::uint64_t(mib) * kMiB, "sync download size");
  return double(bytes) / std::chrono::duration<double>(Clock::now() - start).count();
}

double layer_upload(const Channel& channel, int mib, const grpc::ByteBuffer& chunk) {
  return run_outside_runtime([&]() -> asio::awaitable<double> {
    const auto start = Clock::now();
    auto call = BidiCall::open(channel, kUpload);
    for (int i = 0; i < mib; ++i)
      check(co_await call.write(MessageBuffer(chunk)), "layer upload write");
    call.writes_done();
    auto ack = co_await call.read();
    check(ack.has_value() && ack->has_value(), "layer upload ack");
    check((co_await call.finish()).ok(), "layer upload finish");
    co_return double(mib) * kMiB / std::chrono::duration<double>(Clock::now() - start).count();
  }());
}

double sync_upload(const std::shared_ptr<grpc::Channel>& channel, int mib,
                   const grpc::ByteBuffer& chunk) {
  const auto start = Clock::now();
  grpc::ClientContext ctx;
  const grpc::internal::RpcMethod method(kUpload.full_path.data(),
                                         grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), method, &ctx));
  for (int i = 0; i < mib; ++i) check(stream->Write(chunk), "sync upload write");
  stream->WritesDone();
  grpc::ByteBuffer ack;
  check(stream->Read(&ack), "sync upload ack");
  check(stream->Finish().ok(), "sync upload finish");
  return double(mib) * kMiB / std::chrono::duration<double>(Clock::now() - start).count();
}

// The loopback server in a child process; returns its address.
std::string start_server_process() {
  const int port = std::stoi(korvane::bench::fork_server([](std::shared_ptr<void>& keep) {
    struct Server {
      grpc::ByteBuffer chunk = megabyte_chunk();
      LoopbackServer server;
    };
    auto held = std::make_shared<Server>();
    held->server.handle_reactor(std::string(kUnary.full_path), echo_reactor);
    held->server.handle_reactor(std::string(kDownload.full_path), [chunk = &held->chunk](auto*) {
      return new DownloadReactor(*chunk);
    });
    held->server.handle_reactor(std::string(kUpload.full_path),
                                [](auto*) { return new UploadReactor(); });
    keep = held;
    return std::to_string(held->server.port());
  }));
  return "127.0.0.1:" + std::to_string(port);
}

bool has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

const char* flag(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = arg(argc, argv, "--rounds", 21);
  const int unary_n = arg(argc, argv, "--unary", 500);
  const int stream_mib = arg(argc, argv, "--stream-mib", 128);
  if (has_flag(argc, argv, "--malloc-reuse")) {
    // Keeps freed large buffers in the heap for reuse instead of returning
    // them to the kernel: received messages then land in warm pages instead
    // of page-faulting fresh ones (most of the cost of a 1 MiB message).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }

  // The server runs in a child process, forked before gRPC starts, so that
  // its threads do not compete with the clients' (in production the server
  // is another machine).
  const std::string address = start_server_process();
  const grpc::ByteBuffer chunk = megabyte_chunk();

  korvane::rpc::ChannelOptions options;
  options.address = address;
  options.max_response_bytes = korvane::rpc::block_channel_max_response_bytes(kMiB);
  auto made = run_outside_runtime(korvane::rpc::connect_channel(options));
  check(made.has_value(), "connect");
  const Channel layer = *made;

  // The synchronous client gets the same channel settings as the layer's.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto sync =
      grpc::CreateCustomChannel("ipv4:" + address, grpc::InsecureChannelCredentials(), args);
  check(sync->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)),
        "sync connect");

  // Warm-up: connections, allocator, page faults of the buffers.
  layer_unary(layer, 200);
  sync_unary(sync, 200);
  layer_download(layer, 16);
  sync_download(sync, 16);
  layer_upload(layer, 16, chunk);
  sync_upload(sync, 16, chunk);

  // Profiling aid: one client and shape only, e.g. `--only layer-read`.
  if (const char* only = flag(argc, argv, "--only")) {
    const std::string what = only;
    for (int r = 0; r < rounds; ++r) {
      if (what == "layer-unary") layer_unary(layer, unary_n);
      if (what == "sync-unary") sync_unary(sync, unary_n);
      if (what == "layer-read") layer_download(layer, stream_mib);
      if (what == "sync-read") sync_download(sync, stream_mib);
      if (what == "layer-write") layer_upload(layer, stream_mib, chunk);
      if (what == "sync-write") sync_upload(sync, stream_mib, chunk);
    }
    return 0;
  }

  // Paired rounds: both clients run back to back (in alternating order) and
  // each round yields one ratio, so that load changes between rounds cancel.
  std::vector<double> lu, su, ld, sd, lup, sup, ru, rd, rup;
  for (int r = 0; r < rounds; ++r) {
    const bool layer_first = r % 2 == 0;
    auto pair = [&](auto layer_run, auto sync_run, std::vector<double>& lv, std::vector<double>& sv,
                    std::vector<double>& ratios) {
      double l = 0, s = 0;
      if (layer_first) {
        l = layer_run();
        s = sync_run();
      } else {
        s = sync_run();
        l = layer_run();
      }
      lv.push_back(l);
      sv.push_back(s);
      ratios.push_back(l / s);
    };
    pair([&] { return layer_unary(layer, unary_n); }, [&] { return sync_unary(sync, unary_n); }, lu,
         su, ru);
    pair([&] { return layer_download(layer, stream_mib); },
         [&] { return sync_download(sync, stream_mib); }, ld, sd, rd);
    pair([&] { return layer_upload(layer, stream_mib, chunk); },
         [&] { return sync_upload(sync, stream_mib, chunk); }, lup, sup, rup);
  }

  std::printf("%d paired rounds; per round %d unary calls and %d x 1 MiB each way (medians)%s\n",
              rounds, unary_n, stream_mib,
              has_flag(argc, argv, "--malloc-reuse") ? "; malloc keeps large buffers" : "");
  std::printf("%-28s %12s %12s %8s\n", "", "call layer", "sync stub", "ratio");
  std::printf("%-28s %10.1fus %10.1fus %8.2f  (goal <= 1.20)\n", "unary latency", median(lu) * 1e6,
              median(su) * 1e6, median(ru));
  std::printf("%-28s %8.0fMiB/s %8.0fMiB/s %8.2f  (goal >= 0.90)\n", "stream from server (read)",
              median(ld) / kMiB, median(sd) / kMiB, median(rd));
  std::printf("%-28s %8.0fMiB/s %8.0fMiB/s %8.2f  (goal >= 0.90)\n", "stream to server (write)",
              median(lup) / kMiB, median(sup) / kMiB, median(rup));
  using korvane::bench::figure;
  namespace bench = korvane::bench;
  bench::report("rpc: unary latency (call layer vs sync stub)", figure(median(lu) * 1e6, "us"),
                figure(median(su) * 1e6, "us"), median(ru), "<= 1.20");
  bench::report("rpc: stream read (call layer vs sync stub)", figure(median(ld) / kMiB, "MiB/s", 0),
                figure(median(sd) / kMiB, "MiB/s", 0), median(rd), ">= 0.90");
  bench::report("rpc: stream write (call layer vs sync stub)",
                figure(median(lup) / kMiB, "MiB/s", 0), figure(median(sup) / kMiB, "MiB/s", 0),
                median(rup), ">= 0.90");
  return 0;
}
