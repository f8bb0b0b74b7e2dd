#pragma once

// KorvaneConfig: the one record of every client setting. A plain value: it
// owns its strings and lists and shares nothing, so a copy (clone()) is a
// full, independent deep copy. Every construction path starts from the
// defaults, lays properties, an address list or a "kvn://" URI over them and
// finally the KORVANE_* environment variables.
//
// The construction paths live with their concepts:
//   settings.h    the table of keys and variables, one row per field they set
//   properties.h  from_properties_str, parse_byte_size
//   env.h         apply_env_overrides
//   master_uri.h  parse_kvn_uri, from_uri
//   site_file.h   load (site properties search), from_properties_file
//   builder.h     build_config (the Python Config constructors)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/duration.h"
#include "config/enums.h"
#include "error.h"

namespace korvane {

struct ConfigLoadError;
struct MasterUriError;

// The default of both stall bounds (below).
inline constexpr Duration kDefaultStallTimeout = std::chrono::seconds(30);

struct KorvaneConfig {
  // The built-in defaults. Reads USER / USERNAME (login user) and the CPUs
  // available to the process (worker pool size); cannot fail.
  KorvaneConfig();

  // --- Masters and namespace ---
  // The master used when master_addrs is empty.
  std::string master_addr = "127.0.0.1:9200";
  // The masters of a multi-master cluster (discovery finds the primary).
  std::vector<std::string> master_addrs;
  std::uint64_t block_size = 64ull << 20;
  Duration connect_timeout = std::chrono::seconds(30);
  Duration request_timeout = std::chrono::seconds(300);
  // How long a block read may wait on its worker (the connect, the
  // stream's response head, the next chunk) before the worker counts as gone
  // and the read goes to another one; 0: the request time-out alone, which
  // bounds it as well.
  Duration read_stall_timeout = kDefaultStallTimeout;
  // The same for a block write (the connect, room in the stream, a flush's
  // acknowledgement). A write has no other worker to go to: it fails.
  Duration write_stall_timeout = kDefaultStallTimeout;
  bool use_vpc_mapping = false;
  // Root path taken from a "kvn://" URI.
  std::string root;
  // Absent: the user did not override the default write type.
  std::optional<WriteType> write_type;
  std::uint64_t chunk_size = 1ull << 20;

  // --- Sequential block reads (no keys) ---
  // Capacity, in messages, of the channel that buffers a sequential read.
  std::uint64_t read_buffer_messages = 16;
  // Bytes received after which the reader acknowledges the received offset.
  std::int64_t read_ack_bytes = 0;
  // Read-ahead window asked of the worker with a sequential read request.
  std::uint32_t read_prefetch_window = 8;
  // Chunks received after which the reader acknowledges the received offset.
  std::uint32_t read_ack_chunks = 1;

  // --- Connections and discovery ---
  std::uint64_t master_pool_size = 1;
  // Default: the CPUs available to the process, at most 4.
  std::uint64_t worker_pool_size = 1;
  Duration discovery_budget = std::chrono::seconds(120);
  Duration discovery_backoff = std::chrono::milliseconds(50);
  Duration discovery_max_backoff = std::chrono::seconds(3);
  Duration ping_timeout = std::chrono::seconds(30);
  MasterPoolSchedule master_pool_schedule = MasterPoolSchedule::RoundRobin;

  // --- Authentication and identity ---
  AuthType auth_type = AuthType::Simple;
  // Default: USER, else USERNAME, else "unknown".
  std::string auth_username;
  Duration auth_timeout = std::chrono::seconds(30);
  std::vector<std::string> config_manager_addrs;
  std::uint16_t config_rpc_port = 9214;
  bool transparent_acceleration_enabled = true;
  bool transparent_acceleration_veyranger_enabled = false;
  bool authorization_permission_enabled = false;
  std::string impersonation_username = "_HDFS_USER_";

  // --- Metrics and pushgateway ---
  bool metrics_enabled = true;
  Duration metrics_heartbeat_interval = std::chrono::seconds(10);
  Duration metrics_heartbeat_timeout = std::chrono::seconds(5);
  std::optional<std::string> app_id;
  bool pushgateway_enabled = false;
  std::string pushgateway_endpoint = "http://127.0.0.1:9091";
  Duration pushgateway_push_interval = std::chrono::seconds(10);
  std::string pushgateway_job = "korvane_client";
  // Absent: the pusher derives an instance name.
  std::optional<std::string> pushgateway_instance;

