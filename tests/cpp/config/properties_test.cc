/*
 * Exercises reading client settings from properties text in three layers: splitting the text into
 * a map, parsing byte sizes, and turning known keys into KorvaneConfig fields. The last layer is
 * lenient: a value that does not fit is dropped and the field keeps its default, with no error
 * returned. The tests therefore compare whole records with defaults() to show that a bad value
 * left no trace. Master addresses are checked through parse_properties, which also tells whether
 * the text itself named a master.
 */
#include "config/properties.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/support/matchers.h"
#include "testing/support/scoped_env.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using korvane::testing::IsOkAndHolds;
using namespace std::chrono_literals;
using Map = std::unordered_map<std::string, std::string>;

// A line is split at its first "=", and a ":" separates only when the line has no "=". Keys and
// values are trimmed on both sides, which also removes the "\r" of Windows line ends. "#" and "!"
// start a comment only as the first non-blank character of a line.
TEST(PropertiesFormat, LinesSeparatorsAndComments) {
  struct Case {
    const char* text;
    Map expected;
  };
  // The last row puts non-ASCII blanks around the key and the value. Trimming only ASCII blanks
  // would leave them attached, and a later lookup of "k" would find nothing. The row with a
  // backslash shows that it is ordinary text here, so the next line is a property of its own.
  const Case cases[] = {
      {.text = "", .expected = {}},
      {.text = "# only\n! comments\n\n   \n", .expected = {}},
      {.text = "a=1\r\nb = 2 \r\n", .expected = {{"a", "1"}, {"b", "2"}}},
      {.text = "a:b=c", .expected = {{"a:b", "c"}}},  // "=" wins even after a ":"
      {.text = "a=b:c", .expected = {{"a", "b:c"}}},
      {.text = "a:b c", .expected = {{"a", "b c"}}},
      {.text = "a b\n", .expected = {}},                 // no separator
      {.text = "=x\n", .expected = {}},                  // empty key
      {.text = "k=\n", .expected = {{"k", ""}}},         // empty value kept
      {.text = "k=1\nk=2\n", .expected = {{"k", "2"}}},  // last wins
      {.text = "  # k=1\n!k=2\nk=a # not a comment", .expected = {{"k", "a # not a comment"}}},
      {.text = "k=a\\\nb=c", .expected = {{"k", "a\\"}, {"b", "c"}}},  // no continuation lines
      {.text = "\xE2\x80\x83k\xC2\xA0=\xE3\x80\x80v\xE2\x80\xA8",
       .expected = {{"k", "v"}}},  // Unicode blanks
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parse_properties_map(tc.text), tc.expected);
  }
}

