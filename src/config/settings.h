#pragma once

// The configuration settings: one row per KorvaneConfig field that a property
// key and an environment variable set, with how each source reads its value.
// The properties parser (properties.cc) and the environment overrides
// (env.cc) both walk this table; where the two sources read a field
// differently (byte-size suffixes, exact flags, zero), the difference is in
// the row, side by side.
//
// Not rows: the master keys, which act together (korvane.master.rpc.addresses,
// korvane.master.hostname and korvane.master.rpc.port; KORVANE_MASTER_ADDR,
// which also takes a "kvn://" URI): see properties.cc and env.cc. No key or
// variable sets root, use_vpc_mapping, the time-outs of master channels,
// discovery and authentication, metrics_heartbeat_timeout or the block-read
// settings.
//
// Values from properties arrive trimmed; variable values are read exactly as
// set (an empty or non-UTF-8 one counts as unset). A value that its kind
// rejects leaves the field alone, silently.

#include <iterator>
#include <string_view>
#include <variant>

#include "config/korvane_config.h"
#include "config/value_kinds.h"

namespace korvane::config {

// The field a setting writes: a member of one of the types the value kinds
// can read.
using SettingField = std::variant<
    bool KorvaneConfig::*, std::string KorvaneConfig::*,
    std::optional<std::string> KorvaneConfig::*, std::vector<std::string> KorvaneConfig::*,
    std::uint64_t KorvaneConfig::*, std::int64_t KorvaneConfig::*, std::uint16_t KorvaneConfig::*,
    Duration KorvaneConfig::*, std::optional<WriteType> KorvaneConfig::*, AuthType KorvaneConfig::*,
    EvictionPolicy KorvaneConfig::*, MasterPoolSchedule KorvaneConfig::*>;

// A source's name for the setting (a property key or an environment
// variable) and how that source's value is read.
struct SettingSource {
  std::string_view name;
  ValueKind kind;
};

struct Setting {
  SettingField field;
  SettingSource property;
  SettingSource env;
};

namespace settings_table {
using C = KorvaneConfig;
using K = ValueKind;

inline constexpr Setting kSettings[] = {
    // Authentication and the configuration service.
    {.field = &C::config_manager_addrs,
     .property = {"korvane.config.manager.rpc.addresses", K::List},
     .env = {"KORVANE_CONFIG_MANAGER_RPC_ADDRESSES", K::List}},
    {.field = &C::config_rpc_port,
     .property = {"korvane.config.rpc.port", K::Port},
     .env = {"KORVANE_CONFIG_RPC_PORT", K::Port}},
    {.field = &C::auth_type,
     .property = {"korvane.security.authentication.type", K::Enum},
     .env = {"KORVANE_AUTH_TYPE", K::Enum}},
    {.field = &C::authorization_permission_enabled,
     .property = {"korvane.security.authorization.permission.enabled", K::Flag},
     .env = {"KORVANE_AUTHORIZATION_PERMISSION_ENABLED", K::ExactFlag}},
    {.field = &C::impersonation_username,
     .property = {"korvane.security.login.impersonation.username", K::Text},
     .env = {"KORVANE_LOGIN_IMPERSONATION_USERNAME", K::Text}},
    {.field = &C::auth_username,
     .property = {"korvane.security.login.username", K::Text},
     .env = {"KORVANE_AUTH_USERNAME", K::Text}},
    {.field = &C::transparent_acceleration_enabled,
     .property = {"korvane.user.client.transparent_acceleration.enabled", K::Flag},
     .env = {"KORVANE_TRANSPARENT_ACCELERATION_ENABLED", K::ExactFlag}},
    {.field = &C::transparent_acceleration_veyranger_enabled,
     .property = {"korvane.user.client.transparent_acceleration.veyranger.enabled", K::Flag},
     .env = {"KORVANE_TRANSPARENT_ACCELERATION_VEYRANGER_ENABLED", K::ExactFlag}},
    // Writing, metrics and pushgateway. Byte counts take suffixes only as properties.
    {.field = &C::write_type,
     .property = {"korvane.user.file.writetype.default", K::Enum},
     .env = {"KORVANE_WRITE_TYPE", K::Enum}},
    {.field = &C::block_size,
     .property = {"korvane.user.block.size.bytes.default", K::Size},
     .env = {"KORVANE_BLOCK_SIZE", K::Count}},
    {.field = &C::chunk_size,
     .property = {"korvane.user.network.data.transfer.chunk.size", K::Size},
     .env = {"KORVANE_CHUNK_SIZE", K::Count}},
    {.field = &C::metrics_enabled,
     .property = {"korvane.user.metrics.collection.enabled", K::Flag},
     .env = {"KORVANE_USER_METRICS_COLLECTION_ENABLED", K::Flag}},
    {.field = &C::metrics_heartbeat_interval,
     .property = {"korvane.user.metrics.heartbeat.interval", K::Ms1000},
     .env = {"KORVANE_USER_METRICS_HEARTBEAT_INTERVAL_MS", K::Ms1000}},
    {.field = &C::app_id,
     .property = {"korvane.user.app.id", K::Text},
     .env = {"KORVANE_USER_APP_ID", K::Text}},
    {.field = &C::pushgateway_enabled,
     .property = {"korvane.metrics.pushgateway.enabled", K::Flag},
     .env = {"KORVANE_METRICS_PUSHGATEWAY_ENABLED", K::Flag}},
    {.field = &C::pushgateway_endpoint,
     .property = {"korvane.metrics.pushgateway.endpoint", K::Text},
     .env = {"KORVANE_METRICS_PUSHGATEWAY_ENDPOINT", K::Text}},
    {.field = &C::pushgateway_push_interval,
     .property = {"korvane.metrics.pushgateway.push.interval", K::Ms1000},
     .env = {"KORVANE_METRICS_PUSHGATEWAY_PUSH_INTERVAL_MS", K::Ms1000}},
    {.field = &C::pushgateway_job,
     .property = {"korvane.metrics.pushgateway.job", K::Text},
     .env = {"KORVANE_METRICS_PUSHGATEWAY_JOB", K::Text}},
    {.field = &C::pushgateway_instance,
     .property = {"korvane.metrics.pushgateway.instance", K::Text},
     .env = {"KORVANE_METRICS_PUSHGATEWAY_INSTANCE", K::Text}},
    // Page cache.
    {.field = &C::cache_enabled,
     .property = {"korvane.user.client.cache.enabled", K::Flag},
     .env = {"KORVANE_USER_CLIENT_CACHE_ENABLED", K::Flag}},
    {.field = &C::cache_page_size,
     .property = {"korvane.user.client.cache.page.size", K::Size},
     .env = {"KORVANE_USER_CLIENT_CACHE_PAGE_SIZE", K::CountNz}},
    {.field = &C::cache_size,
     .property = {"korvane.user.client.cache.size", K::Size0},
     .env = {"KORVANE_USER_CLIENT_CACHE_SIZE", K::Count}},
    {.field = &C::cache_dirs,
     .property = {"korvane.user.client.cache.dirs", K::List},
     .env = {"KORVANE_USER_CLIENT_CACHE_DIRS", K::List}},
    {.field = &C::cache_eviction_policy,
     .property = {"korvane.user.client.cache.eviction.policy", K::Enum},
     .env = {"KORVANE_USER_CLIENT_CACHE_EVICTION_POLICY", K::Enum}},
    {.field = &C::cache_async_write_enabled,
     .property = {"korvane.user.client.cache.async.write.enabled", K::Flag},
     .env = {"KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_ENABLED", K::Flag}},
    {.field = &C::cache_async_write_threads,
     .property = {"korvane.user.client.cache.async.write.threads", K::CountNz},
     .env = {"KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_THREADS", K::CountNz}},
    {.field = &C::cache_quota_enabled,
     .property = {"korvane.user.client.cache.quota.enabled", K::Flag},
     .env = {"KORVANE_USER_CLIENT_CACHE_QUOTA_ENABLED", K::Flag}},
    {.field = &C::cache_ttl_seconds,
     .property = {"korvane.user.client.cache.ttl.seconds", K::Count},
     .env = {"KORVANE_USER_CLIENT_CACHE_TTL_SECONDS", K::Count}},
    {.field = &C::cache_sequential_read_enabled,
     .property = {"korvane.user.client.cache.sequential.read.enabled", K::Flag},
     .env = {"KORVANE_USER_CLIENT_CACHE_SEQUENTIAL_READ_ENABLED", K::Flag}},
    {.field = &C::cache_uring_enabled,
     .property = {"korvane.user.client.cache.uring.enabled", K::Flag},
     .env = {"KORVANE_USER_CLIENT_CACHE_URING_ENABLED", K::Flag}},
    {.field = &C::cache_uring_queue_depth,
     .property = {"korvane.user.client.cache.uring.queue.depth", K::CountNz},
     .env = {"KORVANE_USER_CLIENT_CACHE_URING_QUEUE_DEPTH", K::CountNz}},
    {.field = &C::cache_uring_thread_count,
     .property = {"korvane.user.client.cache.uring.thread.count", K::CountNz},
     .env = {"KORVANE_USER_CLIENT_CACHE_URING_THREAD_COUNT", K::CountNz}},
    // Pools, the file-information cache and short-circuit reads.
    {.field = &C::worker_pool_size,
     .property = {"korvane.user.worker.connection.pool.size", K::Count1},
     .env = {"KORVANE_WORKER_CONNECTION_POOL_SIZE", K::Count1}},
    {.field = &C::master_pool_size,
     .property = {"korvane.user.master.connection.pool.size", K::Count1},
     .env = {"KORVANE_MASTER_CONNECTION_POOL_SIZE", K::Count1}},
    {.field = &C::master_pool_schedule,
     .property = {"korvane.user.master.pool.schedule", K::Enum},
     .env = {"KORVANE_MASTER_POOL_SCHEDULE", K::Enum}},
    {.field = &C::read_stall_timeout,
     .property = {"korvane.user.block.read.stall.timeout.ms", K::Ms},
     .env = {"KORVANE_BLOCK_READ_STALL_TIMEOUT_MS", K::Ms}},
    // The write bound: a send waits this long for room, a flush this long
    // for its acknowledgement plus the time its unacknowledged bytes take at
    // kFlushFloorRate (4 MiB/s, io/writer.h); never past the request time-out.
    {.field = &C::write_stall_timeout,
     .property = {"korvane.user.block.write.stall.timeout.ms", K::Ms},
     .env = {"KORVANE_BLOCK_WRITE_STALL_TIMEOUT_MS", K::Ms}},
    {.field = &C::file_info_cache_ttl,
     .property = {"korvane.user.file.info.cache.ttl.ms", K::Ms},
     .env = {"KORVANE_FILE_INFO_CACHE_TTL_MS", K::Ms}},
    {.field = &C::file_info_cache_capacity,
     .property = {"korvane.user.file.info.cache.capacity", K::Count1},
     .env = {"KORVANE_FILE_INFO_CACHE_CAPACITY", K::Count1}},
    {.field = &C::short_circuit_enabled,
     .property = {"korvane.user.short.circuit.enabled", K::Flag},
     .env = {"KORVANE_SHORT_CIRCUIT_ENABLED", K::Flag}},
    {.field = &C::short_circuit_cache_capacity,
     .property = {"korvane.client.short.circuit.cache.capacity", K::Count},
     .env = {"KORVANE_SHORT_CIRCUIT_CACHE_CAPACITY", K::Count}},
    {.field = &C::short_circuit_cache_ttl,
     .property = {"korvane.client.short.circuit.cache.ttl.ms", K::Ms},
     .env = {"KORVANE_SHORT_CIRCUIT_CACHE_TTL_MS", K::Ms}},
    {.field = &C::short_circuit_neg_cache_ttl,
     .property = {"korvane.client.short.circuit.neg.cache.ttl.ms", K::Ms},
     .env = {"KORVANE_SHORT_CIRCUIT_NEG_CACHE_TTL_MS", K::Ms}},
    {.field = &C::short_circuit_advise,
     .property = {"korvane.client.short.circuit.advise", K::Text},
     .env = {"KORVANE_SHORT_CIRCUIT_ADVISE", K::Text}},
    {.field = &C::short_circuit_prefetch_enabled,
     .property = {"korvane.client.short.circuit.prefetch.enabled", K::Flag},
     .env = {"KORVANE_SHORT_CIRCUIT_PREFETCH_ENABLED", K::Flag}},
    {.field = &C::short_circuit_prefetch_coalesce_gap,
     .property = {"korvane.client.short.circuit.prefetch.coalesce.gap", K::Count},
     .env = {"KORVANE_SHORT_CIRCUIT_PREFETCH_COALESCE_GAP", K::Count}},
    {.field = &C::short_circuit_prefetch_max_batch,
     .property = {"korvane.client.short.circuit.prefetch.max.batch", K::Count},
     .env = {"KORVANE_SHORT_CIRCUIT_PREFETCH_MAX_BATCH", K::Count}},
    {.field = &C::short_circuit_min_block_size,
     .property = {"korvane.client.short.circuit.min.block.size", K::Signed},
     .env = {"KORVANE_SHORT_CIRCUIT_MIN_BLOCK_SIZE", K::Signed}},
    {.field = &C::short_circuit_sigbus_handler,
     .property = {"korvane.client.short.circuit.sigbus.handler", K::Flag},
     .env = {"KORVANE_SHORT_CIRCUIT_SIGBUS_HANDLER", K::Flag}},
    {.field = &C::short_circuit_thp,
     .property = {"korvane.client.short.circuit.thp", K::Flag},
     .env = {"KORVANE_SHORT_CIRCUIT_THP", K::Flag}},
};
}  // namespace settings_table

using settings_table::kSettings;

// Every row's kinds fit its field's type.
constexpr bool kinds_fit_fields() {
  for (const Setting& s : kSettings) {
    const bool ok = std::visit(
        [&]<class T>(T KorvaneConfig::*) {
          return fits<T>(s.property.kind) && fits<T>(s.env.kind);
        },
        s.field);
    if (!ok) return false;
  }
  return true;
}
static_assert(kinds_fit_fields(), "kSettings: a value kind does not fit its field");

// No two rows share a field, a key or a variable.
constexpr bool no_repeats() {
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    for (std::size_t j = i + 1; j < std::size(kSettings); ++j) {
      const Setting& a = kSettings[i];
      const Setting& b = kSettings[j];
      if (a.field == b.field || a.property.name == b.property.name || a.env.name == b.env.name) {
        return false;
      }
    }
  }
  return true;
}
static_assert(no_repeats(), "kSettings: a field, key or variable appears twice");

// The environment variable of `field`'s row, for the process-wide readers
// that take the same variable before any configuration exists; empty when
// no row writes the field.
constexpr std::string_view env_variable_of(SettingField field) {
  for (const Setting& s : kSettings) {
    if (s.field == field) return s.env.name;
  }
  return {};
}

// Reads `value` into the setting's field of `config` by that source's kind;
// whether the field changed.
inline bool set_setting(const Setting& s, const SettingSource& source, std::string_view value,
                        KorvaneConfig& config) {
  return std::visit([&](auto member) { return set_value(source.kind, value, config.*member); },
                    s.field);
}

}  // namespace korvane::config
