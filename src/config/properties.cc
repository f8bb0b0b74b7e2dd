#include "config/properties.h"

#include "config/number_parse.h"
#include "config/split_list.h"
#include "config/value_kinds.h"
#include "text/unicode.h"

namespace korvane {

using namespace config;

namespace {

class Properties {
 public:
  explicit Properties(std::string_view text) : map_(parse_properties_map(text)) {}

  // The value of a key, or nullptr when the key is absent.
  const std::string* get(std::string_view key) const {
    auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : &it->second;
  }

  template <class Setter>
  void apply(std::string_view key, Setter setter) const {
    if (const std::string* v = get(key)) setter(*v);
  }

  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<std::string, std::string> map_;
};

// The three master keys act together; returns whether they set master_addr.
bool apply_master_keys(const Properties& p, KorvaneConfig& c) {
  if (const std::string* addresses = p.get("korvane.master.rpc.addresses")) {
    std::vector<std::string> pieces = split_list(*addresses);
    if (pieces.empty()) return false;  // and the host name key is not consulted
    c.master_addr = pieces.front();
    if (pieces.size() >= 2) c.master_addrs = std::move(pieces);
    return true;
  }
  if (const std::string* host = p.get("korvane.master.hostname")) {
    std::uint16_t port = 9200;
    if (const std::string* port_text = p.get("korvane.master.rpc.port")) {
      set_port(*port_text, port);
    }
    c.master_addr = *host + ":" + std::to_string(port);
    return true;
  }
  return false;
}

void apply_size(const Properties& p, std::string_view key, std::uint64_t& field, bool zero_ok) {
  p.apply(key, [&](const std::string& v) {
    auto n = parse_byte_size(v);
    if (n && (zero_ok || *n != 0)) field = *n;
  });
}

}  // namespace

std::unordered_map<std::string, std::string> parse_properties_map(std::string_view text) {
  std::unordered_map<std::string, std::string> map;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A carriage return before the line feed goes with it; trimming below
    // would drop it anyway, being white space.
    const std::string_view line = text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(':');
    if (sep == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, sep));
    if (key.empty()) continue;
    map.insert_or_assign(std::string(key), std::string(text::trim(line.substr(sep + 1))));
    if (nl == std::string_view::npos) break;
  }
  return map;
}

Result<std::uint64_t, std::string> parse_byte_size(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Upper-casing matters only for the suffix test, and no letter other than
  // the ASCII k, m, g, b upper-cases to K, M, G or B, so ASCII is enough.
  const std::string upper = text::ascii_upper(trimmed);
  std::uint64_t multiplier = 1;
  std::string_view number = trimmed;
  auto ends_with = [&](std::string_view suffix) {
    return upper.size() >= 2 && std::string_view(upper).substr(upper.size() - 2) == suffix;
  };
  if (ends_with("KB")) {
    multiplier = 1ull << 10;
  } else if (ends_with("MB")) {
    multiplier = 1ull << 20;
  } else if (ends_with("GB")) {
    multiplier = 1ull << 30;
  }
  if (multiplier != 1) number = text::trim(trimmed.substr(0, trimmed.size() - 2));

  auto n = parse_u64(number);
  if (!n) {
    return "invalid byte size '" + std::string(trimmed) +
           "': " + std::string(reason_text(n.error()));
  }
  if (*n > UINT64_MAX / multiplier) {
    return "byte size '" + std::string(trimmed) + "' overflows u64";
  }
  return Result<std::uint64_t, std::string>::success(*n * multiplier);
}

