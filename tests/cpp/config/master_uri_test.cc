#include "config/master_uri.h"

#include <gtest/gtest.h>

#include "config/builder.h"
#include "testing/support/matchers.h"
#include "testing/support/scoped_env.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using Strings = std::vector<std::string>;

// Addresses run up to the first slash after the scheme, and the rest is the root. Addresses are
// trimmed, Unicode blanks included, and empty ones dropped. The root only loses trailing slashes:
// "/a/b///" becomes "/a/b" and "/" becomes empty, while inner slashes and dots stay. Neither "?"
// nor "#" is special, and "%20" is not decoded.
TEST(KvnUri, Parses) {
  struct Case {
    const char* text;
    Strings addresses;
    const char* root;
  };
  const Case cases[] = {
      {.text = "kvn://m1:9200,m2:9200,m3:9200/data",
       .addresses = {"m1:9200", "m2:9200", "m3:9200"},
       .root = "/data"},
      {.text = "kvn://m1:9200", .addresses = {"m1:9200"}, .root = ""},
      {.text = "kvn:// m1:1 ,, \xE3\x80\x80m2:2\t/", .addresses = {"m1:1", "m2:2"}, .root = ""},
      {.text = "kvn://m:1/a/b///", .addresses = {"m:1"}, .root = "/a/b"},
      {.text = "kvn://m:1//a//./../b", .addresses = {"m:1"}, .root = "//a//./../b"},
      {.text = "kvn://m:1?x=1#f/p?q#r%20", .addresses = {"m:1?x=1#f"}, .root = "/p?q#r%20"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto uri = parse_kvn_uri(tc.text);
    ASSERT_THAT(uri, IsOk());
    EXPECT_EQ(uri->addresses, tc.addresses);
    EXPECT_EQ(uri->root, tc.root);
  }
}

TEST(KvnUri, Errors) {
  struct Case {
    const char* text;
    MasterUriError::Kind kind;
  };
  const Case cases[] = {
      {.text = "KVN://m:1", .kind = MasterUriError::Kind::Malformed},
      {.text = " kvn://m:1", .kind = MasterUriError::Kind::Malformed},
      {.text = "kvn:/m:1", .kind = MasterUriError::Kind::Malformed},
      {.text = "kvn:/", .kind = MasterUriError::Kind::Malformed},
      {.text = "", .kind = MasterUriError::Kind::Malformed},
      {.text = "kvn://", .kind = MasterUriError::Kind::NoMasterAddresses},
      {.text = "kvn:///data", .kind = MasterUriError::Kind::NoMasterAddresses},
      {.text = "kvn:// , ,/x", .kind = MasterUriError::Kind::NoMasterAddresses},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto uri = parse_kvn_uri(tc.text);
    ASSERT_FALSE(uri.ok());
    EXPECT_EQ(uri.error().kind, tc.kind);
    EXPECT_EQ(uri.error().input, tc.text);
  }
  EXPECT_EQ(parse_kvn_uri("x:1").error().to_string(),
            "invalid Korvane URI (expected 'kvn://<host:port>[,...][/path]'): x:1");
  EXPECT_EQ(parse_kvn_uri("kvn:///data").error().to_string(),
            "Korvane URI has no master addresses: kvn:///data");
}

TEST(KvnUri, FromUri) {
  auto three = KorvaneConfig::from_uri("kvn://m1:9200,m2:9200,m3:9200/data");
  ASSERT_THAT(three, IsOk());
  EXPECT_EQ(three->master_addr, "m1:9200");
  EXPECT_EQ(three->master_addrs, (Strings{"m1:9200", "m2:9200", "m3:9200"}));
  EXPECT_EQ(three->root, "/data");

  auto one = KorvaneConfig::from_uri("kvn://m1:9200");
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->master_addrs, Strings{"m1:9200"});  // unlike a single property or variable

  EXPECT_EQ(KorvaneConfig::from_uri("m1:9200").error().kind, MasterUriError::Kind::Malformed);
}

// The builder behind the Python Config constructors.
class BuildConfig : public ::testing::Test {
 protected:
  // Variables such as KORVANE_MASTER_ADDR override both the argument and the properties, so one
  // left over from the surrounding shell would change the results below.
  void SetUp() override { env_.clear_korvane(); }
  testing::ScopedEnv env_;
};

