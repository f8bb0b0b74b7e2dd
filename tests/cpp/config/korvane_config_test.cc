/*
 * Pins the client's configuration record and the small parsers that feed it. A KorvaneConfig
 * starts from usable defaults, takes its login name from the environment at construction and is
 * then edited field by field; validate() reports the first rule it finds broken as a Config error.
 * Several rows of the validation table break two rules at once to show which one is reported. The
 * enum parsers at the end differ in how they treat blanks and unknown words.
 */
#include "config/korvane_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "rt/settings.h"
#include "testing/support/matchers.h"
#include "testing/support/scoped_env.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// The expected values are literals, so changing a default also means changing it here.
// auth_username is left to the next test, because it depends on USER and USERNAME.
TEST(KorvaneConfigDefaults, HoldTheDocumentedValues) {
  const KorvaneConfig c = KorvaneConfig::defaults();
  EXPECT_EQ(c.master_addr, "127.0.0.1:9200");
  EXPECT_TRUE(c.master_addrs.empty());
  EXPECT_TRUE(c.root.empty());
  EXPECT_FALSE(c.write_type.has_value());
  EXPECT_EQ(c.block_size, 67108864u);
  EXPECT_EQ(c.chunk_size, 1048576u);
  EXPECT_EQ(c.connect_timeout, 30s);
  EXPECT_EQ(c.request_timeout, 300s);
  EXPECT_EQ(c.auth_type, AuthType::Simple);
  EXPECT_EQ(c.auth_timeout, 30s);
  EXPECT_EQ(c.master_pool_size, 1u);
  // The worker pool follows the machine: the CPU count capped at 4, with 1 standing in when the
  // count is unknown. Two CPUs give 2, sixteen give 4.
  EXPECT_EQ(c.worker_pool_size, std::min<std::uint64_t>(rt::available_cpus().value_or(1), 4));
  // Catches a CPU count of 0, which the comparison above would accept on both sides.
  EXPECT_GE(c.worker_pool_size, 1u);
  EXPECT_EQ(c.master_pool_schedule, MasterPoolSchedule::RoundRobin);
  EXPECT_EQ(c.discovery_budget, 120s);
  EXPECT_EQ(c.discovery_backoff, 50ms);
  EXPECT_EQ(c.discovery_max_backoff, 3s);
  EXPECT_EQ(c.ping_timeout, 30s);
  EXPECT_EQ(c.impersonation_username, "_HDFS_USER_");
  EXPECT_EQ(c.config_rpc_port, 9214);
  EXPECT_TRUE(c.transparent_acceleration_enabled);
  EXPECT_FALSE(c.transparent_acceleration_veyranger_enabled);
  EXPECT_EQ(c.metrics_heartbeat_interval, 10s);
  EXPECT_EQ(c.metrics_heartbeat_timeout, 5s);
  EXPECT_EQ(c.pushgateway_endpoint, "http://127.0.0.1:9091");
  EXPECT_EQ(c.pushgateway_job, "korvane_client");
  EXPECT_EQ(c.cache_size, 21474836480u);
  EXPECT_EQ(c.cache_dirs, std::vector<std::string>{"/tmp/korvane_cache"});
  EXPECT_EQ(c.cache_eviction_policy, EvictionPolicy::Lfu);
  EXPECT_EQ(c.cache_uring_queue_depth, 32768u);
  EXPECT_EQ(c.file_info_cache_ttl, 30s);
  EXPECT_EQ(c.file_info_cache_capacity, 16384u);
  EXPECT_EQ(c.short_circuit_advise, "random");
  EXPECT_EQ(c.short_circuit_cache_ttl, 30s);
  EXPECT_EQ(c.short_circuit_neg_cache_ttl, 5s);
  EXPECT_EQ(c.read_buffer_messages, 16u);
  EXPECT_EQ(c.read_prefetch_window, 8u);
  EXPECT_EQ(c.read_ack_chunks, 1u);
  EXPECT_TRUE(c.validate().ok());
}

