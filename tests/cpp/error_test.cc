/*
 * Checks how SdkError is built, classified and printed, and how Result carries either a value or
 * an error. Errors start from a kind and a message, a gRPC status or a transport error;
 * from_status picks the kind by code and, for code 9, by message text as well. A status without a
 * kind of its own is kept whole inside a Grpc error, so its code and details stay reachable.
 * Expected texts are compared in full, so a change of wording, blanks or quoting in to_string
 * fails here.
 */
#include "error.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <memory>

namespace korvane {
namespace {

using Kind = SdkError::Kind;
// UTF-8 for U+2014 with a blank on each side; to_string puts it between an error's message and the
// description of its cause.
const std::string kDash = " \xE2\x80\x94 ";

TEST(SdkError, DisplayOfEveryPlainKind) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind::NotFound, "not found: "},
      {Kind::AlreadyExists, "already exists: "},
      {Kind::PermissionDenied, "permission denied: "},
      {Kind::InvalidArgument, "invalid argument: "},
      {Kind::MissingField, "missing field in response: "},
      {Kind::BlockIo, "block IO error: "},
      {Kind::NoWorkerAvailable, "no worker available: "},
      {Kind::MasterUnavailable, "master unavailable: "},
      {Kind::Config, "config error: "},
      {Kind::Internal, "internal error: "},
      {Kind::FileIncomplete, "file is incomplete: "},
      {Kind::DirectoryNotEmpty, "directory is not empty: "},
      {Kind::IsADirectory, "path is a directory: "},
      {Kind::InvalidPath, "invalid path: "},
      {Kind::AuthenticationFailed, "authentication failed: "},
  };
  for (const auto& [kind, prefix] : cases) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(SdkError(kind, "msg").to_string(), std::string(prefix) + "msg");
    EXPECT_EQ(SdkError(kind, "").to_string(), prefix);  // the trailing blank stays
  }
  // Pins the number behind the enumerator, which the texts above would not notice if the kinds
  // were renumbered.
  EXPECT_EQ(static_cast<int>(Kind::AuthenticationFailed), 16);
}

