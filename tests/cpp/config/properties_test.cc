#include "config/properties.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/support/matchers.h"
#include "testing/support/scoped_env.h"

using korvane::testing::IsOk;

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Map = std::unordered_map<std::string, std::string>;

TEST(PropertiesFormat, LinesSeparatorsAndComments) {
  struct Case {
    const char* text;
    Map expected;
  };
  const Case cases[] = {
      {"", {}},
      {"# only\n! comments\n\n   \n", {}},
      {"a=1\r\nb = 2 \r\n", {{"a", "1"}, {"b", "2"}}},
      {"a:b=c", {{"a:b", "c"}}},  // "=" wins even after a ":"
      {"a=b:c", {{"a", "b:c"}}},
      {"a:b c", {{"a", "b c"}}},
      {"a b\n", {}},                 // no separator
      {"=x\n", {}},                  // empty key
      {"k=\n", {{"k", ""}}},         // empty value kept
      {"k=1\nk=2\n", {{"k", "2"}}},  // last wins
      {"  # k=1\n!k=2\nk=a # not a comment", {{"k", "a # not a comment"}}},
      {"k=a\\\nb=c", {{"k", "a\\"}, {"b", "c"}}},                         // no continuation lines
      {"\xE2\x80\x83k\xC2\xA0=\xE3\x80\x80v\xE2\x80\xA8", {{"k", "v"}}},  // Unicode blanks
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parse_properties_map(tc.text), tc.expected);
  }
}

TEST(PropertiesFormat, ParseByteSize) {
  struct Case {
    const char* text;
    std::uint64_t value;  // when error is nullptr
    const char* error;
  };
  const Case cases[] = {
      {"134217728", 134217728, nullptr},
      {"128MB", 134217728, nullptr},
      {"128mb", 134217728, nullptr},
      {" 128 Mb ", 134217728, nullptr},
      {"+2KB", 2048, nullptr},
      {"1gb", 1073741824, nullptr},
      {"0", 0, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"", 0, "invalid byte size '': cannot parse integer from empty string"},
      {" KB ", 0, "invalid byte size 'KB': cannot parse integer from empty string"},
      {"1.5GB", 0, "invalid byte size '1.5GB': invalid digit found in string"},
      {"64M", 0, "invalid byte size '64M': invalid digit found in string"},
      {"64 MiB", 0, "invalid byte size '64 MiB': invalid digit found in string"},
      {"1TB", 0, "invalid byte size '1TB': invalid digit found in string"},
      {"-1", 0, "invalid byte size '-1': invalid digit found in string"},
      {"+", 0, "invalid byte size '+': invalid digit found in string"},
      {"18446744073709551616", 0,
       "invalid byte size '18446744073709551616': number too large to fit in target type"},
      {"99999999999999999999x", 0,
       "invalid byte size '99999999999999999999x': number too large to fit in target type"},
      {"17179869184GB", 0, "byte size '17179869184GB' overflows u64"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = parse_byte_size(tc.text);
    if (tc.error == nullptr) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, tc.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), tc.error);
    }
  }
}

class PropertiesKeys : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_korvane(); }
  static KorvaneConfig parse(const std::string& key, const std::string& value) {
    return KorvaneConfig::from_properties_str(key + "=" + value + "\n");
  }
  testing::ScopedEnv env_;
};

TEST_F(PropertiesKeys, EmptyOrCommentOnlyTextGivesTheDefaults) {
  EXPECT_EQ(KorvaneConfig::from_properties_str(""), KorvaneConfig::defaults());
  EXPECT_EQ(KorvaneConfig::from_properties_str("# korvane.user.block.size.bytes.default=1\n"
                                               "!korvane.user.block.size.bytes.default=1\n"
                                               "   #korvane.user.block.size.bytes.default=1\n\n"),
            KorvaneConfig::defaults());
}

