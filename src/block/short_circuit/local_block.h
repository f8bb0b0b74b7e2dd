#pragma once

// Local block open, as the short-circuit factory sees it: asking a worker on
// this host for the file path of a block, which the worker keeps locked
// (neither truncated nor replaced) for as long as the OpenLocalBlock stream
// stays open. The call itself, its texts and its guard are the worker
// client's (WorkerClient::open_local_block in client/worker.h).
//
// The factory reaches workers through LocalWorkerClients (the worker client
// pool in production) and LocalBlockOpener (one worker client), so that it
// does not depend on how clients are pooled.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/connection.h"
#include "client/worker.h"
#include "error.h"
#include "korvane/file.pb.h"

namespace korvane {

// The worker's answer and the guard that keeps its lock.
using LocalBlockGrant = LocalBlockOpen;

// One worker client, as the short-circuit factory uses it.
class LocalBlockOpener {
 public:
  virtual ~LocalBlockOpener() = default;
  virtual boost::asio::awaitable<Result<LocalBlockGrant>> open_local_block(
      std::int64_t block_id, std::int64_t block_size,
      std::optional<pb::file::Capability> capability) = 0;
};

// The worker clients the factory may take, by "host:port".
class LocalWorkerClients {
 public:
  virtual ~LocalWorkerClients() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<LocalBlockOpener>>> acquire(
      std::string address) = 0;
  // An open on a client acquired for `address` failed with `error`: what it
  // says of the worker is judged as on every road (io/worker_health.h), so
  // that a refused session or a silent worker is not handed out again.
  virtual void note_failure(const std::string& address, const SdkError& error) = 0;
};

// A LocalBlockOpener over one worker client.
class WorkerLocalBlockOpener final : public LocalBlockOpener {
 public:
  explicit WorkerLocalBlockOpener(WorkerClient client) : client_(std::move(client)) {}
  // A client over an existing connection.
  explicit WorkerLocalBlockOpener(ConnectionRef connection)
      : client_(connection->address, connection) {}
  boost::asio::awaitable<Result<LocalBlockGrant>> open_local_block(
      std::int64_t block_id, std::int64_t block_size,
      std::optional<pb::file::Capability> capability) override {
    return client_.open_local_block(block_id, block_size, std::move(capability));
  }

 private:
  WorkerClient client_;
};

}  // namespace korvane