// The text is trimmed, a KB, MB or GB suffix is taken off in any letter case, and the rest must be
// an unsigned decimal number with an optional "+". Units are powers of 1024, so "+2KB" is 2 * 1024
// = 2048.
TEST(PropertiesFormat, ParseByteSize) {
  struct Case {
    const char* text;
    std::uint64_t value;  // when error is nullptr
    // The full message, which quotes the input after trimming: " KB " is reported as 'KB'.
    const char* error;
  };
  // A suffix that is not recognised stays in the number, so "64M" fails on the digit check at "M".
  // Digits are read from the left, which is why "99999999999999999999x" is reported as too large
  // before the "x" is reached. In the last row the number itself fits, but 17179869184 is 2^34 and
  // a GB is 2^30, so the product is 2^64, one more than a 64-bit unsigned value can hold; that
  // case has its own message.
  const Case cases[] = {
      {.text = "134217728", .value = 134217728, .error = nullptr},
      {.text = "128MB", .value = 134217728, .error = nullptr},
      {.text = "128mb", .value = 134217728, .error = nullptr},
      {.text = " 128 Mb ", .value = 134217728, .error = nullptr},
      {.text = "+2KB", .value = 2048, .error = nullptr},
      {.text = "1gb", .value = 1073741824, .error = nullptr},
      {.text = "0", .value = 0, .error = nullptr},
      {.text = "18446744073709551615", .value = UINT64_MAX, .error = nullptr},
      {.text = "",
       .value = 0,
       .error = "invalid byte size '': cannot parse integer from empty string"},
      {.text = " KB ",
       .value = 0,
       .error = "invalid byte size 'KB': cannot parse integer from empty string"},
      {.text = "1.5GB",
       .value = 0,
       .error = "invalid byte size '1.5GB': invalid digit found in string"},
      {.text = "64M",
       .value = 0,
       .error = "invalid byte size '64M': invalid digit found in string"},
      {.text = "64 MiB",
       .value = 0,
       .error = "invalid byte size '64 MiB': invalid digit found in string"},
      {.text = "1TB",
       .value = 0,
       .error = "invalid byte size '1TB': invalid digit found in string"},
      {.text = "-1", .value = 0, .error = "invalid byte size '-1': invalid digit found in string"},
      {.text = "+", .value = 0, .error = "invalid byte size '+': invalid digit found in string"},
      {.text = "18446744073709551616",
       .value = 0,
       .error = "invalid byte size '18446744073709551616': number too large to fit in target type"},
      {.text = "99999999999999999999x",
       .value = 0,
       .error =
           "invalid byte size '99999999999999999999x': number too large to fit in target type"},
      {.text = "17179869184GB", .value = 0, .error = "byte size '17179869184GB' overflows u64"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = parse_byte_size(tc.text);
    if (tc.error == nullptr) {
      EXPECT_THAT(r, IsOkAndHolds(tc.value));
    } else {
      // Stops here if parsing unexpectedly succeeded, before error() is called on a result that
      // holds a value.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), tc.error);
    }
  }
}

// Common ground for the key tests. The setup runs before each of them, so a test does not depend
// on what an earlier one or the surrounding shell left in the environment.
class PropertiesKeys : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_korvane(); }
  // Builds a one-line properties text, so a test can look at one key in isolation. Both parts are
  // pasted in unchanged: a newline in the value would start a second property. An empty value
  // yields "key=", which the map keeps as an empty string, so the key's own handling decides what
  // happens to it.
  static KorvaneConfig parse(const std::string& key, const std::string& value) {
    return KorvaneConfig::from_properties_str(key + "=" + value + "\n");
  }
  testing::ScopedEnv env_;
};

