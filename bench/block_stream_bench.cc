// Block reads through GrpcBlockReader against a bare ReadBlock stream, on one
// 64 MiB block of the in-process fake cluster's worker. Every road ends with
// the block's bytes in one reused buffer (the copy a whole-file read makes
// into the Python bytes):
//   raw:        WorkerClient::read_block, each chunk acknowledged and copied;
//   direct:     GrpcBlockReader::open + read_all, then one copy;
//   buffered:   GrpcBlockReader::open_buffered, read_chunk copied chunk by chunk;
//   positioned: GrpcBlockReader::positioned_read, then one copy;
//   direct_into, pos_into: the same opens with read_into, each chunk copied
//               into the buffer as it arrives (while it is still in cache).
// Then writes of the same block: a bare WriteBlockHandle against
// GrpcBlockWriter, each chunk copied once into a slice.
// Rounds rotate over the roads and medians count (shared, noisy machines).
// The ratio is raw time / road time: >= 0.9 is the goal.
//
//   bench_block_stream [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/stats.h"
#include "client/worker.h"
#include "config/korvane_config.h"
#include "fake_cluster/fake_cluster.h"
#include "io/reader.h"
#include "io/writer.h"
#include "rt/block_on.h"

namespace {

using namespace korvane;
using bench::median;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBlock = 64 << 20;
constexpr std::int64_t kChunk = 1 << 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void copy_into(const rpc::SliceBytes& bytes, std::vector<std::byte>& out, std::size_t at) {
  if (at + bytes.size() > out.size()) fail("more bytes than the block");
  bytes.copy_to(out.data() + at);
}

asio::awaitable<std::size_t> raw(const WorkerClient& client, std::int64_t block,
                                 std::vector<std::byte>& out) {
  auto stream = co_await client.read_block(block, 0, kBlock, kChunk);
  if (!stream) fail(stream.error().to_string());
  std::size_t got = 0;
  for (;;) {
    auto item = co_await stream->responses.next();
    if (!item) fail("raw read failed");
    if (!item->has_value()) break;
    copy_into((*item)->data, out, got);
    got += (*item)->data.size();
    pb::block::ReadRequest ack;
    ack.set_offset_received(static_cast<std::int64_t>(got));
    stream->requests.try_push(std::move(ack));
    if (static_cast<std::int64_t>(got) >= kBlock) break;
  }
  co_return got;
}

asio::awaitable<std::size_t> direct(const WorkerClient& client, std::int64_t block,
                                    std::vector<std::byte>& out) {
  auto reader = co_await GrpcBlockReader::open(client, block, 0, kBlock, kChunk);
  if (!reader) fail(reader.error().to_string());
  auto all = co_await reader->read_all();
  if (!all) fail(all.error().to_string());
  copy_into(*all, out, 0);
  co_return all->size();
}

asio::awaitable<std::size_t> buffered(const WorkerClient& client, std::int64_t block,
                                      std::vector<std::byte>& out) {
  auto reader = co_await GrpcBlockReader::open_buffered(client, block, 0, kBlock, kChunk,
                                                        std::nullopt, BufferedReadSettings{});
  if (!reader) fail(reader.error().to_string());
  std::size_t got = 0;
  for (;;) {
    auto chunk = co_await reader->read_chunk();
    if (!chunk) fail(chunk.error().to_string());
    if (!chunk->has_value()) break;
    copy_into(**chunk, out, got);
    got += (*chunk)->size();
  }
  co_return got;
}

asio::awaitable<std::size_t> positioned(const WorkerClient& client, std::int64_t block,
                                        std::vector<std::byte>& out) {
  auto all = co_await GrpcBlockReader::positioned_read(client, block, 0, kBlock, kChunk);
  if (!all) fail(all.error().to_string());
  copy_into(*all, out, 0);
  co_return all->size();
}

asio::awaitable<std::size_t> direct_into(const WorkerClient& client, std::int64_t block,
                                         std::vector<std::byte>& out) {
  auto reader = co_await GrpcBlockReader::open(client, block, 0, kBlock, kChunk);
  if (!reader) fail(reader.error().to_string());
  auto n = co_await reader->read_into(out);
  if (!n) fail(n.error().to_string());
  co_return *n;
}

asio::awaitable<std::size_t> positioned_into(const WorkerClient& client, std::int64_t block,
                                             std::vector<std::byte>& out) {
  auto n = co_await GrpcBlockReader::positioned_read_into(client, block, 0, kBlock, kChunk, out);
  if (!n) fail(n.error().to_string());
  co_return *n;
}

// Writes: the block's bytes sent in 1 MiB chunks, each copied once into a
// new slice, then a flush and a close: a bare WriteBlockHandle against
// GrpcBlockWriter.
asio::awaitable<std::size_t> raw_write(const WorkerClient& client, const std::string& data) {
  WriteBlockHandle handle = client.write_block(7, kBlock, 0);
  for (std::int64_t at = 0; at < kBlock; at += kChunk) {
    if (!co_await handle.send_data(grpc::Slice(data.data() + at, kChunk))) fail("raw send");
  }
  if (!co_await handle.send_flush()) fail("raw flush");
  auto ack = co_await handle.next();
  if (!ack || !ack->has_value()) fail("raw flush answer");
  if (!co_await handle.close()) fail("raw close");
  co_return static_cast<std::size_t>((*ack)->offset());
}

asio::awaitable<std::size_t> writer_write(const WorkerClient& client, const std::string& data) {
  auto writer =
      co_await GrpcBlockWriter::open(client, 7, kBlock, std::nullopt, kWriteRequestBlock, false);
  if (!writer) fail(writer.error().to_string());
  const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
  for (std::int64_t at = 0; at < kBlock; at += kChunk) {
    auto sent = co_await writer->write_chunk(std::span(bytes + at, kChunk));
    if (!sent) fail(sent.error().to_string());
  }
  auto acked = co_await writer->flush();
  if (!acked) fail(acked.error().to_string());
  auto closed = co_await writer->close();
  if (!closed) fail(closed.error().to_string());
  co_return static_cast<std::size_t>(*acked);
}

// Runs road 0..n-1 once per round (round 0 warms up) and prints each road's
// median with its ratio to road 0. `run` returns the road's name.
void measure(const char* title, int rounds, std::size_t n,
             const std::function<const char*(std::size_t)>& run) {
  std::vector<std::vector<double>> times(n);
  std::vector<const char*> names(n);
  for (int r = 0; r < rounds + 1; ++r) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto start = Clock::now();
      names[i] = run(i);
      if (r > 0) times[i].push_back(ms(Clock::now() - start));
    }
  }
  const double first = median(times[0]);
  std::printf("%s, %d rounds, medians\n", title, rounds);
  for (std::size_t i = 0; i < n; ++i) {
    const double m = median(times[i]);
    std::printf("  %-11s %8.1f ms  %7.1f MiB/s  ratio %.2f\n", names[i], m, 64.0 / (m / 1000.0),
                first / m);
    if (i > 0) {
      bench::report(std::string(title) + ": " + names[i] + " vs " + names[0],
                    bench::figure(64.0 / (m / 1000.0), "MiB/s", 0),
                    bench::figure(64.0 / (first / 1000.0), "MiB/s", 0), first / m, "-");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }

  fake::FakeCluster cluster;
  std::string data(kBlock, '\0');
  for (std::int64_t i = 0; i < kBlock; i += 4096) data[i] = static_cast<char>(i >> 12);
  const std::int64_t block = cluster.put_file("/bench", data, kBlock).block_ids(0);
  KorvaneConfig config;
  config.master_addr = cluster.master_address(0);
  config.auth_type = AuthType::NoSasl;
  auto made = rt::block_on(WorkerClient::connect(cluster.worker_address(0), config));
  if (!made) fail(made.error().to_string());
  const WorkerClient client = *made;

  using Road = std::function<asio::awaitable<std::size_t>(const WorkerClient&, std::int64_t,
                                                          std::vector<std::byte>&)>;
  const std::pair<const char*, Road> roads[] = {{"raw", raw},
                                                {"direct", direct},
                                                {"buffered", buffered},
                                                {"positioned", positioned},
                                                {"direct_into", direct_into},
                                                {"pos_into", positioned_into}};
  std::vector<std::byte> out(static_cast<std::size_t>(kBlock));
  measure("64 MiB block read", rounds, std::size(roads), [&](std::size_t i) {
    const std::size_t got = rt::block_on(roads[i].second(client, block, out));
    if (got != static_cast<std::size_t>(kBlock)) fail(std::string(roads[i].first) + ": short");
    if (std::memcmp(out.data(), data.data(), data.size()) != 0) {
      fail(std::string(roads[i].first) + ": wrong bytes");
    }
    return roads[i].first;
  });

  using WriteRoad =
      std::function<asio::awaitable<std::size_t>(const WorkerClient&, const std::string&)>;
  const std::pair<const char*, WriteRoad> writes[] = {{"raw", raw_write}, {"writer", writer_write}};
  measure("64 MiB block write", rounds, std::size(writes), [&](std::size_t i) {
    const std::size_t acked = rt::block_on(writes[i].second(client, data));
    if (acked != static_cast<std::size_t>(kBlock)) fail(std::string(writes[i].first) + ": ack");
    if (cluster.block(7) != data) fail(std::string(writes[i].first) + ": wrong block");
    return writes[i].first;
  });
  return 0;
}
