// The connect step every client shares: its errors in order, with the
// caller's wording of a malformed address, and the record it builds.

#include "client/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_cluster/fixture.h"
#include "testing/support/cluster.h"
#include "testing/support/matchers.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using testing::run_inside_runtime;

class ConnectionTest : public testing::AuthenticatedClusterTest {
 protected:
  Result<ConnectionRef> connect(std::string address, std::string peer,
                                AuthType auth = AuthType::Simple) {
    KorvaneConfig c = testing::config_for(cluster(), auth);
    return run_inside_runtime(connect_authenticated(channel_options(std::move(address), c),
                                                    AuthSettings::from_config(c), std::move(peer)));
  }
};

TEST_F(ConnectionTest, FailuresInTheOrderOfTheSteps) {
  struct Row {
    const char* name;
    std::string address;
    const char* peer;
    SdkError::Kind kind;
    ::testing::Matcher<std::string> text;  // the display text
  };
  const std::string master = cluster().master_address(0);
  const std::vector<Row> rows = {
      {.name = "malformed, master wording",
       .address = "bad host:1",
       .peer = "master",
       .kind = SdkError::Kind::Config,
       .text = "config error: invalid master endpoint: invalid URI"},
      {.name = "malformed, worker wording",
       .address = "bad host:1",
       .peer = "worker",
       .kind = SdkError::Kind::Config,
       .text = "config error: invalid worker endpoint: invalid URI"},
      {.name = "refused",
       .address = master,
       .peer = "master",
       .kind = SdkError::Kind::Transport,
       // The address and the operating system's reason, then the kind's text.
       .text = ::testing::AllOf(
           ::testing::StartsWith("gRPC transport error: cannot connect to " + master + ": "),
           ::testing::HasSubstr("Connection refused"),
           ::testing::EndsWith(" \xE2\x80\x94 transport error"))},
  };
  cluster().stop("master0");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<ConnectionRef> made = connect(row.address, row.peer);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), row.kind) << made.error();
    EXPECT_THAT(made.error().to_string(), row.text);
  }
  EXPECT_TRUE(cluster().sessions().empty()) << "nothing reached authentication";
}

TEST_F(ConnectionTest, TheRecordHoldsTheAddressChannelIdAndSession) {
  const std::string address = cluster().master_address(0);
  Result<ConnectionRef> simple = connect(address, "master");
  ASSERT_THAT(simple, IsOk());
  EXPECT_EQ((*simple)->address, address);
  EXPECT_NE((*simple)->session, nullptr);
  ASSERT_EQ(cluster().sessions().size(), 1u);
  EXPECT_EQ(cluster().sessions()[0].client_id, (*simple)->channel_id);
  ASSERT_NE((*simple)->channel.channel_id(), nullptr);
  EXPECT_EQ(*(*simple)->channel.channel_id(), (*simple)->channel_id);

  cluster().set_require_auth(false);
  Result<ConnectionRef> nosasl = connect(address, "master", AuthType::NoSasl);
  ASSERT_THAT(nosasl, IsOk());
  EXPECT_EQ((*nosasl)->session, nullptr);
  EXPECT_EQ((*nosasl)->channel_id.size(), 36u);
  EXPECT_NE((*nosasl)->channel_id, (*simple)->channel_id);
}

}  // namespace
}  // namespace korvane
