#pragma once

// Local block open: asking a worker on this host for the file path of a
// block, which the worker keeps locked (neither truncated nor replaced) for
// as long as the OpenLocalBlock stream stays open.
//
// open_local_block sends one OpenLocalBlockRequest {block_id, capability
// when given, block_size as field 3}, waits for the first response and
// returns it with an OpenLocalBlockGuard that keeps the stream open. The
// response is handed on as received (path and block_size keep their
// presence; the caller rejects a response without a path). No time limit of
// its own: the channel's request time-out bounds the wait for the response
// head. Errors, in order:
//   the request cannot be sent     BlockIo "failed to send OpenLocalBlockRequest for block_id=<id>"
//   the call fails (not ready, refused, transport) or the stream fails
//                                  SdkError::from_status of the status
//   the stream ends without a message
//                                  BlockIo "OpenLocalBlock stream for block_id=<id> closed before
//                                  any response"
// Logs (target korvane_sdk::client::worker): INFO span "open_local_block"
// {block_id, block_size}; DEBUG "OpenLocalBlock granted local path" {block_id,
// path, block_size}. Cancelling the open releases the call; no lock survives.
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
#include "error.h"
#include "korvane/block.pb.h"
#include "korvane/file.pb.h"
#include "rpc/stubs.h"

namespace korvane {

// Keeps the worker's lock on one block while it lives. Move-only, one owner.
// Dropping it logs DEBUG "OpenLocalBlockGuard dropped — closing bidi stream,
// Worker will unlock block" {block_id}, half-closes the request stream (the
// worker sees its end and unlocks) and lets the call finish in the
// background; the drop never waits.
class OpenLocalBlockGuard {
 public:
  OpenLocalBlockGuard();  // holds nothing
  OpenLocalBlockGuard(std::int64_t block_id, rpc::OpenLocalBlockCall call,
                      ConnectionRef connection);
  OpenLocalBlockGuard(OpenLocalBlockGuard&&) noexcept;
  OpenLocalBlockGuard& operator=(OpenLocalBlockGuard&&) noexcept;
  OpenLocalBlockGuard(const OpenLocalBlockGuard&) = delete;
  ~OpenLocalBlockGuard();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t block_id() const;
  // Drops the lock now (as the destructor would).
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct LocalBlockGrant {
  pb::block::OpenLocalBlockResponse response;
  OpenLocalBlockGuard guard;
};

// The open over one connection; the guard keeps the connection (and so its
// channel and SASL session) alive.
boost::asio::awaitable<Result<LocalBlockGrant>> open_local_block(
    ConnectionRef connection, std::int64_t block_id, std::int64_t block_size,
    std::optional<pb::file::Capability> capability = std::nullopt);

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
};

// A LocalBlockOpener over one connection.
class ConnectionLocalBlockOpener final : public LocalBlockOpener {
 public:
  explicit ConnectionLocalBlockOpener(ConnectionRef connection)
      : connection_(std::move(connection)) {}
  boost::asio::awaitable<Result<LocalBlockGrant>> open_local_block(
      std::int64_t block_id, std::int64_t block_size,
      std::optional<pb::file::Capability> capability) override {
    return korvane::open_local_block(connection_, block_id, block_size, std::move(capability));
  }

 private:
  ConnectionRef connection_;
};

}  // namespace korvane
