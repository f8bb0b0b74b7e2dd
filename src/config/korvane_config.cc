/*
 * Builds the default record, resolves its list of masters and checks a finished record.
 * Construction does not validate: a caller lays its settings over the defaults and then calls
 * validate, which stops at the first failure, so the order of the checks decides which message
 * appears.
 */
#include "config/korvane_config.h"

#include <algorithm>
#include <cstdio>

#include "config/env.h"
#include "rt/settings.h"

namespace korvane {

namespace {

std::string ms_text(Duration d) { return std::to_string(duration_to_ms(d)); }

}  // namespace

std::string default_login_user() {
  if (auto user = utf8_env("USER")) return *user;
  if (auto user = utf8_env("USERNAME")) return *user;
  return "unknown";
}

namespace {

std::uint64_t default_worker_pool_size() {
  // The CPU count is read once: every configuration record asks for it.
  static const std::uint64_t cpus = rt::available_cpus().value_or(1);
  // With 16 CPUs the pool size is 4, with 2 it is 2, and with an unknown count it is 1.
  return std::min<std::uint64_t>(cpus, 4);
}

}  // namespace

// These initialisers replace the ones in the class, so the 1 written there for worker_pool_size
// never takes effect. The other fields keep their in-class defaults.
KorvaneConfig::KorvaneConfig()
    : worker_pool_size(default_worker_pool_size()), auth_username(default_login_user()) {}

KorvaneConfig KorvaneConfig::with_masters(std::vector<std::string> addresses) {
  if (addresses.empty()) {
    // Every caller checks first; reaching this is a bug in the caller.
    std::fputs("master addresses must not be empty\n", stderr);
    std::abort();
  }
  KorvaneConfig config;
  config.master_addr = addresses.front();
  // Even a single address is stored in the list, while set_masters in env.cc clears the list for
  // one. master_addresses() gives the same answer for both, but operator== tells the records
  // apart.
  config.master_addrs = std::move(addresses);
  return config;
}

std::vector<std::string> KorvaneConfig::master_addresses() const {
  if (!master_addrs.empty()) return master_addrs;
  return {master_addr};
}

Result<void> check_block_size(std::uint64_t block_size) {
  if (block_size == 0) return SdkError::config("block_size must be > 0");
  return {};
}

Result<void> check_chunk_size(std::uint64_t chunk_size) {
  if (chunk_size == 0) return SdkError::config("chunk_size must be > 0");
  return {};
}

Result<void> KorvaneConfig::validate_sizes() const {
  if (auto r = check_block_size(block_size); !r) return r;
  return check_chunk_size(chunk_size);
}

Result<void> KorvaneConfig::validate() const {
  if (master_addr.empty() && master_addrs.empty()) {
    return SdkError::config(
        "at least one master address must be provided (master_addr or master_addrs)");
  }
  // An empty master_addr beside a filled list passes, since master_addresses() then ignores it.
  if (std::any_of(master_addrs.begin(), master_addrs.end(),
                  [](const std::string& a) { return a.empty(); })) {
    return SdkError::config("master_addrs contains an empty address");
  }
  // Zero sizes must be refused first: a chunk_size of 0 would pass the comparison below. Equal
  // sizes are allowed.
  if (auto r = validate_sizes(); !r) return r;
  if (chunk_size > block_size) return SdkError::config("chunk_size must be <= block_size");

  const Duration one_second = std::chrono::seconds(1);
  if (metrics_heartbeat_interval < one_second) {
    return SdkError::config("metrics_heartbeat_interval must be >= 1000ms (got " +
                            ms_text(metrics_heartbeat_interval) + "ms)");
  }
  if (metrics_heartbeat_timeout < one_second) {
    return SdkError::config("metrics_heartbeat_timeout must be >= 1000ms (got " +
                            ms_text(metrics_heartbeat_timeout) + "ms)");
  }
  // Equality fails too. An interval of exactly 1000ms passes its own check but always fails here,
  // because the timeout is at least 1000ms by now.
  if (metrics_heartbeat_timeout >= metrics_heartbeat_interval) {
    return SdkError::config("metrics_heartbeat_timeout (" + ms_text(metrics_heartbeat_timeout) +
                            "ms) must be < metrics_heartbeat_interval (" +
                            ms_text(metrics_heartbeat_interval) +
                            "ms) to prevent in-flight RPCs from piling up across ticks");
  }
  return {};
}

}  // namespace korvane
