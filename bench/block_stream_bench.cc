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

#include "client/worker.h"
#include "config/korvane_config.h"
#include "fake_cluster/fake_cluster.h"
#include "io/reader.h"
#include "rt/block_on.h"

namespace {

using namespace korvane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBlock = 64 << 20;
constexpr std::int64_t kChunk = 1 << 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  std::vector<std::vector<double>> times(std::size(roads));
  for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up
    for (std::size_t i = 0; i < std::size(roads); ++i) {
      const auto start = Clock::now();
      const std::size_t got = rt::block_on(roads[i].second(client, block, out));
      const double t = ms(Clock::now() - start);
      if (got != static_cast<std::size_t>(kBlock)) fail(std::string(roads[i].first) + ": short");
      if (std::memcmp(out.data(), data.data(), data.size()) != 0) {
        fail(std::string(roads[i].first) + ": wrong bytes");
      }
      if (r > 0) times[i].push_back(t);
    }
  }
  const double raw_ms = median(times[0]);
  std::printf("64 MiB block, %d rounds, medians\n", rounds);
  for (std::size_t i = 0; i < std::size(roads); ++i) {
    const double m = median(times[i]);
    std::printf("  %-10s %8.1f ms  %7.1f MiB/s  ratio %.2f\n", roads[i].first, m,
                64.0 / (m / 1000.0), raw_ms / m);
  }
  return 0;
}
