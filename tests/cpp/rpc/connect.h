#pragma once

// A connected channel to a test server, or an exception (the tests that use
// it are about calls, not about connecting).

#include <stdexcept>
#include <utility>

#include "rpc/channel.h"
#include "testing/support/loopback_server.h"
#include "testing/support/run.h"

namespace korvane::testing {

inline rpc::Channel connect(const LoopbackServer& server, rpc::ChannelOptions options = {}) {
  options.address = server.address();
  auto made = run_outside_runtime(rpc::connect_channel(std::move(options)));
  if (!made) throw std::runtime_error("connect failed");
  return *made;
}

}  // namespace korvane::testing