TEST_F(PropertiesKeys, EmptyOrCommentOnlyTextGivesTheDefaults) {
  EXPECT_EQ(KorvaneConfig::from_properties_str(""), KorvaneConfig::defaults());
  // The commented lines carry a setting that would be valid, a block size of 1. Missing a comment
  // marker, the indented one included, would change block_size and break the comparison.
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
    // Says whether the field took the good value, which need not equal the text: a worker pool
    // size of "0" is expected to become 1.
    Check check;
    std::vector<const char*> bad;
  };
  // Booleans accept only true and false, in any letter case; "yes", "1" and "on" are ignored. Zero
  // depends on the key: block, chunk and page sizes ignore it, the worker pool size and the file
  // info capacity raise it to 1, and the cache size and the TTLs keep it. Both intervals ignore
  // anything under 1000 ms. Byte suffixes work for sizes such as "4KB", but the coalesce gap takes
  // a bare number and ignores "64KB". The loop knows only these rows, so a new key needs its own.
  const std::vector<Case> cases = {
      {.key = "korvane.config.manager.rpc.addresses",
       .good = " a:1, ,b:2,",
       .check =
           [](auto& c) {
             // " a:1, ,b:2," holds four pieces, of which two are blank and are dropped. When no
             // piece is left, as with " , ", the default stays instead of being replaced by an
             // empty list.
             return c.config_manager_addrs == std::vector<std::string>{"a:1", "b:2"};
           },
       .bad = {" , ", ""}},
      {.key = "korvane.config.rpc.port",
       .good = "+65535",
       .check = [](auto& c) { return c.config_rpc_port == 65535; },
       .bad = {"65536", "-1", "80x", ""}},
      {.key = "korvane.security.authentication.type",
       .good = "NOSASL",
       .check = [](auto& c) { return c.auth_type == AuthType::NoSasl; },
       .bad = {"kerberos", "plain"}},
      {.key = "korvane.security.authorization.permission.enabled",
       .good = "TRUE",
       .check = [](auto& c) { return c.authorization_permission_enabled; },
       .bad = {"yes", "1"}},
      {.key = "korvane.security.login.impersonation.username",
       .good = "imp",
       .check = [](auto& c) { return c.impersonation_username == "imp"; },
       .bad = {""}},
      {.key = "korvane.security.login.username",
       .good = "alice",
       .check = [](auto& c) { return c.auth_username == "alice"; },
       .bad = {""}},
      {.key = "korvane.user.client.transparent_acceleration.enabled",
       .good = "False",
       .check = [](auto& c) { return !c.transparent_acceleration_enabled; },
       .bad = {"off"}},
      {.key = "korvane.user.client.transparent_acceleration.veyranger.enabled",
       .good = "true",
       .check = [](auto& c) { return c.transparent_acceleration_veyranger_enabled; },
       .bad = {"on"}},
      {.key = "korvane.user.file.writetype.default",
       .good = "Cache_Through",
       .check = [](auto& c) { return c.write_type == WriteType::CacheThrough; },
       .bad = {"cache-through", ""}},
      {.key = "korvane.user.block.size.bytes.default",
       .good = "128 MB",
       .check = [](auto& c) { return c.block_size == 134217728u; },
       .bad = {"0", "1.5GB", "64M", "64 MiB"}},
      {.key = "korvane.user.network.data.transfer.chunk.size",
       .good = "2MB",
       .check = [](auto& c) { return c.chunk_size == 2097152u; },
       .bad = {"0", "0KB"}},
      {.key = "korvane.user.metrics.collection.enabled",
       .good = "FALSE",
       .check = [](auto& c) { return !c.metrics_enabled; },
       .bad = {"no"}},
      {.key = "korvane.user.metrics.heartbeat.interval",
       .good = "1500",
       .check = [](auto& c) { return c.metrics_heartbeat_interval == 1500ms; },
       .bad = {"999", "1s", ""}},
      {.key = "korvane.user.app.id",
       .good = "my-app",
       .check = [](auto& c) { return c.app_id == "my-app"; },
       .bad = {""}},
      {.key = "korvane.metrics.pushgateway.enabled",
       .good = "true",
       .check = [](auto& c) { return c.pushgateway_enabled; },
       .bad = {"1"}},
      {.key = "korvane.metrics.pushgateway.endpoint",
       .good = "http://gw:1",
       .check = [](auto& c) { return c.pushgateway_endpoint == "http://gw:1"; },
       .bad = {""}},
      {.key = "korvane.metrics.pushgateway.push.interval",
       .good = "1000",
       .check = [](auto& c) { return c.pushgateway_push_interval == 1s; },
       .bad = {"999"}},
      {.key = "korvane.metrics.pushgateway.job",
       .good = "j",
       .check = [](auto& c) { return c.pushgateway_job == "j"; },
       .bad = {""}},
      {.key = "korvane.metrics.pushgateway.instance",
       .good = "i",
       .check = [](auto& c) { return c.pushgateway_instance == "i"; },
       .bad = {""}},
      {.key = "korvane.user.client.cache.enabled",
       .good = "true",
       .check = [](auto& c) { return c.cache_enabled; },
       .bad = {"enabled"}},
      {.key = "korvane.user.client.cache.page.size",
       .good = "4KB",
       .check = [](auto& c) { return c.cache_page_size == 4096u; },
       .bad = {"0"}},
      {.key = "korvane.user.client.cache.size",
       .good = "0",
       .check = [](auto& c) { return c.cache_size == 0u; },
       .bad = {"lots"}},
      {.key = "korvane.user.client.cache.dirs",
       .good = "/a, /b",
       .check =
           [](auto& c) {
             // The given list replaces the default directory instead of adding to it, and the
             // blank after the comma does not become part of the second path.
             return c.cache_dirs == std::vector<std::string>{"/a", "/b"};
           },
       .bad = {","}},
      {.key = "korvane.user.client.cache.eviction.policy",
       .good = "lru",
       .check = [](auto& c) { return c.cache_eviction_policy == EvictionPolicy::Lru; },
       .bad = {"arc"}},
      {.key = "korvane.user.client.cache.async.write.enabled",
       .good = "false",
       .check = [](auto& c) { return !c.cache_async_write_enabled; },
       .bad = {"0"}},
      {.key = "korvane.user.client.cache.async.write.threads",
       .good = "3",
       .check = [](auto& c) { return c.cache_async_write_threads == 3u; },
       .bad = {"0", "-3"}},
      {.key = "korvane.user.client.cache.quota.enabled",
       .good = "true",
       .check = [](auto& c) { return c.cache_quota_enabled; },
       .bad = {"x"}},
      {.key = "korvane.user.client.cache.ttl.seconds",
       .good = "0",
       .check = [](auto& c) { return c.cache_ttl_seconds == 0u; },
       .bad = {"1s"}},
      {.key = "korvane.user.client.cache.sequential.read.enabled",
       .good = "true",
       .check = [](auto& c) { return c.cache_sequential_read_enabled; },
       .bad = {"x"}},
      {.key = "korvane.user.client.cache.uring.enabled",
       .good = "false",
       .check = [](auto& c) { return !c.cache_uring_enabled; },
       .bad = {"x"}},
      {.key = "korvane.user.client.cache.uring.queue.depth",
       .good = "64",
       .check = [](auto& c) { return c.cache_uring_queue_depth == 64u; },
       .bad = {"0"}},
      {.key = "korvane.user.client.cache.uring.thread.count",
       .good = "1",
       .check = [](auto& c) { return c.cache_uring_thread_count == 1u; },
       .bad = {"0"}},
      {.key = "korvane.user.worker.connection.pool.size",
       .good = "0",
       .check = [](auto& c) { return c.worker_pool_size == 1u; },
       .bad = {"two"}},
      {.key = "korvane.user.master.connection.pool.size",
       .good = "3",
       .check = [](auto& c) { return c.master_pool_size == 3u; },
       .bad = {"1 2"}},
      {.key = "korvane.user.master.pool.schedule",
       .good = "P2C",
       .check = [](auto& c) { return c.master_pool_schedule == MasterPoolSchedule::P2c; },
       .bad = {"random"}},
      {.key = "korvane.user.block.read.stall.timeout.ms",
       .good = "1500",
       .check = [](auto& c) { return c.read_stall_timeout == 1500ms; },
       .bad = {"-1"}},
      {.key = "korvane.user.block.write.stall.timeout.ms",
       .good = "2500",
       .check = [](auto& c) { return c.write_stall_timeout == 2500ms; },
       .bad = {"-1"}},
      {.key = "korvane.user.file.info.cache.ttl.ms",
       .good = "0",
       .check = [](auto& c) { return c.file_info_cache_ttl == 0ms; },
       .bad = {"-1"}},
      {.key = "korvane.user.file.info.cache.capacity",
       .good = "0",
       .check = [](auto& c) { return c.file_info_cache_capacity == 1u; },
       .bad = {"1e3"}},
      {.key = "korvane.user.short.circuit.enabled",
       .good = "true",
       .check = [](auto& c) { return c.short_circuit_enabled; },
       .bad = {"x"}},
      {.key = "korvane.client.short.circuit.cache.capacity",
       .good = "0",
       .check = [](auto& c) { return c.short_circuit_cache_capacity == 0u; },
       .bad = {"-1"}},
      {.key = "korvane.client.short.circuit.cache.ttl.ms",
       .good = "250",
       .check = [](auto& c) { return c.short_circuit_cache_ttl == 250ms; },
       .bad = {"x"}},
      {.key = "korvane.client.short.circuit.neg.cache.ttl.ms",
       .good = "0",
       .check = [](auto& c) { return c.short_circuit_neg_cache_ttl == 0ms; },
       .bad = {"x"}},
      {.key = "korvane.client.short.circuit.advise",
       .good = "SEQ",
       .check = [](auto& c) { return c.short_circuit_advise == "SEQ"; },
       .bad = {""}},
      {.key = "korvane.client.short.circuit.prefetch.enabled",
       .good = "false",
       .check = [](auto& c) { return !c.short_circuit_prefetch_enabled; },
       .bad = {"x"}},
      {.key = "korvane.client.short.circuit.prefetch.coalesce.gap",
       .good = "0",
       .check = [](auto& c) { return c.short_circuit_prefetch_coalesce_gap == 0u; },
       .bad = {"64KB"}},
      {.key = "korvane.client.short.circuit.prefetch.max.batch",
       .good = "7",
       .check = [](auto& c) { return c.short_circuit_prefetch_max_batch == 7u; },
       .bad = {"x"}},
      {.key = "korvane.client.short.circuit.min.block.size",
       .good = "-5",
       .check = [](auto& c) { return c.short_circuit_min_block_size == -5; },
       .bad = {"--5", "-", "5-"}},
      {.key = "korvane.client.short.circuit.sigbus.handler",
       .good = "false",
       .check = [](auto& c) { return !c.short_circuit_sigbus_handler; },
       .bad = {"x"}},
      {.key = "korvane.client.short.circuit.thp",
       .good = "true",
       .check = [](auto& c) { return c.short_circuit_thp; },
       .bad = {"x"}},
  };
  // Built once for all rows, which works because the loop does not touch the environment that the
  // login name is read from.
  const KorvaneConfig defaults = KorvaneConfig::defaults();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_TRUE(tc.check(parse(tc.key, tc.good))) << "good value " << tc.good;
    for (const char* bad : tc.bad) {
      // Nothing reports a refused value, so equality with the defaults is the only evidence.
      // Comparing the whole record also shows that no neighbouring field was changed.
      EXPECT_EQ(parse(tc.key, bad), defaults) << "bad value '" << bad << "'";
    }
  }
}

