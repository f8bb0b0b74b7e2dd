// Channel authentication against the fake cluster: both modes, the first
// SASL message on the wire, extra rounds, every failure text, and the
// session's lifetime.

#include "auth/authenticator.h"

#include <gtest/gtest.h>

#include "auth/channel_id.h"
#include "fake_cluster/fixture.h"
#include "korvane/file.pb.h"
#include "korvane/sasl.pb.h"
#include "rpc/call.h"
#include "rpc/methods.h"
#include "rt/timer.h"
#include "testing/support/cluster.h"
#include "testing/support/faults.h"
#include "testing/support/matchers.h"
#include "testing/support/patience.h"

namespace korvane {
namespace {

using korvane::testing::ErrorIs;
using korvane::testing::IsOk;
using testing::hex;
using testing::run_inside_runtime;

// Runs authenticate_channel over newly opened connections and judges each exchange from both ends:
// by the channel, id and session or the error it returns, and by what the fake cluster recorded.
// The fixture supplies the steps: open a channel to master 0, build alice's settings, send a
// GetStatus through the result, read back the authentication calls. Faults added to the cluster
// before a call steer the server's side. Faults and records stay with the cluster, so a test that
// loops over cases clears what would spill into the next one. Two tests use no cluster and check
// only the id and credential formats.
class AuthTest : public testing::AuthenticatedClusterTest {
 protected:
  rpc::Channel connect() {
    rpc::ChannelOptions o;
    o.address = cluster().master_address(0);
    auto made = run_inside_runtime(rpc::connect_channel(o));
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // Overrides the 30 s that make() sets: a stuck exchange fails after 5 s, and a case that waits
  // for the time-out can pass a shorter one.
  AuthSettings settings(Duration timeout = std::chrono::seconds(5)) {
    AuthSettings s = AuthSettings::make("alice", AuthType::Simple);
    s.timeout = timeout;
    return s;
  }

  // One GetStatus through the channel; its status code.
  int probe(const rpc::Channel& channel) {
    pb::file::GetStatusPRequest request;
    request.set_path("/");
    auto reply = run_inside_runtime(
        rpc::unary<pb::file::GetStatusPResponse>(channel, rpc::methods::kGetStatus, request));
    // Success and failure both come back as a plain int, so a caller compares against the
    // GrpcStatus constants either way.
    return reply ? GrpcStatus::kOk : static_cast<int>(reply.error().error_code());
  }

  std::vector<fake::CallRecord> auth_calls() { return cluster().records(testing::kAuthenticate); }
};

bool looks_like_uuid_v4(const std::string& id) {
  // Checked first because the fixed positions read below, up to index 35, need the full length.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two conditions catches both errors at once: a dash missing from one of the
    // four positions and a stray dash anywhere else.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, where
  // the variant's top bits 10 leave only 8, 9, a or b.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(ChannelIdTest, FreshVersion4IdsAndTheirReference) {
  const std::string a = new_channel_id();
  const std::string b = new_channel_id();
  EXPECT_TRUE(looks_like_uuid_v4(a)) << a;
  EXPECT_NE(a, b);
  const std::string ref = make_channel_ref(a);
  EXPECT_EQ(ref.size(), 20u);
  EXPECT_EQ(kChannelRefPrefix.size(), 12u);
  EXPECT_EQ(ref.substr(0, 12), std::string(kChannelRefPrefix));
  // The reference is the 12-character prefix plus the first 8 characters of the id, up to its
  // first dash: 20 in all.
  EXPECT_EQ(ref.substr(12), a.substr(0, 8));
}

TEST(PlainCredentialsTest, LayoutWithAndWithoutAuthorizationId) {
  AuthSettings s = AuthSettings::make("bob", AuthType::Simple);
  EXPECT_EQ(s.password.size(), 10u);
  EXPECT_EQ(s.timeout, std::chrono::seconds(30));
  // The layout is authorization id, NUL, user, NUL, password. The explicit length 5 keeps the
  // embedded NULs; without it the string would end at the leading one and be empty.
  EXPECT_EQ(plain_credentials(s), std::string("\0bob\0", 5) + s.password);
  s.authorization_id = "admin";
  // With an authorization id the part before the password grows to 5 + 1 + 3 + 1 = 10 bytes.
  EXPECT_EQ(plain_credentials(s), std::string("admin\0bob\0", 10) + s.password);
}

TEST_F(AuthTest, NoSaslTagsEveryCallWithoutAnExchange) {
  AuthSettings s = settings();
  s.auth_type = AuthType::NoSasl;
  // Without an exchange the cluster never learns of the id, so it must not insist on an
  // authenticated one when the probe below arrives.
  cluster().set_require_auth(false);
  auto first = run_inside_runtime(authenticate_channel(connect(), s));
  auto second = run_inside_runtime(authenticate_channel(connect(), s));
  ASSERT_TRUE(first.ok() && second.ok());
  // No exchange means no stream to keep open, hence no session, though the channel still gets an
  // id of its own.
  EXPECT_EQ(first->session, nullptr);
  EXPECT_TRUE(looks_like_uuid_v4(first->channel_id));
  EXPECT_NE(first->channel_id, second->channel_id);
  EXPECT_TRUE(auth_calls().empty());

  EXPECT_EQ(probe(first->channel), GrpcStatus::kOk);
  auto calls = cluster().records("GetStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].channel_id, first->channel_id);
}

TEST_F(AuthTest, SimpleSendsTheFirstMessageAndKeepsTheSessionOpen) {
  auto result = run_inside_runtime(authenticate_channel(connect(), settings()));
  ASSERT_THAT(result, IsOk());
  ASSERT_NE(result->session, nullptr);
  const std::string id = result->channel_id;

  auto calls = auth_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].channel_id.has_value()) << "authenticate itself carries no channel-id";
  ASSERT_EQ(calls[0].requests.size(), 1u);
  const std::string plain = std::string("\0alice\0", 7) + placeholder_password();
  // The id is random, so the expected message can only be built after the call, from the id it
  // returned.
  const std::string expected =
      initial_sasl_message(plain, 1, id, make_channel_ref(id)).SerializeAsString();
  EXPECT_EQ(hex(calls[0].requests[0]), hex(expected));
  // Pins the leading bytes independently of initial_sasl_message: 08 00 is field 1 with value 0,
  // 12 11 is field 2 with length 0x11 = 17, that is 7 bytes around the name plus a 10-byte
  // password. Four bytes in hex with three spaces make 11 characters.
  EXPECT_EQ(hex(calls[0].requests[0]).substr(0, 11),
            "08 00 12 11");  // type 0, then the 17 PLAIN bytes