// Each key with a value it accepts (and what the field becomes) and values it
// ignores (the record must stay exactly the defaults).
TEST_F(PropertiesKeys, EveryKeyWithGoodAndBadValues) {
  using Check = std::function<bool(const KorvaneConfig&)>;
  struct Case {
    const char* key;
    const char* good;
    Check check;
    std::vector<const char*> bad;
  };
  const std::vector<Case> cases = {
      {"korvane.config.manager.rpc.addresses",
       " a:1, ,b:2,",
       [](auto& c) {
         return c.config_manager_addrs == std::vector<std::string>{"a:1", "b:2"};
       },
       {" , ", ""}},
      {"korvane.config.rpc.port",
       "+65535",
       [](auto& c) { return c.config_rpc_port == 65535; },
       {"65536", "-1", "80x", ""}},
      {"korvane.security.authentication.type",
       "NOSASL",
       [](auto& c) { return c.auth_type == AuthType::NoSasl; },
       {"kerberos", "plain"}},
      {"korvane.security.authorization.permission.enabled",
       "TRUE",
       [](auto& c) { return c.authorization_permission_enabled; },
       {"yes", "1"}},
      {"korvane.security.login.impersonation.username",
       "imp",
       [](auto& c) { return c.impersonation_username == "imp"; },
       {""}},
      {"korvane.security.login.username",
       "alice",
       [](auto& c) { return c.auth_username == "alice"; },
       {""}},
      {"korvane.user.client.transparent_acceleration.enabled",
       "False",
       [](auto& c) { return !c.transparent_acceleration_enabled; },
       {"off"}},
      {"korvane.user.client.transparent_acceleration.veyranger.enabled",
       "true",
       [](auto& c) { return c.transparent_acceleration_veyranger_enabled; },
       {"on"}},
      {"korvane.user.file.writetype.default",
       "Cache_Through",
       [](auto& c) { return c.write_type == WriteType::CacheThrough; },
       {"cache-through", ""}},
      {"korvane.user.block.size.bytes.default",
       "128 MB",
       [](auto& c) { return c.block_size == 134217728u; },
       {"0", "1.5GB", "64M", "64 MiB"}},
      {"korvane.user.network.data.transfer.chunk.size",
       "2MB",
       [](auto& c) { return c.chunk_size == 2097152u; },
       {"0", "0KB"}},
      {"korvane.user.metrics.collection.enabled",
       "FALSE",
       [](auto& c) { return !c.metrics_enabled; },
       {"no"}},
      {"korvane.user.metrics.heartbeat.interval",
       "1500",
       [](auto& c) { return c.metrics_heartbeat_interval == 1500ms; },
       {"999", "1s", ""}},
      {"korvane.user.app.id", "my-app", [](auto& c) { return c.app_id == "my-app"; }, {""}},
      {"korvane.metrics.pushgateway.enabled",
       "true",
       [](auto& c) { return c.pushgateway_enabled; },
       {"1"}},
      {"korvane.metrics.pushgateway.endpoint",
       "http://gw:1",
       [](auto& c) { return c.pushgateway_endpoint == "http://gw:1"; },
       {""}},
      {"korvane.metrics.pushgateway.push.interval",
       "1000",
       [](auto& c) { return c.pushgateway_push_interval == 1s; },
       {"999"}},
      {"korvane.metrics.pushgateway.job",
       "j",
       [](auto& c) { return c.pushgateway_job == "j"; },
       {""}},
      {"korvane.metrics.pushgateway.instance",
       "i",
       [](auto& c) { return c.pushgateway_instance == "i"; },
       {""}},
      {"korvane.user.client.cache.enabled",
       "true",
       [](auto& c) { return c.cache_enabled; },
       {"enabled"}},
      {"korvane.user.client.cache.page.size",
       "4KB",
       [](auto& c) { return c.cache_page_size == 4096u; },
       {"0"}},
      {"korvane.user.client.cache.size", "0", [](auto& c) { return c.cache_size == 0u; }, {"lots"}},
      {"korvane.user.client.cache.dirs",
       "/a, /b",
       [](auto& c) {
         return c.cache_dirs == std::vector<std::string>{"/a", "/b"};
       },
       {","}},
      {"korvane.user.client.cache.eviction.policy",
       "lru",
       [](auto& c) { return c.cache_eviction_policy == EvictionPolicy::Lru; },
       {"arc"}},
      {"korvane.user.client.cache.async.write.enabled",
       "false",
       [](auto& c) { return !c.cache_async_write_enabled; },
       {"0"}},
      {"korvane.user.client.cache.async.write.threads",
       "3",
       [](auto& c) { return c.cache_async_write_threads == 3u; },
       {"0", "-3"}},
      {"korvane.user.client.cache.quota.enabled",
       "true",
       [](auto& c) { return c.cache_quota_enabled; },
       {"x"}},
      {"korvane.user.client.cache.ttl.seconds",
       "0",
       [](auto& c) { return c.cache_ttl_seconds == 0u; },
       {"1s"}},
      {"korvane.user.client.cache.sequential.read.enabled",
       "true",
       [](auto& c) { return c.cache_sequential_read_enabled; },
       {"x"}},
      {"korvane.user.client.cache.uring.enabled",
       "false",
       [](auto& c) { return !c.cache_uring_enabled; },
       {"x"}},
      {"korvane.user.client.cache.uring.queue.depth",
       "64",
       [](auto& c) { return c.cache_uring_queue_depth == 64u; },
       {"0"}},
      {"korvane.user.client.cache.uring.thread.count",
       "1",
       [](auto& c) { return c.cache_uring_thread_count == 1u; },
       {"0"}},
      {"korvane.user.worker.connection.pool.size",
       "0",
       [](auto& c) { return c.worker_pool_size == 1u; },
       {"two"}},
      {"korvane.user.master.connection.pool.size",
       "3",
       [](auto& c) { return c.master_pool_size == 3u; },
       {"1 2"}},
      {"korvane.user.master.pool.schedule",
       "P2C",
       [](auto& c) { return c.master_pool_schedule == MasterPoolSchedule::P2c; },
       {"random"}},
      {"korvane.user.file.info.cache.ttl.ms",
       "0",
       [](auto& c) { return c.file_info_cache_ttl == 0ms; },
       {"-1"}},
      {"korvane.user.file.info.cache.capacity",
       "0",
       [](auto& c) { return c.file_info_cache_capacity == 1u; },
       {"1e3"}},
      {"korvane.user.short.circuit.enabled",
       "true",
       [](auto& c) { return c.short_circuit_enabled; },
       {"x"}},
      {"korvane.client.short.circuit.cache.capacity",
       "0",
       [](auto& c) { return c.short_circuit_cache_capacity == 0u; },
       {"-1"}},
      {"korvane.client.short.circuit.cache.ttl.ms",
       "250",
       [](auto& c) { return c.short_circuit_cache_ttl == 250ms; },
       {"x"}},
      {"korvane.client.short.circuit.neg.cache.ttl.ms",
       "0",
       [](auto& c) { return c.short_circuit_neg_cache_ttl == 0ms; },
       {"x"}},
      {"korvane.client.short.circuit.advise",
       "SEQ",
       [](auto& c) { return c.short_circuit_advise == "SEQ"; },
       {""}},
      {"korvane.client.short.circuit.prefetch.enabled",
       "false",
       [](auto& c) { return !c.short_circuit_prefetch_enabled; },
       {"x"}},
      {"korvane.client.short.circuit.prefetch.coalesce.gap",
       "0",
       [](auto& c) { return c.short_circuit_prefetch_coalesce_gap == 0u; },
       {"64KB"}},
      {"korvane.client.short.circuit.prefetch.max.batch",
       "7",
       [](auto& c) { return c.short_circuit_prefetch_max_batch == 7u; },
       {"x"}},
      {"korvane.client.short.circuit.min.block.size",
       "-5",
       [](auto& c) { return c.short_circuit_min_block_size == -5; },
       {"--5", "-", "5-"}},
      {"korvane.client.short.circuit.sigbus.handler",
       "false",
       [](auto& c) { return !c.short_circuit_sigbus_handler; },
       {"x"}},
      {"korvane.client.short.circuit.thp",
       "true",
       [](auto& c) { return c.short_circuit_thp; },
       {"x"}},
  };
  const KorvaneConfig defaults = KorvaneConfig::defaults();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_TRUE(tc.check(parse(tc.key, tc.good))) << "good value " << tc.good;
    for (const char* bad : tc.bad) {
      EXPECT_EQ(parse(tc.key, bad), defaults) << "bad value '" << bad << "'";
    }
  }
}

