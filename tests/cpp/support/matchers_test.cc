/*
 * Tests the matchers IsOk, IsOkAndHolds and ErrorIs against successes and failures, together with
 * the text printed for results. A table pairs one result with one matcher and runs the matcher by
 * hand, so that a refusal is an expected outcome and its explanation can be examined. The second
 * test applies the same matchers to results with other error types and to a bare grpc::Status.
 */
#include "testing/support/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "result.h"
#include "rpc/transport_error.h"

// The result matchers must refuse as surely as they accept: a matcher that
// lets the wrong error through makes every test that uses it pass vacuously.

namespace korvane {
namespace {

using testing::ErrorIs;
using ::testing::ExplainMatchResult;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::IsOkAndHolds;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::StringMatchResultListener;
using Kind = SdkError::Kind;

// Matcher erases the concrete type, which lets different matchers share one table. Rows are copied
// into the vector from an initializer list, so every field must stay copyable.
struct Row {
  const char* name;
  Result<int> result;
  Matcher<const Result<int>&> matcher;
  bool matches;
  std::string explains;  // part of the explanation of a mismatch
};

// Kind and text are refused separately: for not_found("/a"), asking for Config with "/a" fails on
// the kind alone, and asking for NotFound with "/b" fails on the text alone. StartsWith("/") is
// accepted, so the text being matched begins with the path and has no prefix such as the one seen
// in printed errors.
TEST(ResultMatchers, AcceptOnlyWhatTheyName) {
  const Result<int> ok = 7;
  const Result<int> not_found = SdkError::not_found("/a");
  const std::vector<Row> rows = {
      {.name = "IsOk on a value", .result = ok, .matcher = IsOk(), .matches = true, .explains = ""},
      {.name = "IsOk on an error",
       .result = not_found,
       .matcher = IsOk(),
       .matches = false,
       .explains = "which failed with " + SdkError::not_found("/a").to_string()},
      {.name = "IsOkAndHolds, the value",
       .result = ok,
       .matcher = IsOkAndHolds(7),
       .matches = true,
       .explains = ""},
      {.name = "IsOkAndHolds, another value",
       .result = ok,
       .matcher = IsOkAndHolds(8),
       .matches = false,
       .explains = ""},
      {.name = "IsOkAndHolds on an error",
       .result = not_found,
       .matcher = IsOkAndHolds(7),
       .matches = false,
       .explains = "which failed with"},
      {.name = "ErrorIs, kind and text",
       .result = not_found,
       .matcher = ErrorIs(Kind::NotFound, "/a"),
       .matches = true,
       .explains = ""},
      {.name = "ErrorIs, kind and a text matcher",
       .result = not_found,
       .matcher = ErrorIs(Kind::NotFound, StartsWith("/")),
       .matches = true,
       .explains = ""},
      {.name = "ErrorIs, kind only",
       .result = not_found,
       .matcher = ErrorIs(Kind::NotFound),
       .matches = true,
       .explains = ""},
      {.name = "ErrorIs, another kind",
       .result = not_found,
       .matcher = ErrorIs(Kind::Config, "/a"),
       .matches = false,
       .explains = "another kind"},
      {.name = "ErrorIs, another text",
       .result = not_found,
       .matcher = ErrorIs(Kind::NotFound, "/b"),
       .matches = false,
       .explains = "text does not match"},
      {.name = "ErrorIs on a value",
       .result = ok,
       .matcher = ErrorIs(Kind::NotFound),
       .matches = false,
       .explains = "which is OK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new listener for each row keeps an explanation from an earlier row from satisfying this
    // one.
    StringMatchResultListener why;
    // Using EXPECT_THAT here would fail the test on every row that is meant to be refused.
    EXPECT_EQ(ExplainMatchResult(row.matcher, row.result, &why), row.matches);
    EXPECT_THAT(why.str(), HasSubstr(row.explains));
  }
}

TEST(ResultMatchers, ReadTheCallLayersErrors) {
  const Result<int, grpc::Status> refused =
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused");
  EXPECT_THAT(refused, ErrorIs(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  // The message is the right one and only the code differs, so a matcher that looked at the text
  // alone would be caught. The leading colons are needed because inside korvane the name testing
  // finds korvane::testing first.
  EXPECT_THAT(refused, ::testing::Not(ErrorIs(grpc::StatusCode::INTERNAL, "connection refused")));
  EXPECT_THAT(refused, ::testing::Not(IsOk()));
  // IsOk also takes a plain status that is not wrapped in a Result.
  EXPECT_THAT(grpc::Status::OK, IsOk());
  EXPECT_THAT(grpc::Status(grpc::StatusCode::CANCELLED, ""), ::testing::Not(IsOk()));

  const Result<int, rpc::TransportError> bad_uri =
      rpc::TransportError(rpc::TransportError::Kind::kInvalidUri);
  EXPECT_THAT(bad_uri, ErrorIs(rpc::TransportError::Kind::kInvalidUri));
  EXPECT_THAT(bad_uri, ::testing::Not(ErrorIs(rpc::TransportError::Kind::kTransport)));

  // A default-constructed Result<void> counts as success.
  const Result<void> done;
  EXPECT_THAT(done, IsOk());
  // gtest puts this text into failure messages. A void result has no value to show, so it prints
  // without the colon and value that Result<int>(3) gets.
  EXPECT_EQ(::testing::PrintToString(done), "OK");
  EXPECT_EQ(::testing::PrintToString(Result<int>(3)), "OK: 3");
  // The printer adds "error: " and the error itself supplies "config error: bad".
  EXPECT_EQ(::testing::PrintToString(Result<int>(SdkError::config("bad"))),
            "error: config error: bad");
}

}  // namespace
}  // namespace korvane