// USER is consulted before USERNAME, and "unknown" is the last resort. The name is read while the
// record is constructed, so a new KorvaneConfig is built after each change to the environment.
TEST(KorvaneConfigDefaults, LoginUserComesFromUserThenUsername) {
  ScopedEnv env;
  env.set("USER", "");
  env.set("USERNAME", "other");
  EXPECT_EQ(KorvaneConfig().auth_username, "");  // set but empty still counts

  env.unset("USER");
  EXPECT_EQ(KorvaneConfig().auth_username, "other");

  env.set("USER", "\xff\xfe");  // not UTF-8: skipped
  EXPECT_EQ(KorvaneConfig().auth_username, "other");

  // USER has to be unset rather than emptied, since an empty USER would itself be taken as the
  // name.
  env.unset("USER");
  env.unset("USERNAME");
  EXPECT_EQ(KorvaneConfig().auth_username, "unknown");
}

// The copy gets three kinds of edit: a list grows, a list element is replaced, and a string inside
// an optional is changed in place. Storage shared with the original would show up in one of them.
TEST(KorvaneConfig, CloneIsIndependent) {
  KorvaneConfig original = KorvaneConfig::with_masters({"m1:1", "m2:2"});
  original.app_id = "app";
  KorvaneConfig copy = original.clone();
  copy.master_addrs.push_back("m3:3");
  copy.cache_dirs[0] = "/elsewhere";
  copy.app_id->append("-changed");
  EXPECT_EQ(original.master_addrs.size(), 2u);
  EXPECT_EQ(original.cache_dirs[0], "/tmp/korvane_cache");
  EXPECT_EQ(*original.app_id, "app");
}

TEST(KorvaneConfig, WithMastersAndMasterAddresses) {
  const KorvaneConfig two = KorvaneConfig::with_masters({"b:1", "a:2"});
  EXPECT_EQ(two.master_addr, "b:1");
  EXPECT_EQ(two.master_addrs, (std::vector<std::string>{"b:1", "a:2"}));
  // Comparing whole records catches a change to a field that no other line looks at. Both records
  // must be built under the same environment, or their login names could differ.
  KorvaneConfig expected;
  expected.master_addr = "b:1";
  expected.master_addrs = {"b:1", "a:2"};
  EXPECT_EQ(two, expected);  // nothing else changes

  EXPECT_EQ(KorvaneConfig::with_masters({" x "}).master_addrs, std::vector<std::string>{" x "});
  // With an empty list, master_addresses() falls back to master_addr as its one element; otherwise
  // it returns the list.
  EXPECT_EQ(KorvaneConfig().master_addresses(), std::vector<std::string>{"127.0.0.1:9200"});
  EXPECT_EQ(two.master_addresses(), two.master_addrs);
}

// An empty list ends the process instead of giving the caller a Result to inspect. GoogleTest runs
// suites whose names end in DeathTest before the others.
TEST(KorvaneConfigDeathTest, WithMastersRefusesAnEmptyList) {
  EXPECT_DEATH(KorvaneConfig::with_masters({}), "master addresses must not be empty");
}