TEST_F(BuildConfig, FromTheMasterArgument) {
  struct Case {
    const char* arg;
    const char* master_addr;
    Strings master_addrs;  // the record's own list
    const char* root;
  };
  const Case cases[] = {
      {.arg = " m1:9200 , , m2:9200 ",
       .master_addr = "m1:9200",
       .master_addrs = {"m1:9200", "m2:9200"},
       .root = ""},
      {.arg = "m1:9200", .master_addr = "m1:9200", .master_addrs = {}, .root = ""},
      {.arg = "  kvn://m1:9200,m2:9200/data/  ",
       .master_addr = "m1:9200",
       .master_addrs = {"m1:9200", "m2:9200"},
       .root = "/data"},
      {.arg = "kvn://m1:9200/", .master_addr = "m1:9200", .master_addrs = {}, .root = ""},
      {.arg = "KVN://m1:9200", .master_addr = "KVN://m1:9200", .master_addrs = {}, .root = ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.arg);
    auto c = build_config(tc.arg, std::nullopt);
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->master_addr, tc.master_addr);
    EXPECT_EQ(c->master_addrs, tc.master_addrs);
    EXPECT_EQ(c->root, tc.root);
  }
}

TEST_F(BuildConfig, ArgumentErrors) {
  const std::string no_address =
      "master_addr must be a non-empty 'host:port', comma-separated list, or 'kvn://' URI";
  for (const char* arg : {"", "   ", ",,", " , "}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(build_config(arg, std::nullopt).error(), no_address);
  }
  // The argument's error is returned even though properties text is supplied, and it quotes the
  // argument with its outer blanks removed.
  EXPECT_EQ(build_config(" kvn:///data ", std::string("bad line")).error(),
            "Korvane URI has no master addresses: kvn:///data");
}

// Properties replace both fields only when they name a master. A hostname without a port gets
// 9200, as in "m9:9200"; a port without a hostname, or a list of blanks, leaves the argument's
// masters in place.
TEST_F(BuildConfig, PropertiesThatSetTheMasterDecideBothFields) {
  struct Case {
    const char* arg;
    const char* properties;
    const char* master_addr;
    Strings master_addrs;
  };
  const Case cases[] = {
      {.arg = "m1:9200", .properties = "", .master_addr = "m1:9200", .master_addrs = {}},
      {.arg = "m1:9200",
       .properties = "korvane.master.hostname=m9\n",
       .master_addr = "m9:9200",
       .master_addrs = {}},
      // The properties' single master replaces the argument's list: a client
      // must never connect to masters other than the one it reports.
      {.arg = "m1:9200,m2:9200",
       .properties = "korvane.master.rpc.addresses=p1:9200\n",
       .master_addr = "p1:9200",
       .master_addrs = {}},
      {.arg = "m1:9200",
       .properties = "korvane.master.rpc.addresses=p1:1,p2:2\n",
       .master_addr = "p1:1",
       .master_addrs = {"p1:1", "p2:2"}},
      {.arg = "m1:9200,m2:9200",
       .properties = "korvane.master.rpc.addresses= , \n",
       .master_addr = "m1:9200",
       .master_addrs = {"m1:9200", "m2:9200"}},
      {.arg = "m1:9200,m2:9200",
       .properties = "korvane.master.rpc.port=1\n",
       .master_addr = "m1:9200",
       .master_addrs = {"m1:9200", "m2:9200"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.arg) + " / " + tc.properties);
    auto c = build_config(tc.arg, std::string(tc.properties));
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->master_addr, tc.master_addr);
    EXPECT_EQ(c->master_addrs, tc.master_addrs);
  }
}

TEST_F(BuildConfig, RootFromTheUriAndOtherFieldsFromProperties) {
  auto c =
      build_config("kvn://m1:1/r", std::string("korvane.user.file.writetype.default=CACHE_THROUGH\n"
                                               "korvane.master.hostname=h\n"));
  ASSERT_THAT(c, IsOk());
  // The root from the URI survives although the properties replace the URI's master, since the two
  // are set independently.
  EXPECT_EQ(c->root, "/r");
  EXPECT_EQ(c->master_addr, "h:9200");
  EXPECT_EQ(c->write_type, WriteType::CacheThrough);
}

TEST_F(BuildConfig, EnvironmentOverridesEverything) {
  env_.set("KORVANE_MASTER_ADDR", "e1:1");
  env_.set("KORVANE_BLOCK_SIZE", "4096");
  auto c = build_config("m1:1,m2:2", std::string("korvane.user.block.size.bytes.default=1MB\n"));
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->master_addr, "e1:1");
  // The list from the argument must go as well. If it stayed, master_addresses() would return m1:1
  // and m2:2 instead of e1:1.
  EXPECT_TRUE(c->master_addrs.empty());
  EXPECT_EQ(c->block_size, 4096u);
}

}  // namespace
}  // namespace korvane