TEST(SdkError, FromStatusMapsCodes) {
  // For kind Grpc the display is the code's description in brackets, the message, the dash, then
  // the code and the message again in quotes. An empty message drops the quoted part but leaves
  // the blank after the bracket, hence the two blanks in the row for code 2.
  struct Case {
    int code;
    const char* message;
    Kind kind;
    // Null where only the kind and the code are checked.
    const char* display;
  };
  // Code 9 (FAILED_PRECONDITION) stands for several conditions, so the message text decides. "is
  // not empty" wins over "is incomplete" when both occur, and case matters: "Is a directory" gives
  // IsADirectory, while "IS A DIRECTORY" and "is a directory" stay Grpc.
  const Case cases[] = {
      {.code = 3,
       .message = "bad",
       .kind = Kind::InvalidArgument,
       .display = "invalid argument: bad"},
      {.code = 5, .message = "/a", .kind = Kind::NotFound, .display = "not found: /a"},
      {.code = 5, .message = "", .kind = Kind::NotFound, .display = "not found: "},
      {.code = 6, .message = "/a", .kind = Kind::AlreadyExists, .display = "already exists: /a"},
      {.code = 7,
       .message = "no",
       .kind = Kind::PermissionDenied,
       .display = "permission denied: no"},
      {.code = 16,
       .message = "who",
       .kind = Kind::AuthenticationFailed,
       .display = "authentication failed: who"},
      {.code = 9,
       .message = "/f is incomplete and /d is not empty",
       .kind = Kind::DirectoryNotEmpty,
       .display = "directory is not empty: /f is incomplete and /d is not empty"},
      {.code = 9,
       .message = "/f is incomplete",
       .kind = Kind::FileIncomplete,
       .display = "file is incomplete: /f is incomplete"},
      {.code = 9,
       .message = "/d: Is a directory",
       .kind = Kind::IsADirectory,
       .display = "path is a directory: /d: Is a directory"},
      {.code = 9,
       .message = "/d: IS A DIRECTORY",
       .kind = Kind::Grpc,
       .display = "gRPC error: [The system is not in a state required for the operation's "
                  "execution] /d: IS "
                  "A DIRECTORY — code: 'The system is not in a state required for the operation's "
                  "execution', message: \"/d: IS A DIRECTORY\""},
      {.code = 9, .message = "is a directory", .kind = Kind::Grpc, .display = nullptr},
      {.code = 14,
       .message = "down",
       .kind = Kind::Grpc,
       .display = "gRPC error: [The service is currently unavailable] down — code: 'The service is "
                  "currently unavailable', message: \"down\""},
      {.code = 2,
       .message = "",
       .kind = Kind::Grpc,
       .display = "gRPC error: [Unknown error]  — code: 'Unknown error'"},
      {.code = 0,
       .message = "fine",
       .kind = Kind::Grpc,
       .display = "gRPC error: [The operation completed successfully] fine — code: 'The operation "
                  "completed successfully', message: \"fine\""},
      {.code = 4,
       .message = "a \"q\"\\\n\x01",
       .kind = Kind::Grpc,
       .display =
           "gRPC error: [Deadline expired before operation could complete] a \"q\"\\\n\x01 — code: "
           "'Deadline expired before operation could complete', message: \"a "
           "\\\"q\\\"\\\\\\n\\u{1}\""},
      // A code outside the standard set reads as UNKNOWN and is kept as sent.
      {.code = 17,
       .message = "new",
       .kind = Kind::Grpc,
       .display = "gRPC error: [Unknown error] new — code: 'Unknown error', message: \"new\""},
      {.code = -1,
       .message = "new",
       .kind = Kind::Grpc,
       .display = "gRPC error: [Unknown error] new — code: 'Unknown error', message: \"new\""},
      // Beyond ASCII the quoting is that of the logs: C1 controls and
      // combining marks are escaped, so nothing invisible hides in the text.
      {.code = 4,
       .message = "e\xcc\x81\xc2\x85",
       .kind = Kind::Grpc,
       .display =
           "gRPC error: [Deadline expired before operation could complete] e\xcc\x81\xc2\x85 — "
           "code: "
           "'Deadline expired before operation could complete', message: \"e\\u{301}\\u{85}\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    // Empty details and no source, so the display ends after the code or the quoted message.
    const SdkError e = SdkError::from_status(GrpcStatus{tc.code, tc.message, "", std::nullopt});
    EXPECT_EQ(e.kind(), tc.kind);
    if (tc.display != nullptr) {
      EXPECT_EQ(e.to_string(), tc.display);
    }
    if (tc.kind == Kind::Grpc) {
      // The code comes back as sent, so 17 and -1 are not folded into 2 although they are
      // displayed as an unknown error.
      EXPECT_EQ(e.grpc_code(), tc.code);
    } else {
      // Kinds with a meaning of their own keep the bare message, without the bracketed
      // description, and no longer carry a gRPC code.
      EXPECT_EQ(e.message(), tc.message);
      EXPECT_FALSE(e.grpc_code().has_value());
    }
  }
}

TEST(SdkError, GrpcKeepsTheWholeStatus) {
  const grpc::Status status(grpc::StatusCode::ABORTED, "retry", "\x08\x01");
  const SdkError e = SdkError::from_status(status);
  ASSERT_EQ(e.kind(), Kind::Grpc);
  // message() has the description in front, while status()->message below is the text exactly as
  // the server sent it.
  EXPECT_EQ(e.message(), "[The operation was aborted] retry");
  ASSERT_NE(e.status(), nullptr);
  EXPECT_EQ(e.status()->code, 10);
  EXPECT_EQ(e.status()->message, "retry");
  EXPECT_EQ(e.status()->details, "\x08\x01");
  // The binary details must also survive the way back into a grpc::Status.
  EXPECT_EQ(e.status()->to_grpc().error_details(), "\x08\x01");

  // Code 13 with an empty message and a source: the text passed to grpc() stands in place of the
  // bracketed description, the quoted message is left out and the source follows the code.
  GrpcStatus with_source{13, "", "", "io: broken pipe"};
  EXPECT_EQ(SdkError::grpc("auth exchange failed", with_source).to_string(),
            "gRPC error: auth exchange failed" + kDash +
                "code: 'Internal error', source: io: broken pipe");
}

TEST(SdkError, FromTransportShowsTheDetailOrElseTheKindTwice) {
  const SdkError e =
      SdkError::from_transport(rpc::TransportError(rpc::TransportError::Kind::kInvalidUri));
  EXPECT_EQ(e.kind(), Kind::Transport);
  // Without a detail the text of the kind serves as the message too, so it appears on both sides
  // of the dash.
  EXPECT_EQ(e.to_string(), "gRPC transport error: invalid URI" + kDash + "invalid URI");
  ASSERT_NE(e.transport_error(), nullptr);
  EXPECT_EQ(e.transport_error()->kind(), rpc::TransportError::Kind::kInvalidUri);
  EXPECT_EQ(e.status(), nullptr);

  const SdkError refused = SdkError::from_transport(rpc::TransportError(
      rpc::TransportError::Kind::kTransport, "cannot connect to h:1: Connection refused"));
  EXPECT_EQ(refused.message(), "cannot connect to h:1: Connection refused");
  // With a detail, that comes first and the text of the kind follows the dash.
  EXPECT_EQ(refused.to_string(), "gRPC transport error: cannot connect to h:1: Connection refused" +
                                     kDash + "transport error");
  EXPECT_EQ(refused.transport_error()->detail(), "cannot connect to h:1: Connection refused");
}

TEST(SdkError, InternalSourceIsKeptButNotShown) {
  // 5 is EIO in the system category. The cause can be read through source() but stays out of
  // to_string.
  const SdkError e = SdkError::internal(
      "page store failed", ErrorSource{std::error_code(5, std::system_category()), "EIO"});
  EXPECT_EQ(e.to_string(), "internal error: page store failed");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->code.value(), 5);
  EXPECT_EQ(SdkError::internal("x").source(), nullptr);
}