TEST(KorvaneConfig, ValidateChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(KorvaneConfig&)> change;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {.name = "no master at all",
       .change =
           [](KorvaneConfig& c) {
             c.master_addr.clear();
             c.block_size = 0;  // later checks do not matter
           },
       .message = "at least one master address must be provided (master_addr or master_addrs)"},
      {.name = "empty master_addr but a list",
       .change =
           [](KorvaneConfig& c) {
             c.master_addr.clear();
             c.master_addrs = {"m1:1", "m2:2"};
           },
       .message = nullptr},
      {.name = "empty entry in the list",
       .change =
           [](KorvaneConfig& c) {
             // One empty entry spoils the whole list, and the zero block size shows that addresses
             // are checked before sizes.
             c.master_addrs = {"m1:1", ""};
             c.block_size = 0;
           },
       .message = "master_addrs contains an empty address"},
      {.name = "block size 0",
       .change =
           [](KorvaneConfig& c) {
             c.block_size = 0;
             c.chunk_size = 0;
           },
       .message = "block_size must be > 0"},
      {.name = "chunk size 0",
       .change = [](KorvaneConfig& c) { c.chunk_size = 0; },
       .message = "chunk_size must be > 0"},
      {.name = "chunk above block",
       .change =
           [](KorvaneConfig& c) {
             // One byte over is the smallest breach: 1048577 against 1048576. The next row sets
             // both to 1048576 and passes, so the limit is inclusive.
             c.block_size = 1048576;
             c.chunk_size = 1048577;
           },
       .message = "chunk_size must be <= block_size"},
      {.name = "chunk equal to block",
       .change = [](KorvaneConfig& c) { c.block_size = c.chunk_size = 1048576; },
       .message = nullptr},
      {.name = "interval below 1 s",
       .change =
           [](KorvaneConfig& c) {
             c.metrics_heartbeat_interval = 999ms;
             c.metrics_heartbeat_timeout = 0ms;
           },
       .message = "metrics_heartbeat_interval must be >= 1000ms (got 999ms)"},
      {.name = "interval a fraction of a millisecond below 1 s",
       .change =
           [](KorvaneConfig& c) {
             // This is 999.999 ms. Rounding to the nearest millisecond would make it 1000 and let
             // it through; it has to be refused, and the message drops the fraction to read 999ms.
             c.metrics_heartbeat_interval = std::chrono::microseconds(999'999);
             c.metrics_heartbeat_timeout = 0ms;
           },
       .message = "metrics_heartbeat_interval must be >= 1000ms (got 999ms)"},
      {.name = "timeout below 1 s",
       .change =
           [](KorvaneConfig& c) {
             c.metrics_heartbeat_timeout = std::chrono::microseconds(999'999);
           },
       .message = "metrics_heartbeat_timeout must be >= 1000ms (got 999ms)"},
      {.name = "timeout equal to interval",
       .change = [](KorvaneConfig& c) { c.metrics_heartbeat_timeout = 10s; },
       .message =
           "metrics_heartbeat_timeout (10000ms) must be < metrics_heartbeat_interval (10000ms) to "
           "prevent in-flight RPCs from piling up across ticks"},
      {.name = "timeout just below interval",
       .change = [](KorvaneConfig& c) { c.metrics_heartbeat_timeout = 9999ms; },
       .message = nullptr},
      {.name = "never-ending interval",
       .change = [](KorvaneConfig& c) { c.metrics_heartbeat_interval = kNeverDuration; },
       .message = nullptr},
  };
  // The last rows lean on the default interval of 10s: a timeout of 10s is refused while 9999ms
  // passes, so the timeout must be strictly smaller.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KorvaneConfig c;
    tc.change(c);
    const Result<void> r = c.validate();
    if (tc.message == nullptr) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, ErrorIs(SdkError::Kind::Config, tc.message));
    }
  }
}

TEST(KorvaneConfig, SizeChecksAreAvailableOnTheirOwn) {
  EXPECT_THAT(check_block_size(0), ErrorIs(SdkError::Kind::Config, "block_size must be > 0"));
  EXPECT_THAT(check_chunk_size(0), ErrorIs(SdkError::Kind::Config, "chunk_size must be > 0"));
  KorvaneConfig c;
  c.master_addr.clear();  // validate_sizes looks at the sizes only
  EXPECT_THAT(c.validate_sizes(), IsOk());
  c.chunk_size = c.block_size + 1;  // only a stream's open refuses it
  EXPECT_THAT(c.validate_sizes(), IsOk());
  c.block_size = 0;
  EXPECT_THAT(c.validate_sizes(), ErrorIs(SdkError::Kind::Config, "block_size must be > 0"));
}