TEST_F(PropertiesKeys, KeysAreCaseSensitiveAndUnknownKeysIgnored) {
  EXPECT_EQ(parse("KORVANE.USER.BLOCK.SIZE.BYTES.DEFAULT", "1KB"), KorvaneConfig::defaults());
  EXPECT_EQ(parse("korvane.unknown", "1"), KorvaneConfig::defaults());
}

TEST_F(PropertiesKeys, HugeMillisecondValuesSaturate) {
  const KorvaneConfig c = KorvaneConfig::from_properties_str(
      "korvane.user.file.info.cache.ttl.ms=18446744073709551615\n"
      "korvane.user.metrics.heartbeat.interval=18446744073709551615\n");
  EXPECT_EQ(c.file_info_cache_ttl, kNeverDuration);
  EXPECT_EQ(c.metrics_heartbeat_interval, kNeverDuration);
  EXPECT_TRUE(c.validate().ok());
}

TEST_F(PropertiesKeys, MasterAddressKeys) {
  struct Case {
    const char* text;
    const char* master_addr;
    std::vector<std::string> master_addrs;
    bool sets_master;
  };
  const Case cases[] = {
      {"korvane.master.rpc.addresses= m1:9200, ,m2:9200,", "m1:9200", {"m1:9200", "m2:9200"}, true},
      {"korvane.master.rpc.addresses=m1:9200", "m1:9200", {}, true},
      {"korvane.master.rpc.addresses= , \nkorvane.master.hostname=h", "127.0.0.1:9200", {}, false},
      {"korvane.master.rpc.addresses=a:1\nkorvane.master.hostname=h", "a:1", {}, true},
      {"korvane.master.hostname=h\nkorvane.master.rpc.port=+7", "h:7", {}, true},
      {"korvane.master.hostname=h\nkorvane.master.rpc.port=70000", "h:9200", {}, true},
      {"korvane.master.hostname=h", "h:9200", {}, true},
      {"korvane.master.hostname=", ":9200", {}, true},
      {"korvane.master.rpc.port=7", "127.0.0.1:9200", {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const PropertiesConfig p = parse_properties(tc.text);
    EXPECT_EQ(p.config.master_addr, tc.master_addr);
    EXPECT_EQ(p.config.master_addrs, tc.master_addrs);
    EXPECT_EQ(p.sets_master_addr, tc.sets_master);
  }
}

}  // namespace
}  // namespace korvane
