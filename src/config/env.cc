#include "config/env.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "config/master_uri.h"
#include "config/split_list.h"
#include "config/value_kinds.h"
#include "log/log.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace korvane {

using namespace config;

namespace {

constexpr std::string_view kTarget = "korvane_sdk::config";

// A variable's value when it is set, non-empty and valid UTF-8.
std::optional<std::string> read_var(const char* name) {
  std::optional<std::string> value = utf8_env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

template <class Setter>
void apply(const char* name, Setter setter) {
  if (auto v = read_var(name)) setter(std::string_view(*v));
}

// A single address always leaves exactly one master: any list that the
// properties or a URI gave is emptied.
void set_masters(KorvaneConfig& c, std::vector<std::string> addresses) {
  c.master_addr = addresses.front();
  if (addresses.size() >= 2) {
    c.master_addrs = std::move(addresses);
  } else {
    c.master_addrs.clear();
  }
}

void apply_master_addr(KorvaneConfig& c, std::string_view value) {
  if (text::trim_start(value).starts_with("kvn://")) {
    auto uri = parse_kvn_uri(text::trim(value));
    if (!uri) {
      KLOG_WARN(kTarget, "ignoring malformed KORVANE_MASTER_ADDR URI " + std::string(value) + ": " +
                             uri.error().to_string() +
                             "; existing master address configuration is retained");
      return;
    }
    set_masters(c, std::move(uri->addresses));
    if (!uri->root.empty()) c.root = std::move(uri->root);
    return;
  }
  std::vector<std::string> pieces = split_list(value);
  if (!pieces.empty()) set_masters(c, std::move(pieces));
}

}  // namespace

KorvaneConfig& KorvaneConfig::apply_env_overrides() {
  KorvaneConfig& c = *this;
  using V = std::string_view;

  // Masters, writing, authentication and the configuration service.
  apply("KORVANE_MASTER_ADDR", [&](V v) { apply_master_addr(c, v); });
  apply("KORVANE_WRITE_TYPE", [&](V v) { set_enum(v, c.write_type, parse_write_type); });
  apply("KORVANE_BLOCK_SIZE", [&](V v) { set_count(v, c.block_size); });
  apply("KORVANE_CHUNK_SIZE", [&](V v) { set_count(v, c.chunk_size); });
  apply("KORVANE_AUTH_TYPE", [&](V v) { set_enum(v, c.auth_type, parse_auth_type); });
  apply("KORVANE_AUTH_USERNAME", [&](V v) { set_text(v, c.auth_username); });
  apply("KORVANE_CONFIG_MANAGER_RPC_ADDRESSES", [&](V v) { set_list(v, c.config_manager_addrs); });
  apply("KORVANE_CONFIG_RPC_PORT", [&](V v) { set_port(v, c.config_rpc_port); });
  apply("KORVANE_TRANSPARENT_ACCELERATION_ENABLED",
        [&](V v) { set_exact_flag(v, c.transparent_acceleration_enabled); });
  apply("KORVANE_TRANSPARENT_ACCELERATION_VEYRANGER_ENABLED",
        [&](V v) { set_exact_flag(v, c.transparent_acceleration_veyranger_enabled); });
  apply("KORVANE_AUTHORIZATION_PERMISSION_ENABLED",
        [&](V v) { set_exact_flag(v, c.authorization_permission_enabled); });
  apply("KORVANE_LOGIN_IMPERSONATION_USERNAME",
        [&](V v) { set_text(v, c.impersonation_username); });

  // Metrics and pushgateway.
  apply("KORVANE_USER_METRICS_COLLECTION_ENABLED", [&](V v) { set_flag(v, c.metrics_enabled); });
  apply("KORVANE_USER_METRICS_HEARTBEAT_INTERVAL_MS",
        [&](V v) { set_ms(v, c.metrics_heartbeat_interval, 1000); });
  apply("KORVANE_USER_APP_ID", [&](V v) { set_text(v, c.app_id); });
  apply("KORVANE_METRICS_PUSHGATEWAY_ENABLED", [&](V v) { set_flag(v, c.pushgateway_enabled); });
  apply("KORVANE_METRICS_PUSHGATEWAY_ENDPOINT", [&](V v) { set_text(v, c.pushgateway_endpoint); });
  apply("KORVANE_METRICS_PUSHGATEWAY_PUSH_INTERVAL_MS",
        [&](V v) { set_ms(v, c.pushgateway_push_interval, 1000); });
  apply("KORVANE_METRICS_PUSHGATEWAY_JOB", [&](V v) { set_text(v, c.pushgateway_job); });
  apply("KORVANE_METRICS_PUSHGATEWAY_INSTANCE", [&](V v) { set_text(v, c.pushgateway_instance); });

  // Page cache.
  apply("KORVANE_USER_CLIENT_CACHE_ENABLED", [&](V v) { set_flag(v, c.cache_enabled); });
  apply("KORVANE_USER_CLIENT_CACHE_PAGE_SIZE",
        [&](V v) { set_count(v, c.cache_page_size, Zero::Ignored); });
  apply("KORVANE_USER_CLIENT_CACHE_SIZE", [&](V v) { set_count(v, c.cache_size); });
  apply("KORVANE_USER_CLIENT_CACHE_DIRS", [&](V v) { set_list(v, c.cache_dirs); });
  apply("KORVANE_USER_CLIENT_CACHE_EVICTION_POLICY",
        [&](V v) { set_enum(v, c.cache_eviction_policy, parse_eviction_policy); });
  apply("KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_ENABLED",
        [&](V v) { set_flag(v, c.cache_async_write_enabled); });
  apply("KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_THREADS",
        [&](V v) { set_count(v, c.cache_async_write_threads, Zero::Ignored); });
  apply("KORVANE_USER_CLIENT_CACHE_QUOTA_ENABLED",
        [&](V v) { set_flag(v, c.cache_quota_enabled); });
  apply("KORVANE_USER_CLIENT_CACHE_TTL_SECONDS", [&](V v) { set_count(v, c.cache_ttl_seconds); });
  apply("KORVANE_USER_CLIENT_CACHE_SEQUENTIAL_READ_ENABLED",
        [&](V v) { set_flag(v, c.cache_sequential_read_enabled); });
  apply("KORVANE_USER_CLIENT_CACHE_URING_ENABLED",
        [&](V v) { set_flag(v, c.cache_uring_enabled); });
  apply("KORVANE_USER_CLIENT_CACHE_URING_QUEUE_DEPTH",
        [&](V v) { set_count(v, c.cache_uring_queue_depth, Zero::Ignored); });
  apply("KORVANE_USER_CLIENT_CACHE_URING_THREAD_COUNT",
        [&](V v) { set_count(v, c.cache_uring_thread_count, Zero::Ignored); });

  // Pools, the file-information cache and short-circuit reads.
  apply("KORVANE_WORKER_CONNECTION_POOL_SIZE",
        [&](V v) { set_count(v, c.worker_pool_size, Zero::BecomesOne); });
  apply("KORVANE_MASTER_CONNECTION_POOL_SIZE",
        [&](V v) { set_count(v, c.master_pool_size, Zero::BecomesOne); });
  apply("KORVANE_MASTER_POOL_SCHEDULE",
        [&](V v) { set_enum(v, c.master_pool_schedule, parse_master_pool_schedule); });
  apply("KORVANE_FILE_INFO_CACHE_TTL_MS", [&](V v) { set_ms(v, c.file_info_cache_ttl); });
  apply("KORVANE_FILE_INFO_CACHE_CAPACITY",
        [&](V v) { set_count(v, c.file_info_cache_capacity, Zero::BecomesOne); });
  apply("KORVANE_SHORT_CIRCUIT_ENABLED", [&](V v) { set_flag(v, c.short_circuit_enabled); });
  apply("KORVANE_SHORT_CIRCUIT_CACHE_CAPACITY",
        [&](V v) { set_count(v, c.short_circuit_cache_capacity); });
  apply("KORVANE_SHORT_CIRCUIT_CACHE_TTL_MS", [&](V v) { set_ms(v, c.short_circuit_cache_ttl); });
  apply("KORVANE_SHORT_CIRCUIT_NEG_CACHE_TTL_MS",
        [&](V v) { set_ms(v, c.short_circuit_neg_cache_ttl); });
  apply("KORVANE_SHORT_CIRCUIT_ADVISE", [&](V v) { set_text(v, c.short_circuit_advise); });
  apply("KORVANE_SHORT_CIRCUIT_PREFETCH_ENABLED",
        [&](V v) { set_flag(v, c.short_circuit_prefetch_enabled); });
  apply("KORVANE_SHORT_CIRCUIT_PREFETCH_COALESCE_GAP",
        [&](V v) { set_count(v, c.short_circuit_prefetch_coalesce_gap); });
  apply("KORVANE_SHORT_CIRCUIT_PREFETCH_MAX_BATCH",
        [&](V v) { set_count(v, c.short_circuit_prefetch_max_batch); });
  apply("KORVANE_SHORT_CIRCUIT_MIN_BLOCK_SIZE",
        [&](V v) { set_signed(v, c.short_circuit_min_block_size); });
  apply("KORVANE_SHORT_CIRCUIT_SIGBUS_HANDLER",
        [&](V v) { set_flag(v, c.short_circuit_sigbus_handler); });
  apply("KORVANE_SHORT_CIRCUIT_THP", [&](V v) { set_flag(v, c.short_circuit_thp); });
  return c;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

KorvaneConfig with_env_overrides(KorvaneConfig config) {
  config.apply_env_overrides();
  return config;
}

}  // namespace korvane