// Letter case does not matter to these parsers, but blanks do: the write type, authentication and
// schedule parsers refuse a leading blank, while the eviction and advise parsers trim it.
TEST(ConfigEnums, ParseRules) {
  EXPECT_EQ(*parse_write_type("CACHE_THROUGH"), WriteType::CacheThrough);
  // The number behind the enumerator is fixed too, so reordering WriteType would fail here.
  EXPECT_EQ(static_cast<int>(*parse_write_type("async_Through")), 5);
  EXPECT_EQ(parse_write_type(" through").error(),
            "unknown write type ' through'. Expected one of: must_cache, try_cache, "
            "cache_through, through, async_through");

  EXPECT_EQ(*parse_auth_type("NO_SASL"), AuthType::NoSasl);
  EXPECT_EQ(*parse_auth_type("NoSasl"), AuthType::NoSasl);
  EXPECT_EQ(*parse_auth_type("simple"), AuthType::Simple);
  EXPECT_EQ(parse_auth_type(" simple").error(),
            "unknown authentication type ' simple'. Currently supported: nosasl, simple");
  EXPECT_EQ(parse_auth_type("").error(),
            "unknown authentication type ''. Currently supported: nosasl, simple");
  // Names that are known but unsupported get their own message, with the name in upper case,
  // instead of the "unknown" one.
  EXPECT_EQ(parse_auth_type("KerBeros").error(),
            "KERBEROS authentication is not yet implemented; use NOSASL or SIMPLE");
  EXPECT_EQ(parse_auth_type("custom").error(),
            "CUSTOM authentication is not yet implemented; use NOSASL or SIMPLE");

  EXPECT_EQ(*parse_eviction_policy("  lru\t"), EvictionPolicy::Lru);
  EXPECT_EQ(*parse_eviction_policy("Lfu"), EvictionPolicy::Lfu);
  EXPECT_EQ(parse_eviction_policy(" arc ").error(), "unknown cache evictor type: ARC");

  // Dashes and underscores are dropped and letters lower-cased before the lookup, so "P-2-C"
  // becomes "p2c".
  EXPECT_EQ(*parse_master_pool_schedule("P-2-C"), MasterPoolSchedule::P2c);
  EXPECT_EQ(*parse_master_pool_schedule("Round-Robin"), MasterPoolSchedule::RoundRobin);
  EXPECT_EQ(*parse_master_pool_schedule("round_robin"), MasterPoolSchedule::RoundRobin);
  EXPECT_FALSE(parse_master_pool_schedule(" p2c").ok());
  // The message quotes the normalised text, not the input. Lower-casing ASCII letters alone would
  // leave the last character unchanged and fail here.
  EXPECT_EQ(parse_master_pool_schedule("Least_Loaded-\xC3\x89").error(),
            "unknown master pool schedule: leastloaded\xC3\xA9");  // É lower-cased too

  // This parser has no error to return: a word it does not know becomes Default. Only outer blanks
  // are trimmed, so "se q" below does not turn into "seq".
  EXPECT_EQ(parse_short_circuit_advise("SEQ"), ShortCircuitAdvise::Sequential);
  EXPECT_EQ(parse_short_circuit_advise("Sequential"), ShortCircuitAdvise::Sequential);
  // Surrounding blanks do not count.
  EXPECT_EQ(parse_short_circuit_advise(" Sequential "), ShortCircuitAdvise::Sequential);
  EXPECT_EQ(parse_short_circuit_advise("random\t"), ShortCircuitAdvise::Random);
  EXPECT_EQ(parse_short_circuit_advise("se q"), ShortCircuitAdvise::Default);
  EXPECT_EQ(parse_short_circuit_advise("rand"), ShortCircuitAdvise::Random);
  EXPECT_EQ(parse_short_circuit_advise(""), ShortCircuitAdvise::Default);
  EXPECT_EQ(parse_short_circuit_advise("willneed"), ShortCircuitAdvise::Default);
}

TEST(ConfigEnums, Texts) {
  EXPECT_EQ(debug_text(WriteType::AsyncThrough), "AsyncThrough");
  EXPECT_EQ(debug_text(AuthType::NoSasl), "NoSasl");
  EXPECT_EQ(display_text(AuthType::NoSasl), "nosasl");
  EXPECT_EQ(display_text(AuthType::Simple), "simple");
  EXPECT_EQ(debug_text(EvictionPolicy::Lru), "Lru");
  EXPECT_EQ(debug_text(ShortCircuitAdvise::Default), "Default");
}

}  // namespace
}  // namespace korvane
