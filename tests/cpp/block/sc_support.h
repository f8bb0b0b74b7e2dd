#pragma once

// Helpers of the short-circuit suites: worker clients made straight over the
// call layer (one authenticated connection per acquire), and a scope that
// takes away this thread's right to bypass file permissions, so that a test
// run as root still meets EACCES.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "auth/auth_settings.h"
#include "auth/authenticator.h"
#include "block/short_circuit/local_block.h"
#include "config/korvane_config.h"
#include "rpc/channel.h"

namespace korvane::testing {

class DirectWorkerClients final : public LocalWorkerClients {
 public:
  explicit DirectWorkerClients(KorvaneConfig config) : config_(std::move(config)) {}

  boost::asio::awaitable<Result<std::shared_ptr<LocalBlockOpener>>> acquire(
      std::string address) override {
    ++acquires;
    rpc::ChannelOptions options;
    options.address = address;
    options.connect_timeout = config_.connect_timeout;
    options.request_timeout = config_.request_timeout;
    auto channel = co_await rpc::connect_channel(options);
    if (!channel) co_return SdkError::from_transport(channel.error());
    auto auth = co_await authenticate_channel(*channel, AuthSettings::from_config(config_));
    if (!auth) co_return std::move(auth).error();
    co_return std::shared_ptr<LocalBlockOpener>(std::make_shared<WorkerLocalBlockOpener>(
        make_connection(address, std::move(auth).value())));
  }

  // Every acquire connects anew: nothing to forget.
  void note_failure(const std::string&, const SdkError&) override {}

  std::atomic<int> acquires{0};

 private:
  KorvaneConfig config_;
};

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this thread's
// effective set (capabilities are per thread) and restores them on exit.
class NoPermissionBypass {
 public:
  NoPermissionBypass() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    const std::uint32_t mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    reduced[0].effective &= ~mask;
    if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset");
  }
  ~NoPermissionBypass() { ::syscall(SYS_capset, &header_, saved_); }
  NoPermissionBypass(const NoPermissionBypass&) = delete;
  NoPermissionBypass& operator=(const NoPermissionBypass&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

}  // namespace korvane::testing
