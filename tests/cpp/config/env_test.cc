/*
 * Checks how environment variables override a KorvaneConfig. The fixture starts each test without
 * Korvane variables, and its helper sets one variable, applies the overrides to a copy of a config
 * and removes the variable again. A table drives that helper through one accepted value and
 * several ignored ones per variable, while separate tests cover precedence over properties, the
 * several forms of the master address, and logging. The rule running through them is that an
 * ignored value leaves the config as it was, so most rejections are checked by comparing whole
 * configs and not single fields.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/properties.h"
#include "log/capture.h"
#include "testing/support/scoped_env.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// googletest builds a fresh fixture for each TEST_F, so env_ is never shared between tests. The
// environment itself belongs to the whole process, which is why SetUp has to clear it before a
// test body runs.
class EnvOverrides : public ::testing::Test {
 protected:
  // Without this, a KORVANE variable exported in the developer's shell or left by an earlier test
  // would leak into the comparisons against a default config.
  void SetUp() override { env_.clear_korvane(); }

  // Takes base by value, so overrides land on a private copy and the caller can go on using its
  // own config as the expected result. When base is omitted, the result can be compared directly
  // with a default KorvaneConfig.
  KorvaneConfig with(const std::string& name, const std::string& value,
                     KorvaneConfig base = KorvaneConfig()) {
    // The order matters: the variable must exist when the overrides are applied and be gone before
    // the next call, or one table row would influence the following ones.
    env_.set(name, value);
    base.apply_env_overrides();
    env_.unset(name);
    return base;
  }

  testing::ScopedEnv env_;
};

TEST_F(EnvOverrides, NoVariablesChangeNothing) {
  // Goes through the free function instead of the fixture's helper, since the helper always sets a
  // variable.
  EXPECT_EQ(with_env_overrides(KorvaneConfig()), KorvaneConfig());
}

// Each variable with a value it accepts and values it ignores. Variables are
// taken exactly as set: blanks, suffixes and inexact flags are rejected.
TEST_F(EnvOverrides, EveryVariableWithGoodAndBadValues) {
  using Check = std::function<bool(const KorvaneConfig&)>;
  // One row per variable. To cover a new variable, add a row; the loop below supplies the empty
  // and non-UTF-8 cases by itself.
  struct Case {
    const char* name;
    // The text need not look like the stored value: "+4096" is read as 4096, "0" for the master
    // pool size or the file info cache capacity is raised to 1, and 18446744073709551615 as a
    // cache TTL becomes kNeverDuration instead of a count of milliseconds.
    const char* good;
    // Looks at the parsed field only. Prefer a good value that differs from the field's default,
    // so that the check can tell an applied override from an ignored one.
    Check check;
    // Several entries sit just past a limit: 18446744073709551616 is 2^64, 9223372036854775808 is
    // 2^63, one more than a signed 64-bit integer holds, and 65536 is one above the highest port.
    // The list is empty for free-text variables, such as the user name, where " bob " is kept with
    // its blanks.
    std::vector<const char*> bad;
  };
  // Strictness differs by variable, so one parsing rule cannot serve all rows. "FALSE" turns off
  // metrics collection but is ignored for transparent acceleration, and " lru " is accepted with
  // its blanks while " p2c" is not.
  const std::vector<Case> cases = {
      {.name = "KORVANE_WRITE_TYPE",
       .good = "THROUGH",
       .check = [](auto& c) { return c.write_type == WriteType::Through; },
       .bad = {" through", "bogus"}},
      {.name = "KORVANE_BLOCK_SIZE",
       .good = "0",
       .check = [](auto& c) { return c.block_size == 0u; },
       .bad = {"128MB", " 1", "1 ", "-1", "18446744073709551616"}},
      {.name = "KORVANE_CHUNK_SIZE",
       .good = "+4096",
       .check = [](auto& c) { return c.chunk_size == 4096u; },
       .bad = {"4KB"}},
      {.name = "KORVANE_AUTH_TYPE",
       .good = "no_sasl",
       .check = [](auto& c) { return c.auth_type == AuthType::NoSasl; },
       .bad = {" nosasl", "kerberos"}},
      {.name = "KORVANE_AUTH_USERNAME",
       .good = " bob ",
       .check = [](auto& c) { return c.auth_username == " bob "; },
       .bad = {}},
      {.name = "KORVANE_CONFIG_MANAGER_RPC_ADDRESSES",
       .good = " c1:1 ,",
       .check = [](auto& c) { return c.config_manager_addrs == std::vector<std::string>{"c1:1"}; },
       .bad = {" , "}},
      {.name = "KORVANE_CONFIG_RPC_PORT",
       .good = "1",
       .check = [](auto& c) { return c.config_rpc_port == 1; },
       .bad = {"65536", " 1"}},
      {.name = "KORVANE_TRANSPARENT_ACCELERATION_ENABLED",
       .good = "false",
       .check = [](auto& c) { return !c.transparent_acceleration_enabled; },
       .bad = {"FALSE", "False", "0"}},
      {.name = "KORVANE_TRANSPARENT_ACCELERATION_VEYRANGER_ENABLED",
       .good = "true",
       .check = [](auto& c) { return c.transparent_acceleration_veyranger_enabled; },
       .bad = {"TRUE", "True"}},
      {.name = "KORVANE_AUTHORIZATION_PERMISSION_ENABLED",
       .good = "true",
       .check = [](auto& c) { return c.authorization_permission_enabled; },
       .bad = {"TRUE"}},
      {.name = "KORVANE_LOGIN_IMPERSONATION_USERNAME",
       .good = "imp",
       .check = [](auto& c) { return c.impersonation_username == "imp"; },
       .bad = {}},
      {.name = "KORVANE_USER_METRICS_COLLECTION_ENABLED",
       .good = "FALSE",
       .check = [](auto& c) { return !c.metrics_enabled; },
       .bad = {" false", "no"}},
      {.name = "KORVANE_USER_METRICS_HEARTBEAT_INTERVAL_MS",
       .good = "2000",
       .check = [](auto& c) { return c.metrics_heartbeat_interval == 2s; },
       .bad = {"500", "999"}},
      {.name = "KORVANE_USER_APP_ID",
       .good = "app",
       .check = [](auto& c) { return c.app_id == "app"; },
       .bad = {}},
      {.name = "KORVANE_METRICS_PUSHGATEWAY_ENABLED",
       .good = "True",
       .check = [](auto& c) { return c.pushgateway_enabled; },
       .bad = {"1"}},
      {.name = "KORVANE_METRICS_PUSHGATEWAY_ENDPOINT",
       .good = "http://gw:9",
       .check = [](auto& c) { return c.pushgateway_endpoint == "http://gw:9"; },
       .bad = {}},
      {.name = "KORVANE_METRICS_PUSHGATEWAY_PUSH_INTERVAL_MS",
       .good = "1000",
       .check = [](auto& c) { return c.pushgateway_push_interval == 1s; },
       .bad = {"10"}},
      {.name = "KORVANE_METRICS_PUSHGATEWAY_JOB",
       .good = "j",
       .check = [](auto& c) { return c.pushgateway_job == "j"; },
       .bad = {}},
      {.name = "KORVANE_METRICS_PUSHGATEWAY_INSTANCE",
       .good = "i",
       .check = [](auto& c) { return c.pushgateway_instance == "i"; },
       .bad = {}},
      {.name = "KORVANE_USER_CLIENT_CACHE_ENABLED",
       .good = "TRUE",
       .check = [](auto& c) { return c.cache_enabled; },
       .bad = {"yes"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_PAGE_SIZE",
       .good = "4096",
       .check = [](auto& c) { return c.cache_page_size == 4096u; },
       .bad = {"0", "4KB"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_SIZE",
       .good = "0",
       .check = [](auto& c) { return c.cache_size == 0u; },
       .bad = {"1GB"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_DIRS",
       .good = "/x,/y",
       .check =
           [](auto& c) {
             // The comma separates directories, so "/x,/y" gives two entries. A lone "," gives
             // none and therefore counts as a bad value instead of clearing the list.
             return c.cache_dirs == std::vector<std::string>{"/x", "/y"};
           },
       .bad = {","}},
      {.name = "KORVANE_USER_CLIENT_CACHE_EVICTION_POLICY",
       .good = " lru ",
       .check = [](auto& c) { return c.cache_eviction_policy == EvictionPolicy::Lru; },
       .bad = {"fifo"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_ENABLED",
       .good = "false",
       .check = [](auto& c) { return !c.cache_async_write_enabled; },
       .bad = {"x"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_ASYNC_WRITE_THREADS",
       .good = "2",
       .check = [](auto& c) { return c.cache_async_write_threads == 2u; },
       .bad = {"0"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_QUOTA_ENABLED",
       .good = "true",
       .check = [](auto& c) { return c.cache_quota_enabled; },
       .bad = {"x"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_TTL_SECONDS",
       .good = "60",
       .check = [](auto& c) { return c.cache_ttl_seconds == 60u; },
       .bad = {"1m"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_SEQUENTIAL_READ_ENABLED",
       .good = "true",
       .check = [](auto& c) { return c.cache_sequential_read_enabled; },
       .bad = {"x"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_URING_ENABLED",
       .good = "false",
       .check = [](auto& c) { return !c.cache_uring_enabled; },
       .bad = {"x"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_URING_QUEUE_DEPTH",
       .good = "8",
       .check = [](auto& c) { return c.cache_uring_queue_depth == 8u; },
       .bad = {"0"}},
      {.name = "KORVANE_USER_CLIENT_CACHE_URING_THREAD_COUNT",
       .good = "4",
       .check = [](auto& c) { return c.cache_uring_thread_count == 4u; },
       .bad = {"0"}},
      {.name = "KORVANE_WORKER_CONNECTION_POOL_SIZE",
       .good = "9",
       .check = [](auto& c) { return c.worker_pool_size == 9u; },
       .bad = {"x"}},
      {.name = "KORVANE_MASTER_CONNECTION_POOL_SIZE",
       .good = "0",
       .check = [](auto& c) { return c.master_pool_size == 1u; },
       .bad = {"x"}},
      {.name = "KORVANE_MASTER_POOL_SCHEDULE",
       .good = "p2c",
       .check = [](auto& c) { return c.master_pool_schedule == MasterPoolSchedule::P2c; },
       .bad = {" p2c"}},
      {.name = "KORVANE_FILE_INFO_CACHE_TTL_MS",
       .good = "0",
       .check = [](auto& c) { return c.file_info_cache_ttl == 0ms; },
       .bad = {"x"}},
      {.name = "KORVANE_FILE_INFO_CACHE_CAPACITY",
       .good = "0",
       .check = [](auto& c) { return c.file_info_cache_capacity == 1u; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_ENABLED",
       .good = "true",
       .check = [](auto& c) { return c.short_circuit_enabled; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_CACHE_CAPACITY",
       .good = "5",
       .check = [](auto& c) { return c.short_circuit_cache_capacity == 5u; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_CACHE_TTL_MS",
       .good = "18446744073709551615",
       .check = [](auto& c) { return c.short_circuit_cache_ttl == kNeverDuration; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_NEG_CACHE_TTL_MS",
       .good = "1",
       .check = [](auto& c) { return c.short_circuit_neg_cache_ttl == 1ms; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_ADVISE",
       .good = "seq",
       .check = [](auto& c) { return c.short_circuit_advise == "seq"; },
       .bad = {}},
      {.name = "KORVANE_SHORT_CIRCUIT_PREFETCH_ENABLED",
       .good = "false",
       .check = [](auto& c) { return !c.short_circuit_prefetch_enabled; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_PREFETCH_COALESCE_GAP",
       .good = "1",
       .check = [](auto& c) { return c.short_circuit_prefetch_coalesce_gap == 1u; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_PREFETCH_MAX_BATCH",
       .good = "0",
       .check = [](auto& c) { return c.short_circuit_prefetch_max_batch == 0u; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_MIN_BLOCK_SIZE",
       .good = "-1",
       .check = [](auto& c) { return c.short_circuit_min_block_size == -1; },
       .bad = {" -1", "9223372036854775808"}},
      {.name = "KORVANE_SHORT_CIRCUIT_SIGBUS_HANDLER",
       .good = "false",
       .check = [](auto& c) { return !c.short_circuit_sigbus_handler; },
       .bad = {"x"}},
      {.name = "KORVANE_SHORT_CIRCUIT_THP",
       .good = "true",
       .check = [](auto& c) { return c.short_circuit_thp; },
       .bad = {"x"}},
  };
  const KorvaneConfig defaults;
  for (const Case& tc : cases) {
    // All rows fail on the same few source lines, so the trace is what names the variable in a
    // failure message.
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.check(with(tc.name, tc.good))) << "good value '" << tc.good << "'";
    // A variable set to nothing behaves like one that is not set, even for free-text fields; it
    // cannot be used to blank a value.
    EXPECT_EQ(with(tc.name, ""), defaults) << "empty value";
    // The byte 0xff cannot occur in valid UTF-8. The check applies to every row, including the
    // free-text ones that have no other bad value.
    EXPECT_EQ(with(tc.name, "\xff"), defaults) << "value that is not UTF-8";
    for (const char* bad : tc.bad) {
      // Comparing the whole config also catches a rejected value that disturbs some other field.
      EXPECT_EQ(with(tc.name, bad), defaults) << "bad value '" << bad << "'";
    }
  }
}

TEST_F(EnvOverrides, VariablesBeatProperties) {
  // Size suffixes are a feature of the properties format: "128MB" is used here, yet the same text
  // is in the bad list for KORVANE_BLOCK_SIZE, which wants a plain number.
  KorvaneConfig from_props = KorvaneConfig::from_properties_str(
      "korvane.user.block.size.bytes.default=128MB\nkorvane.security.login.username=alice\n");
  // Set directly instead of through the helper, because both variables have to be present during a
  // single application of the overrides.
  env_.set("KORVANE_BLOCK_SIZE", "1048576");
  env_.set("KORVANE_AUTH_USERNAME", "");  // empty: the property's user stays
  from_props.apply_env_overrides();
  EXPECT_EQ(from_props.block_size, 1048576u);
  EXPECT_EQ(from_props.auth_username, "alice");
}

TEST_F(EnvOverrides, MasterAddr) {
  // Starts with two masters, so the rows using it show whether old addresses are replaced as a
  // whole ("h1:1" leaves neither p1:1 nor p2:2) or retained (" , " contains no address and changes
  // nothing).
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
      {.value = " kvn://m1:9200, m2:9200/data/",
       .base = KorvaneConfig(),
       .master_addr = "m1:9200",
       .master_addrs = {"m1:9200", "m2:9200"},
       .root = "/data"},
      {.value = "kvn://m1:9200",
       .base = two_from_props,
       .master_addr = "m1:9200",
       .master_addrs = {},
       .root = ""},
      {.value = "kvn://m1:9200/",
       .base = with_root,
       .master_addr = "m1:9200",
       .master_addrs = {},
       .root = "/kept"},  // an empty path keeps the root
      {.value = "KVN://m1:9200",
       .base = KorvaneConfig(),
       .master_addr = "KVN://m1:9200",
       .master_addrs = {},
       .root = ""},  // not a URI: a list
      {.value = "h1:1",
       .base = two_from_props,
       .master_addr = "h1:1",
       .master_addrs = {},
       .root = ""},
      {.value = " a:1 , ,b:2 ",
       .base = KorvaneConfig(),
       .master_addr = "a:1",
       .master_addrs = {"a:1", "b:2"},
       .root = ""},
      {.value = " , ",
       .base = two_from_props,
       .master_addr = "p1:1",
       .master_addrs = {"p1:1", "p2:2"},
       .root = ""},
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
  // Addresses and root are both given non-default values, so the comparison below would expose a
  // partial update, such as taking "/x" as the root although the address part was rejected.
  KorvaneConfig base = KorvaneConfig::from_properties_str("korvane.master.rpc.addresses=p1:1,p2:2");
  base.root = "/r";
  const KorvaneConfig c = with("KORVANE_MASTER_ADDR", " kvn:// , /x", base);
  EXPECT_EQ(c, base);
  // The expected text has two blanks after the first "URI" because the raw value is quoted there
  // with its leading blank; the second quotation shows the value trimmed.
  const auto warns = capture.find(
      log::Level::kWarn,
      "ignoring malformed KORVANE_MASTER_ADDR URI  kvn:// , /x: Korvane URI has no master "
      "addresses: kvn:// , /x; existing master address configuration is retained");
  // Has to be an ASSERT: it ends the test on a mismatch, so warns[0] is not read from an empty
  // result.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "korvane_sdk::config");

  // Nothing is logged for values that are simply ignored.
  capture.clear();
  (void)with("KORVANE_BLOCK_SIZE", "huge");
  // The warning is particular to a malformed master URI. An unparsable number such as "huge" is
  // dropped silently, and the capture was cleared first so that the earlier warning does not count
  // here.
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace korvane
