#include "config/env.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/properties.h"
#include "log/capture.h"
#include "testing/support/scoped_env.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

class EnvOverrides : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_korvane(); }

  KorvaneConfig with(const std::string& name, const std::string& value,
                     KorvaneConfig base = KorvaneConfig()) {
    env_.set(name, value);
    base.apply_env_overrides();
    env_.unset(name);
    return base;
  }

  testing::ScopedEnv env_;
};

TEST_F(EnvOverrides, NoVariablesChangeNothing) {
  EXPECT_EQ(with_env_overrides(KorvaneConfig()), KorvaneConfig());
}

// Each variable with a value it accepts and values it ignores. Variables are
// taken exactly as set: blanks, suffixes and inexact flags are rejected.
TEST_F(EnvOverrides, EveryVariableWithGoodAndBadValues) {
  using Check = std::function<bool(const KorvaneConfig&)>;
  struct Case {
    const char* name;
    const char* good;
    Check check;
    std::vector<const char*> bad;
  };
  const std::vector<Case> cases = {
      {"KORVANE_WRITE_TYPE",
       "THROUGH",
       [](auto& c) { return c.write_type == WriteType::Through; },
       {" through", "bogus"}},
      {"KORVANE_BLOCK_SIZE",
       "0",
       [](auto& c) { return c.block_size == 0u; },
       {"128MB", " 1", "1 ", "-1", "18446744073709551616"}},
      {"KORVANE_CHUNK_SIZE", "+4096", [](auto& c) { return c.chunk_size == 4096u; }, {"4KB"}},
      {"KORVANE_AUTH_TYPE",
       "no_sasl",
       [](auto& c) { return c.auth_type == AuthType::NoSasl; },
       {" nosasl", "kerberos"}},
      {"KORVANE_AUTH_USERNAME", " bob ", [](auto& c) { return c.auth_username == " bob "; }, {}},
      {"KORVANE_CONFIG_MANAGER_RPC_ADDRESSES",
       " c1:1 ,",
       [](auto& c) { return c.config_manager_addrs == std::vector<std::string>{"c1:1"}; },
       {" , "}},
      {"KORVANE_CONFIG_RPC_PORT",
       "1",
       [](auto& c) { return c.config_rpc_port == 1; },
       {"65536", " 1"}},
      {"KORVANE_TRANSPARENT_ACCELERATION_ENABLED",
       "false",
       [](auto& c) { return !c.transparent_acceleration_enabled; },
       {"FALSE", "False", "0"}},
      {"KORVANE_TRANSPARENT_ACCELERATION_VEYRANGER_ENABLED",
       "true",
       [](auto& c) { return c.transparent_acceleration_veyranger_enabled; },
       {"TRUE", "True"}},
      {"KORVANE_AUTHORIZATION_PERMISSION_ENABLED",
       "true",
       [](auto& c) { return c.authorization_permission_enabled; },
       {"TRUE"}},
      {"KORVANE_LOGIN_IMPERSONATION_USERNAME",
       "imp",
       [](auto& c) { return c.impersonation_username == "imp"; },
       {}},
      {"KORVANE_USER_METRICS_COLLECTION_ENABLED",
       "FALSE",
       [](auto& c) { return !c.metrics_enabled; },
       {" false", "no"}},
      {"KORVANE_USER_METRICS_HEARTBEAT_INTERVAL_MS",
       "2000",
       [](auto& c) { return c.metrics_heartbeat_interval == 2s; },
       {"500", "999"}},
      {"KORVANE_USER_APP_ID", "app", [](auto& c) { return c.app_id == "app"; }, {}},
      {"KORVANE_METRICS_PUSHGATEWAY_ENABLED",
       "True",
       [](auto& c) { return c.pushgateway_enabled; },
       {"1"}},
      {"KORVANE_METRICS_PUSHGATEWAY_ENDPOINT",
       "http://gw:9",
       [](auto& c) { return c.pushgateway_endpoint == "http://gw:9"; },
       {}},
      {"KORVANE_METRICS_PUSHGATEWAY_PUSH_INTERVAL_MS",
       "1000",
       [](auto& c) { return c.pushgateway_push_interval == 1s; },
       {"10"}},
      {"KORVANE_METRICS_PUSHGATEWAY_JOB",
       "j",
       [](auto& c) { return c.pushgateway_job == "j"; },
       {}},
      {"KORVANE_METRICS_PUSHGATEWAY_INSTANCE",
       "i",
       [](auto& c) { return c.pushgateway_instance == "i"; },
       {}},
      {"KORVANE_USER_CLIENT_CACHE_ENABLED",
       "TRUE",
       [](auto& c) { return c.cache_enabled; },
       {"yes"}},
      {"KORVANE_USER_CLIENT_CACHE_PAGE_SIZE",
       "4096",
       [](auto& c) { return c.cache_page_size == 4096u; },
       {"0", "4KB"}},
      {"KORVANE_USER_CLIENT_CACHE_SIZE", "0", [](auto& c) { return c.cache_size == 0u; }, {"1GB"}},
      {"KORVANE_USER_CLIENT_CACHE_DIRS",
       "/x,/y",
       [](auto& c) {
         return c.cache_dirs == std::vector<std::string>{"/x", "/y"};
       },
       {","}},
      {"KORVANE_USER_CLIENT_CACHE_EVICTION_POLICY",
       " lru ",
       [](auto& c) { return c.cache_eviction_policy == EvictionPolicy::Lru; },
       {"fifo"}},
      {"KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_ENABLED",
       "false",
       [](auto& c) { return !c.cache_async_write_enabled; },
       {"x"}},
      {"KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_THREADS",
       "2",
       [](auto& c) { return c.cache_async_write_threads == 2u; },
       {"0"}},
      {"KORVANE_USER_CLIENT_CACHE_QUOTA_ENABLED",
       "true",
       [](auto& c) { return c.cache_quota_enabled; },
       {"x"}},
      {"KORVANE_USER_CLIENT_CACHE_TTL_SECONDS",
       "60",
       [](auto& c) { return c.cache_ttl_seconds == 60u; },
       {"1m"}},
      {"KORVANE_USER_CLIENT_CACHE_SEQUENTIAL_READ_ENABLED",
       "true",
       [](auto& c) { return c.cache_sequential_read_enabled; },
       {"x"}},
      {"KORVANE_USER_CLIENT_CACHE_URING_ENABLED",
       "false",
       [](auto& c) { return !c.cache_uring_enabled; },
       {"x"}},
      {"KORVANE_USER_CLIENT_CACHE_URING_QUEUE_DEPTH",
       "8",
       [](auto& c) { return c.cache_uring_queue_depth == 8u; },
       {"0"}},
      {"KORVANE_USER_CLIENT_CACHE_URING_THREAD_COUNT",
       "4",
       [](auto& c) { return c.cache_uring_thread_count == 4u; },
       {"0"}},
      {"KORVANE_WORKER_CONNECTION_POOL_SIZE",
       "9",
       [](auto& c) { return c.worker_pool_size == 9u; },
       {"x"}},
      {"KORVANE_MASTER_CONNECTION_POOL_SIZE",
       "0",
       [](auto& c) { return c.master_pool_size == 1u; },
       {"x"}},
      {"KORVANE_MASTER_POOL_SCHEDULE",
       "p2c",
       [](auto& c) { return c.master_pool_schedule == MasterPoolSchedule::P2c; },
       {" p2c"}},
      {"KORVANE_FILE_INFO_CACHE_TTL_MS",
       "0",
       [](auto& c) { return c.file_info_cache_ttl == 0ms; },
       {"x"}},
      {"KORVANE_FILE_INFO_CACHE_CAPACITY",
       "0",
       [](auto& c) { return c.file_info_cache_capacity == 1u; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_ENABLED",
       "true",
       [](auto& c) { return c.short_circuit_enabled; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_CACHE_CAPACITY",
       "5",
       [](auto& c) { return c.short_circuit_cache_capacity == 5u; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_CACHE_TTL_MS",
       "18446744073709551615",
       [](auto& c) { return c.short_circuit_cache_ttl == kNeverDuration; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_NEG_CACHE_TTL_MS",
       "1",
       [](auto& c) { return c.short_circuit_neg_cache_ttl == 1ms; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_ADVISE",
       "seq",
       [](auto& c) { return c.short_circuit_advise == "seq"; },
       {}},
      {"KORVANE_SHORT_CIRCUIT_PREFETCH_ENABLED",
       "false",
       [](auto& c) { return !c.short_circuit_prefetch_enabled; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_PREFETCH_COALESCE_GAP",
       "1",
       [](auto& c) { return c.short_circuit_prefetch_coalesce_gap == 1u; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_PREFETCH_MAX_BATCH",
       "0",
       [](auto& c) { return c.short_circuit_prefetch_max_batch == 0u; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_MIN_BLOCK_SIZE",
       "-1",
       [](auto& c) { return c.short_circuit_min_block_size == -1; },
       {" -1", "9223372036854775808"}},
      {"KORVANE_SHORT_CIRCUIT_SIGBUS_HANDLER",
       "false",
       [](auto& c) { return !c.short_circuit_sigbus_handler; },
       {"x"}},
      {"KORVANE_SHORT_CIRCUIT_THP", "true", [](auto& c) { return c.short_circuit_thp; }, {"x"}},
  };
  const KorvaneConfig defaults;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.check(with(tc.name, tc.good))) << "good value '" << tc.good << "'";
    EXPECT_EQ(with(tc.name, ""), defaults) << "empty value";
    EXPECT_EQ(with(tc.name, "\xff"), defaults) << "value that is not UTF-8";
    for (const char* bad : tc.bad) {
      EXPECT_EQ(with(tc.name, bad), defaults) << "bad value '" << bad << "'";
    }
  }
}

TEST_F(EnvOverrides, VariablesBeatProperties) {
  KorvaneConfig from_props = KorvaneConfig::from_properties_str(
      "korvane.user.block.size.bytes.default=128MB\nkorvane.security.login.username=alice\n");
  env_.set("KORVANE_BLOCK_SIZE", "1048576");
  env_.set("KORVANE_AUTH_USERNAME", "");  // empty: the property's user stays
  from_props.apply_env_overrides();
  EXPECT_EQ(from_props.block_size, 1048576u);
  EXPECT_EQ(from_props.auth_username, "alice");
}

TEST_F(EnvOverrides, MasterAddr) {
  KorvaneConfig two_from_props =
      KorvaneConfig::from_properties_str("korvane.master.rpc.addresses=p1:1,p2:2");
  KorvaneConfig with_root;
  with_root.root = "/kept";
  struct Case {
    const char* value;
    KorvaneConfig base;
    const char* master_addr;
    std::vector<std::string> master_addrs;
    const char* root;
  };
  const Case cases[] = {
      {" kvn://m1:9200, m2:9200/data/",
       KorvaneConfig(),
       "m1:9200",
       {"m1:9200", "m2:9200"},
       "/data"},
      {"kvn://m1:9200", two_from_props, "m1:9200", {}, ""},
      {"kvn://m1:9200/", with_root, "m1:9200", {}, "/kept"},        // an empty path keeps the root
      {"KVN://m1:9200", KorvaneConfig(), "KVN://m1:9200", {}, ""},  // not a URI: a list
      {"h1:1", two_from_props, "h1:1", {}, ""},
      {" a:1 , ,b:2 ", KorvaneConfig(), "a:1", {"a:1", "b:2"}, ""},
      {" , ", two_from_props, "p1:1", {"p1:1", "p2:2"}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    const KorvaneConfig c = with("KORVANE_MASTER_ADDR", tc.value, tc.base);
    EXPECT_EQ(c.master_addr, tc.master_addr);
    EXPECT_EQ(c.master_addrs, tc.master_addrs);
    EXPECT_EQ(c.root, tc.root);
  }
}

TEST_F(EnvOverrides, MalformedMasterUriIsLoggedAndIgnored) {
  log::CaptureScope capture;
  KorvaneConfig base = KorvaneConfig::from_properties_str("korvane.master.rpc.addresses=p1:1,p2:2");
  base.root = "/r";
  const KorvaneConfig c = with("KORVANE_MASTER_ADDR", " kvn:// , /x", base);
  EXPECT_EQ(c, base);
  const auto warns = capture.find(
      log::Level::kWarn,
      "ignoring malformed KORVANE_MASTER_ADDR URI  kvn:// , /x: Korvane URI has no master "
      "addresses: kvn:// , /x; existing master address configuration is retained");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "korvane_sdk::config");

  // Nothing is logged for values that are simply ignored.
  capture.clear();
  (void)with("KORVANE_BLOCK_SIZE", "huge");
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace korvane