  auto sessions = cluster().sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].client_id, id);
  EXPECT_EQ(sessions[0].channel_ref, make_channel_ref(id));
  EXPECT_EQ(sessions[0].scheme, 1);
  EXPECT_EQ(sessions[0].username, "alice");
  EXPECT_EQ(sessions[0].state, fake::SessionInfo::State::kAuthenticated);

  // The server requires an authenticated channel-id: the session works.
  EXPECT_EQ(probe(result->channel), GrpcStatus::kOk);
  EXPECT_EQ(cluster().records("GetStatus").at(0).channel_id, id);

  // Releasing the connection ends the exchange's stream.
  result->session.reset();
  // Polled, as the server notices the end of the stream some time after the reset. `result` still
  // holds the channel, so releasing the session alone must close the exchange.
  EXPECT_TRUE(testing::eventually(
      [&] { return cluster().sessions().at(0).state == fake::SessionInfo::State::kClosed; }));
}

TEST_F(AuthTest, AnswersEveryNonSuccessMessageWithTheCredentials) {
  // message_type of the server's rounds: 0, another value, and absent.
  for (int64_t round_type : {0, 2, -1}) {
    SCOPED_TRACE(round_type);
    // Drops the previous round type's calls, so that exactly one authentication call is expected
    // each time.
    cluster().clear_records();
    fake::Fault f;
    f.method = testing::kAuthenticate;
    f.action = fake::Fault::Action::kSaslRounds;
    f.rounds = 2;
    f.round_type = round_type;
    cluster().add_fault(f);
    auto result = run_inside_runtime(authenticate_channel(connect(), settings()));
    ASSERT_THAT(result, IsOk());
    auto calls = auth_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The opening message plus one answer to each of the two extra rounds.
    ASSERT_EQ(calls[0].requests.size(), 3u);
    // Unlike the opening message, an answer carries just the type and the credentials, and is the
    // same for both rounds.
    pb::sasl::SaslMessage reply;
    reply.set_message_type(0);
    reply.set_message(std::string("\0alice\0", 7) + placeholder_password());
    EXPECT_EQ(hex(calls[0].requests[1]), hex(reply.SerializeAsString()));
    EXPECT_EQ(calls[0].requests[2], calls[0].requests[1]);
  }
}