TEST_F(PropertiesKeys, KeysAreCaseSensitiveAndUnknownKeysIgnored) {
  // Letter case is ignored in many values but not in keys. "1KB" would be accepted under the
  // lower-case key, so only the spelling of the key can explain the unchanged record.
  EXPECT_EQ(parse("KORVANE.USER.BLOCK.SIZE.BYTES.DEFAULT", "1KB"), KorvaneConfig::defaults());
  EXPECT_EQ(parse("korvane.unknown", "1"), KorvaneConfig::defaults());
}

// The number is the largest 64-bit unsigned value. Converted straight to a signed 64-bit count it
// would wrap to -1, a negative duration; it has to stop at kNeverDuration instead.
TEST_F(PropertiesKeys, HugeMillisecondValuesSaturate) {
  const KorvaneConfig c = KorvaneConfig::from_properties_str(
      "korvane.user.file.info.cache.ttl.ms=18446744073709551615\n"
      "korvane.user.metrics.heartbeat.interval=18446744073709551615\n");
  EXPECT_EQ(c.file_info_cache_ttl, kNeverDuration);
  EXPECT_EQ(c.metrics_heartbeat_interval, kNeverDuration);
  // The saturated interval still satisfies the heartbeat rules: it is above both the 1000ms
  // minimum and the default timeout of 5s. A wrapped, negative one would fail here.
  EXPECT_TRUE(c.validate().ok());
}