TEST(SdkError, CopiesAreDeep) {
  SdkError original = SdkError::from_status(GrpcStatus{14, "down", "", std::nullopt});
  SdkError copy = original;
  // Overwriting the original with another kind would change the copy's code and status if the two
  // shared them.
  original = SdkError::not_found("gone");
  EXPECT_EQ(copy.grpc_code(), 14);
  EXPECT_EQ(copy.status()->message, "down");
  SdkError moved = std::move(copy);
  EXPECT_EQ(moved.grpc_code(), 14);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::unique_ptr<int>> value = std::make_unique<int>(7);
  ASSERT_TRUE(value.ok());
  // value() must be called on an rvalue here, because a unique_ptr can only be moved out of the
  // Result.
  std::unique_ptr<int> taken = std::move(value).value();  // move-only values work
  EXPECT_EQ(*taken, 7);

  Result<std::string> error = SdkError::config("bad");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().to_string(), "config error: bad");
  EXPECT_EQ(error.value_or("fallback"), "fallback");

  // A string literal is neither the value type nor the error type, yet it has to convert to the
  // value.
  Result<std::string> text = "literal";
  EXPECT_EQ(*text, "literal");

  // Without a value to hold, a default-constructed Result<void> means success.
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = SdkError::invalid_path("p");
  EXPECT_EQ(failed.error().kind(), Kind::InvalidPath);

  // Same type for value and error: the named constructors decide.
  auto same = Result<std::string, std::string>::success("v");
  EXPECT_TRUE(same.ok());
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  EXPECT_FALSE((Result<std::string, std::string>::failure("e").ok()));
}

}  // namespace
}  // namespace korvane