TEST_F(AuthTest, FailureTexts) {
  struct Case {
    const char* name;
    fake::Fault fault;
    SdkError::Kind kind;
    std::string message;
    Duration timeout = std::chrono::seconds(5);
  };
  // `head` decides whether the response head goes out before the status, which moves the failure
  // from the call itself to the reading of its stream.
  auto fault = [](fake::Fault::Action action, int code = GrpcStatus::kUnavailable,
                  bool head = false) {
    fake::Fault f;
    f.method = testing::kAuthenticate;
    f.action = action;
    f.code = code;
    f.head = head;
    f.message = "no entry";
    return f;
  };
  // The text tells how far the exchange got: each of the two status cases and each of the two
  // time-out cases differs by whether the response head had come. The time-out cases use 250 ms to
  // stay quick, and their texts repeat that value.
  const std::vector<Case> cases = {
      {.name = "status before the stream",
       .fault = fault(fake::Fault::Action::kStatus, GrpcStatus::kUnauthenticated),
       .kind = SdkError::Kind::Grpc,
       .message =
           "SASL authentication RPC failed: code: 'The request does not have valid authentication "
           "credentials', "
           "message: \"no entry\""},
      {.name = "status on the stream",
       .fault = fault(fake::Fault::Action::kStatus, GrpcStatus::kUnauthenticated, true),
       .kind = SdkError::Kind::Grpc,
       .message = "SASL authentication response error: code: 'The request does not have valid "
                  "authentication "
                  "credentials', "
                  "message: \"no entry\""},
      {.name = "stream ends without SUCCESS",
       .fault = fault(fake::Fault::Action::kOkNoMessage),
       .kind = SdkError::Kind::Internal,
       .message = "SASL authentication stream closed unexpectedly without receiving SUCCESS"},
      {.name = "no response head",
       .fault = fault(fake::Fault::Action::kNoHead),
       .kind = SdkError::Kind::Internal,
       .message = "SASL authentication timed out (250ms)",
       .timeout = std::chrono::milliseconds(250)},
      {.name = "no SUCCESS",
       .fault = fault(fake::Fault::Action::kHang),
       .kind = SdkError::Kind::Internal,
       .message = "timed out waiting for SASL authentication response (250ms)",
       .timeout = std::chrono::milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster().clear_faults();
    cluster().add_fault(c.fault);
    auto result = run_inside_runtime(authenticate_channel(connect(), settings(c.timeout)));
    EXPECT_THAT(result, ErrorIs(c.kind, c.message));
  }
  // Nothing of a failed exchange stays open on the server.
  EXPECT_TRUE(cluster().wait_idle(std::chrono::seconds(10)));
}

// The exchange's deadline caps both waits however long its time-out: one
// that has already passed fails at once (even a server that would answer at
// once is not waited for), and one that passes while SUCCESS is awaited
// ends that wait. The texts still name the time-out.
TEST_F(AuthTest, TheDeadlineCapsBothWaitsWhateverTheTimeout) {
  // Appears in the texts as 3600000ms. It is far beyond the 30 s bound below, so only the deadline
  // can end an exchange in time.
  constexpr auto kHour = std::chrono::hours(1);
  // Bounds the whole run, so that a deadline left unheeded fails the test
  // instead of waiting out the hour.
  auto bounded = [&](const AuthSettings& s) {
    auto run = run_inside_runtime(
        rt::with_timeout(authenticate_channel(connect(), s), std::chrono::seconds(30)));
    if (run.timed_out()) throw std::runtime_error("the exchange outlived its deadline");
    return std::move(*run);
  };
  auto expect_timed_out = [](const Result<AuthenticatedChannel>& result, const std::string& text) {
    ASSERT_THAT(result, ErrorIs(SdkError::Kind::Internal, text));
    // Guards the dereference on the next line. The error's kind is Internal, so the time-out can
    // be told by code only from its source.
    ASSERT_NE(result.error().source(), nullptr);
    EXPECT_EQ(result.error().source()->code, std::errc::timed_out);
  };

  AuthSettings passed = settings(kHour);
  // Already past when the exchange starts, so the wait for the response head is the one that
  // fails, as the text shows.
  passed.deadline = rt::Clock::now();
  expect_timed_out(bounded(passed), "SASL authentication timed out (3600000ms)");

  // The response head comes, SUCCESS never does (for every call: the
  // abandoned one above may still reach the server).
  cluster().add_fault(testing::hang_fault(testing::kAuthenticate, /*count=*/-1));
  // In a plain build the attempts get 300 ms, then 2.4 s and 12 s.
  testing::with_growing_timeouts(std::chrono::milliseconds(300), [&](auto left, bool last) {
    SCOPED_TRACE(left.count());
    AuthSettings s = settings(kHour);
    // Set before bounded() opens the connection, so connecting uses up part of `left` too.
    s.deadline = rt::deadline_after(left);
    auto result = bounded(s);
    // A machine too busy to deliver the head within `left` missed the premise.
    if (!last && !result.ok() &&
        result.error().message() == "SASL authentication timed out (3600000ms)") {
      // Leaves before any assertion, so a missed premise records no failure and the next, longer
      // attempt decides.
      return false;
    }
    expect_timed_out(result, "timed out waiting for SASL authentication response (3600000ms)");
    return true;
  });
  // The fault was added for every call and would otherwise stay in force; the check that follows
  // expects the abandoned exchanges to end on the server.
  cluster().clear_faults();
  EXPECT_TRUE(cluster().wait_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace korvane