// korvane.master.rpc.addresses takes precedence over korvane.master.hostname, and
// korvane.master.rpc.port matters only together with the hostname. Callers that merge these
// settings with another source need the flag as well as the addresses.
TEST_F(PropertiesKeys, MasterAddressKeys) {
  struct Case {
    const char* text;
    const char* master_addr;
    std::vector<std::string> master_addrs;
    bool sets_master;
  };
  // Two addresses fill both fields, while one goes into master_addr and leaves the list empty. In
  // the third row the address list holds only blanks, yet the key's presence keeps the hostname
  // from being used, so the default stays. A port of "+7" is read as 7 and gives "h:7"; 70000 is
  // beyond the highest port, 65535, and falls back to 9200.
  const Case cases[] = {
      {.text = "korvane.master.rpc.addresses= m1:9200, ,m2:9200,",
       .master_addr = "m1:9200",
       .master_addrs = {"m1:9200", "m2:9200"},
       .sets_master = true},
      {.text = "korvane.master.rpc.addresses=m1:9200",
       .master_addr = "m1:9200",
       .master_addrs = {},
       .sets_master = true},
      {.text = "korvane.master.rpc.addresses= , \nkorvane.master.hostname=h",
       .master_addr = "127.0.0.1:9200",
       .master_addrs = {},
       .sets_master = false},
      {.text = "korvane.master.rpc.addresses=a:1\nkorvane.master.hostname=h",
       .master_addr = "a:1",
       .master_addrs = {},
       .sets_master = true},
      {.text = "korvane.master.hostname=h\nkorvane.master.rpc.port=+7",
       .master_addr = "h:7",
       .master_addrs = {},
       .sets_master = true},
      {.text = "korvane.master.hostname=h\nkorvane.master.rpc.port=70000",
       .master_addr = "h:9200",
       .master_addrs = {},
       .sets_master = true},
      {.text = "korvane.master.hostname=h",
       .master_addr = "h:9200",
       .master_addrs = {},
       .sets_master = true},
      {.text = "korvane.master.hostname=",
       .master_addr = ":9200",
       .master_addrs = {},
       .sets_master = true},
      {.text = "korvane.master.rpc.port=7",
       .master_addr = "127.0.0.1:9200",
       .master_addrs = {},
       .sets_master = false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    // Uses parse_properties instead of from_properties_str, because the latter returns just the
    // record and the flag would be lost.
    const PropertiesConfig p = parse_properties(tc.text);
    EXPECT_EQ(p.config.master_addr, tc.master_addr);
    EXPECT_EQ(p.config.master_addrs, tc.master_addrs);
    EXPECT_EQ(p.sets_master_addr, tc.sets_master);
  }
}

}  // namespace
}  // namespace korvane