  // --- Page cache ---
  bool cache_enabled = false;
  std::uint64_t cache_page_size = 1ull << 20;
  std::uint64_t cache_size = 20ull << 30;
  std::vector<std::string> cache_dirs{"/tmp/korvane_cache"};
  std::uint64_t cache_async_write_threads = 16;
  // 0: pages do not expire. Consumers must saturate when turning it into time.
  std::uint64_t cache_ttl_seconds = 0;
  EvictionPolicy cache_eviction_policy = EvictionPolicy::Lfu;
  bool cache_async_write_enabled = true;
  bool cache_quota_enabled = false;
  bool cache_uring_enabled = true;
  std::uint64_t cache_uring_queue_depth = 32768;
  std::uint64_t cache_uring_thread_count = 2;
  bool cache_sequential_read_enabled = false;

  // --- File-information cache ---
  // 0 turns the cache off.
  Duration file_info_cache_ttl = std::chrono::seconds(30);
  std::uint64_t file_info_cache_capacity = 16384;

  // --- Short-circuit reads (the context clamps capacity/batch to >= 1 and a
  // negative minimum block size to 0 when it builds the reader factory) ---
  bool short_circuit_enabled = false;
  std::uint64_t short_circuit_cache_capacity = 64;
  Duration short_circuit_cache_ttl = std::chrono::seconds(30);
  Duration short_circuit_neg_cache_ttl = std::chrono::seconds(5);
  // Turned into ShortCircuitAdvise by parse_short_circuit_advise.
  std::string short_circuit_advise = "random";
  bool short_circuit_prefetch_enabled = true;
  std::uint64_t short_circuit_prefetch_coalesce_gap = 65536;
  std::uint64_t short_circuit_prefetch_max_batch = 1024;
  std::int64_t short_circuit_min_block_size = 0;
  bool short_circuit_sigbus_handler = true;
  bool short_circuit_thp = false;

  // -------------------------------------------------------------------------

  static KorvaneConfig defaults() { return KorvaneConfig(); }

  // The defaults with master_addr = addresses[0] and master_addrs = all of
  // them, in order, taken as given. An empty list is a programming error: the
  // process stops with "master addresses must not be empty".
  static KorvaneConfig with_masters(std::vector<std::string> addresses);

  // A full deep copy (the record owns everything, so this is its copy).
  KorvaneConfig clone() const { return *this; }

  // master_addrs when it is not empty, otherwise {master_addr}.
  std::vector<std::string> master_addresses() const;

  // The ordered checks; the first failure is an SdkError of kind Config.
  Result<void> validate() const;
  // Checks 3 and 4 of validate (neither size is 0), for the whole-file
  // readers and the writer, which must never divide by a zero size. A chunk
  // larger than the default block size passes: the default only shapes new
  // files, and every block is sent and read in pieces of at most its length.
  Result<void> validate_sizes() const;

  // Defined in properties.cc: defaults, then the known keys of the text.
  static KorvaneConfig from_properties_str(std::string_view text);
  // Defined in env.cc: the KORVANE_* variables over this record.
  KorvaneConfig& apply_env_overrides();
  // Defined in master_uri.cc.
  static Result<KorvaneConfig, MasterUriError> from_uri(std::string_view uri);
  // Defined in site_file.cc: the first korvane-site.properties of the fixed
  // places over the defaults, then the environment. Blocking file I/O.
  static Result<KorvaneConfig, ConfigLoadError> load();
  // Defined in site_file.cc: that one file, then the environment. Blocking.
  static Result<KorvaneConfig, ConfigLoadError> from_properties_file(const std::string& path);

  friend bool operator==(const KorvaneConfig&, const KorvaneConfig&) = default;
};

// The checks of validate that the streams reuse, with the same messages.
Result<void> check_block_size(std::uint64_t block_size);
Result<void> check_chunk_size(std::uint64_t chunk_size);

// The login user default: USER (valid UTF-8, even empty), else USERNAME, else "unknown".
std::string default_login_user();

}  // namespace korvane