PropertiesConfig parse_properties(std::string_view text) {
  PropertiesConfig out;
  const Properties p(text);
  if (p.empty()) return out;
  KorvaneConfig& c = out.config;

  // Masters, authentication and the configuration service.
  out.sets_master_addr = apply_master_keys(p, c);
  p.apply("korvane.config.manager.rpc.addresses",
          [&](const std::string& v) { set_list(v, c.config_manager_addrs); });
  p.apply("korvane.config.rpc.port", [&](const std::string& v) { set_port(v, c.config_rpc_port); });
  p.apply("korvane.security.authentication.type",
          [&](const std::string& v) { set_enum(v, c.auth_type, parse_auth_type); });
  p.apply("korvane.security.authorization.permission.enabled",
          [&](const std::string& v) { set_flag(v, c.authorization_permission_enabled); });
  p.apply("korvane.security.login.impersonation.username",
          [&](const std::string& v) { set_text(v, c.impersonation_username); });
  p.apply("korvane.security.login.username",
          [&](const std::string& v) { set_text(v, c.auth_username); });
  p.apply("korvane.user.client.transparent_acceleration.enabled",
          [&](const std::string& v) { set_flag(v, c.transparent_acceleration_enabled); });
  p.apply("korvane.user.client.transparent_acceleration.veyranger.enabled",
          [&](const std::string& v) { set_flag(v, c.transparent_acceleration_veyranger_enabled); });

  // Writing, metrics and pushgateway.
  p.apply("korvane.user.file.writetype.default",
          [&](const std::string& v) { set_enum(v, c.write_type, parse_write_type); });
  apply_size(p, "korvane.user.block.size.bytes.default", c.block_size, false);
  apply_size(p, "korvane.user.network.data.transfer.chunk.size", c.chunk_size, false);
  p.apply("korvane.user.metrics.collection.enabled",
          [&](const std::string& v) { set_flag(v, c.metrics_enabled); });
  p.apply("korvane.user.metrics.heartbeat.interval",
          [&](const std::string& v) { set_ms(v, c.metrics_heartbeat_interval, 1000); });
  p.apply("korvane.user.app.id", [&](const std::string& v) { set_text(v, c.app_id); });
  p.apply("korvane.metrics.pushgateway.enabled",
          [&](const std::string& v) { set_flag(v, c.pushgateway_enabled); });
  p.apply("korvane.metrics.pushgateway.endpoint",
          [&](const std::string& v) { set_text(v, c.pushgateway_endpoint); });
  p.apply("korvane.metrics.pushgateway.push.interval",
          [&](const std::string& v) { set_ms(v, c.pushgateway_push_interval, 1000); });
  p.apply("korvane.metrics.pushgateway.job",
          [&](const std::string& v) { set_text(v, c.pushgateway_job); });
  p.apply("korvane.metrics.pushgateway.instance",
          [&](const std::string& v) { set_text(v, c.pushgateway_instance); });

  // Page cache.
  p.apply("korvane.user.client.cache.enabled",
          [&](const std::string& v) { set_flag(v, c.cache_enabled); });
  apply_size(p, "korvane.user.client.cache.page.size", c.cache_page_size, false);
  apply_size(p, "korvane.user.client.cache.size", c.cache_size, true);
  p.apply("korvane.user.client.cache.dirs",
          [&](const std::string& v) { set_list(v, c.cache_dirs); });
  p.apply("korvane.user.client.cache.eviction.policy", [&](const std::string& v) {
    set_enum(v, c.cache_eviction_policy, parse_eviction_policy);
  });
  p.apply("korvane.user.client.cache.async.write.enabled",
          [&](const std::string& v) { set_flag(v, c.cache_async_write_enabled); });
  p.apply("korvane.user.client.cache.async.write.threads",
          [&](const std::string& v) { set_count(v, c.cache_async_write_threads, Zero::Ignored); });
  p.apply("korvane.user.client.cache.quota.enabled",
          [&](const std::string& v) { set_flag(v, c.cache_quota_enabled); });
  p.apply("korvane.user.client.cache.ttl.seconds",
          [&](const std::string& v) { set_count(v, c.cache_ttl_seconds); });
  p.apply("korvane.user.client.cache.sequential.read.enabled",
          [&](const std::string& v) { set_flag(v, c.cache_sequential_read_enabled); });
  p.apply("korvane.user.client.cache.uring.enabled",
          [&](const std::string& v) { set_flag(v, c.cache_uring_enabled); });
  p.apply("korvane.user.client.cache.uring.queue.depth",
          [&](const std::string& v) { set_count(v, c.cache_uring_queue_depth, Zero::Ignored); });
  p.apply("korvane.user.client.cache.uring.thread.count",
          [&](const std::string& v) { set_count(v, c.cache_uring_thread_count, Zero::Ignored); });

  // Pools, the file-information cache and short-circuit reads.
  p.apply("korvane.user.worker.connection.pool.size",
          [&](const std::string& v) { set_count(v, c.worker_pool_size, Zero::BecomesOne); });
  p.apply("korvane.user.master.connection.pool.size",
          [&](const std::string& v) { set_count(v, c.master_pool_size, Zero::BecomesOne); });
  p.apply("korvane.user.master.pool.schedule", [&](const std::string& v) {
    set_enum(v, c.master_pool_schedule, parse_master_pool_schedule);
  });
  p.apply("korvane.user.file.info.cache.ttl.ms",
          [&](const std::string& v) { set_ms(v, c.file_info_cache_ttl); });
  p.apply("korvane.user.file.info.cache.capacity", [&](const std::string& v) {
    set_count(v, c.file_info_cache_capacity, Zero::BecomesOne);
  });
  p.apply("korvane.user.short.circuit.enabled",
          [&](const std::string& v) { set_flag(v, c.short_circuit_enabled); });
  p.apply("korvane.client.short.circuit.cache.capacity",
          [&](const std::string& v) { set_count(v, c.short_circuit_cache_capacity); });
  p.apply("korvane.client.short.circuit.cache.ttl.ms",
          [&](const std::string& v) { set_ms(v, c.short_circuit_cache_ttl); });
  p.apply("korvane.client.short.circuit.neg.cache.ttl.ms",
          [&](const std::string& v) { set_ms(v, c.short_circuit_neg_cache_ttl); });
  p.apply("korvane.client.short.circuit.advise",
          [&](const std::string& v) { set_text(v, c.short_circuit_advise); });
  p.apply("korvane.client.short.circuit.prefetch.enabled",
          [&](const std::string& v) { set_flag(v, c.short_circuit_prefetch_enabled); });
  p.apply("korvane.client.short.circuit.prefetch.coalesce.gap",
          [&](const std::string& v) { set_count(v, c.short_circuit_prefetch_coalesce_gap); });
  p.apply("korvane.client.short.circuit.prefetch.max.batch",
          [&](const std::string& v) { set_count(v, c.short_circuit_prefetch_max_batch); });
  p.apply("korvane.client.short.circuit.min.block.size",
          [&](const std::string& v) { set_signed(v, c.short_circuit_min_block_size); });
  p.apply("korvane.client.short.circuit.sigbus.handler",
          [&](const std::string& v) { set_flag(v, c.short_circuit_sigbus_handler); });
  p.apply("korvane.client.short.circuit.thp",
          [&](const std::string& v) { set_flag(v, c.short_circuit_thp); });
  return out;
}

KorvaneConfig KorvaneConfig::from_properties_str(std::string_view text) {
  return parse_properties(text).config;
}

}  // namespace korvane
