#pragma once

// What the suites of the file reads share: deterministic file content and a
// context on the fake cluster, with one or two workers.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "context.h"
#include "fake_cluster/fixture.h"
#include "korvane/block.pb.h"
#include "testing/support/cluster.h"
#include "testing/support/context.h"

namespace korvane::testing {

// Deterministic content with no short period.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed) % 256);
  return s;
}

// UFS read options as text for comparisons; "<none>" when absent.
inline std::string options_text(const std::optional<pb::block::UfsBlockReadOptions>& options) {
  return options ? options->ShortDebugString() : "<none>";
}

// A ReadBlock fault script.
inline fake::Fault read_fault(fake::Fault::Action action, std::int64_t bytes = 0,
                              std::int64_t after_messages = 0, int code = 14) {
  fake::Fault f;
  f.method = "ReadBlock";
  f.message = "injected";
  f.action = action;
  f.bytes = bytes;
  f.after_messages = after_messages;
  f.code = code;
  return f;
}

// A context on the fake cluster that reads its configuration from the test
// alone (no properties file, no metrics).
class ContextReadTest : public fake::FakeClusterTest {
 protected:
  // Several chunks per block of the suites' 64 KiB blocks, and one pooled
  // client per worker: the one a test expires.
  KorvaneConfig config() {
    KorvaneConfig c = config_for(cluster());
    c.metrics_enabled = false;
    c.chunk_size = 16 << 10;
    c.worker_pool_size = 1;
    return c;
  }

  std::shared_ptr<FileSystemContext> connect(const KorvaneConfig& c) { return connect_with(c); }
  std::shared_ptr<FileSystemContext> connect() { return connect(config()); }

  std::string data;
  std::shared_ptr<FileSystemContext> ctx;
};

// Two workers that require authentication. put_and_connect(n, block_size)
// puts "/f" of n bytes and connects; `first` is the worker the snapshot
// routes its first block to.
template <class Base>
class TwoWorkerReadTest : public Base {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.workers = 2;
    o.require_auth = true;
    return o;
  }
  void put_and_connect(std::size_t n, std::int64_t block_size) {
    this->data = pattern(n);
    const std::int64_t block = this->cluster().put_file("/f", this->data, block_size).block_ids(0);
    this->ctx = this->connect();
    ASSERT_TRUE(this->ctx);
    auto worker = this->ctx->router()->worker_snapshot().select_worker_for_block(block);
    ASSERT_TRUE(worker.ok());
    first = static_cast<int>(worker->id()) - 1;
  }
  static std::string server(int i) { return "worker" + std::to_string(i); }

  int first = 0;
};

}  // namespace korvane::testing
