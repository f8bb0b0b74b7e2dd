#pragma once

// The SDK's one error type and the "value or error" result that every
// fallible operation returns. Kept free of gRPC headers: a status is stored as
// plain data (GrpcStatus) and converted from grpc::Status in error.cc.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "enum_table.h"
#include "result.h"
#include "rpc/transport_error.h"

namespace grpc {
class Status;
}

namespace korvane {

// A gRPC status held as plain data: the code (0..16, kept as an int so that a
// code outside the standard set survives), the status message, the binary
// error details, and the debug text of an underlying error when there is one.
struct GrpcStatus {
  // The standard codes, to compare `code` with.
  enum Code : int {
    kOk = 0,
    kCancelled = 1,
    kUnknown = 2,
    kInvalidArgument = 3,
    kDeadlineExceeded = 4,
    kNotFound = 5,
    kAlreadyExists = 6,
    kPermissionDenied = 7,
    kResourceExhausted = 8,
    kFailedPrecondition = 9,
    kAborted = 10,
    kOutOfRange = 11,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kDataLoss = 15,
    kUnauthenticated = 16,
  };

  int code = kOk;
  std::string message;
  std::string details;
  std::optional<std::string> source;

  static GrpcStatus from_grpc(const grpc::Status& status);
  grpc::Status to_grpc() const;

  // "code: '<description>'[, message: \"...\"][, source: ...]"
  std::string to_string() const;

  friend bool operator==(const GrpcStatus&, const GrpcStatus&) = default;
};

// The standard description of a gRPC status code ("The service is currently
// unavailable" for 14); codes outside 0..16 read as "Unknown error".
std::string_view grpc_code_description(int code);

// The cause of an Internal error (for example the I/O error of a page store).
// Never part of the display text; kept for whoever inspects the cause.
struct ErrorSource {
  std::error_code code;  // an OS error (system_category) or a generic kind
  std::string text;      // the cause's own description
};

class SdkError {
 public:
  // The order is the kind's number.
  enum class Kind : std::uint8_t {
    Grpc,
    Transport,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    InvalidArgument,
    MissingField,
    BlockIo,
    NoWorkerAvailable,
    MasterUnavailable,
    Config,
    Internal,
    FileIncomplete,
    DirectoryNotEmpty,
    IsADirectory,
    InvalidPath,
    AuthenticationFailed,
  };
  // AuthenticationFailed is the last kind.
  static constexpr int kKindCount = static_cast<int>(Kind::AuthenticationFailed) + 1;

  // Any kind with a message. Grpc and Transport built this way carry a
  // default payload (status code 0 / a "transport error"); prefer the named
  // constructors below for them.
  SdkError(Kind kind, std::string message);

  SdkError(const SdkError& other);
  SdkError& operator=(const SdkError& other);
  SdkError(SdkError&&) noexcept;
  SdkError& operator=(SdkError&&) noexcept;
  ~SdkError();

  // Maps a call's gRPC status onto a kind (INVALID_ARGUMENT, NOT_FOUND, ...;
  // FAILED_PRECONDITION by its message; everything else becomes Grpc).
  static SdkError from_status(GrpcStatus status);
  static SdkError from_status(const grpc::Status& status);
  // A channel that could not be made: Transport, message = the error's
  // detail (address and cause), or the kind's text when it has none; the
  // display then ends in " — " and the kind's text.
  static SdkError from_transport(rpc::TransportError error);

  static SdkError grpc(std::string message, GrpcStatus status);
  static SdkError transport(std::string message, rpc::TransportError error);
  static SdkError internal(std::string message, std::optional<ErrorSource> source = {});

  static SdkError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static SdkError already_exists(std::string m) { return {Kind::AlreadyExists, std::move(m)}; }
  static SdkError permission_denied(std::string m) {
    return {Kind::PermissionDenied, std::move(m)};
  }
  static SdkError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static SdkError missing_field(std::string m) { return {Kind::MissingField, std::move(m)}; }
  static SdkError block_io(std::string m) { return {Kind::BlockIo, std::move(m)}; }
  static SdkError no_worker_available(std::string m) {
    return {Kind::NoWorkerAvailable, std::move(m)};
  }
  static SdkError master_unavailable(std::string m) {
    return {Kind::MasterUnavailable, std::move(m)};
  }
  static SdkError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static SdkError file_incomplete(std::string m) { return {Kind::FileIncomplete, std::move(m)}; }
  static SdkError directory_not_empty(std::string m) {
    return {Kind::DirectoryNotEmpty, std::move(m)};
  }
  static SdkError is_a_directory(std::string m) { return {Kind::IsADirectory, std::move(m)}; }
  static SdkError invalid_path(std::string m) { return {Kind::InvalidPath, std::move(m)}; }
  static SdkError authentication_failed(std::string m) {
    return {Kind::AuthenticationFailed, std::move(m)};
  }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  const std::string& message() const { return message_; }
  // The same error (kind, status, transport error, source) with another
  // message, for a caller that adds what the error alone cannot say.
  SdkError with_message(std::string message) const;
  // The same error, reworded as `message`, marked as a client's answer from
  // its memory of an earlier failure (a worker it remembers as silent)
  // rather than a failure met just now. Such an answer, brought back to the
  // memory by the operation that got it, must not be taken for a new one.
  SdkError recalled(std::string message) const;
  bool is_recalled() const { return recalled_; }

  // Grpc only (nullptr otherwise).
  const GrpcStatus* status() const;
  // The status code of a Grpc error; std::nullopt for every other kind.
  std::optional<int> grpc_code() const;
  // Transport only (nullptr otherwise).
  const rpc::TransportError* transport_error() const;
  // Internal only, and only when a source was given.
  const ErrorSource* source() const;

  // The display text: "<prefix><message>", plus " — <status text>" for Grpc
  // and " — <transport text>" for Transport.
  std::string to_string() const;

 private:
  struct Payload;  // status, transport error or source: one heap allocation

  Kind kind_;
  bool recalled_ = false;
  std::string message_;
  std::unique_ptr<Payload> payload_;
};

// What each kind is called and how it shows: its name (for logs and tests),
// the prefix of its display text, and the class of `korvane.exceptions` that
// the Python module raises for it (the module resolves the name at compile
// time). One row per kind, in the kinds' order; the compiler checks both.
struct SdkErrorKindRow {
  SdkError::Kind kind;
  std::string_view name;
  std::string_view prefix;
  std::string_view python_class;
};

inline constexpr SdkErrorKindRow kSdkErrorKinds[] = {
    {.kind = SdkError::Kind::Grpc,
     .name = "Grpc",
     .prefix = "gRPC error: ",
     .python_class = "RpcError"},
    {.kind = SdkError::Kind::Transport,
     .name = "Transport",
     .prefix = "gRPC transport error: ",
     .python_class = "RpcError"},
    {.kind = SdkError::Kind::NotFound,
     .name = "NotFound",
     .prefix = "not found: ",
     .python_class = "NotFound"},
    {.kind = SdkError::Kind::AlreadyExists,
     .name = "AlreadyExists",
     .prefix = "already exists: ",
     .python_class = "AlreadyExists"},
    {.kind = SdkError::Kind::PermissionDenied,
     .name = "PermissionDenied",
     .prefix = "permission denied: ",
     .python_class = "PermissionDenied"},
    {.kind = SdkError::Kind::InvalidArgument,
     .name = "InvalidArgument",
     .prefix = "invalid argument: ",
     .python_class = "InvalidArgument"},
    {.kind = SdkError::Kind::MissingField,
     .name = "MissingField",
     .prefix = "missing field in response: ",
     .python_class = "KorvaneError"},
    {.kind = SdkError::Kind::BlockIo,
     .name = "BlockIo",
     .prefix = "block IO error: ",
     .python_class = "IoError"},
    {.kind = SdkError::Kind::NoWorkerAvailable,
     .name = "NoWorkerAvailable",
     .prefix = "no worker available: ",
     .python_class = "NoWorkerAvailable"},
    {.kind = SdkError::Kind::MasterUnavailable,
     .name = "MasterUnavailable",
     .prefix = "master unavailable: ",
     .python_class = "MasterUnavailable"},
    {.kind = SdkError::Kind::Config,
     .name = "Config",
     .prefix = "config error: ",
     .python_class = "ConfigError"},
    {.kind = SdkError::Kind::Internal,
     .name = "Internal",
     .prefix = "internal error: ",
     .python_class = "KorvaneError"},
    {.kind = SdkError::Kind::FileIncomplete,
     .name = "FileIncomplete",
     .prefix = "file is incomplete: ",
     .python_class = "FileIncomplete"},
    {.kind = SdkError::Kind::DirectoryNotEmpty,
     .name = "DirectoryNotEmpty",
     .prefix = "directory is not empty: ",
     .python_class = "DirectoryNotEmpty"},
    {.kind = SdkError::Kind::IsADirectory,
     .name = "IsADirectory",
     .prefix = "path is a directory: ",
     .python_class = "IsADirectory"},
    {.kind = SdkError::Kind::InvalidPath,
     .name = "InvalidPath",
     .prefix = "invalid path: ",
     .python_class = "InvalidArgument"},
    {.kind = SdkError::Kind::AuthenticationFailed,
     .name = "AuthenticationFailed",
     .prefix = "authentication failed: ",
     .python_class = "AuthenticationFailed"},
};
static_assert(is_enum_table(kSdkErrorKinds, &SdkErrorKindRow::kind, SdkError::kKindCount),
              "kSdkErrorKinds: one row per kind, in the kinds' order");

// The kind's row.
constexpr const SdkErrorKindRow& kind_row(SdkError::Kind kind) {
  return kSdkErrorKinds[static_cast<std::size_t>(kind)];
}
// "gRPC error: ", "not found: ", ... for each kind.
constexpr std::string_view kind_prefix(SdkError::Kind kind) { return kind_row(kind).prefix; }
// "Grpc", "NotFound", ... (the kind's name, for logs and tests).
constexpr std::string_view kind_name(SdkError::Kind kind) { return kind_row(kind).name; }

std::ostream& operator<<(std::ostream& os, const SdkError& error);

// ---------------------------------------------------------------------------
// Result<T>: a value or an SdkError (Result<T, E> for other error types).

template <class T, class E = SdkError>
class Result;

// ---------------------------------------------------------------------------
// From the call layer to the SDK: the one conversion of a call's or a
// connect's result that every client of the cluster's services uses.

// A call's gRPC status: from_status. A channel that could not be made:
// from_transport (a caller that words a malformed address its own way, as
// connect_authenticated does, checks for kInvalidUri first).
inline SdkError to_sdk_error(const grpc::Status& status) { return SdkError::from_status(status); }
inline SdkError to_sdk_error(rpc::TransportError error) {
  return SdkError::from_transport(std::move(error));
}

// The value unchanged, or the SdkError of the failure (to_sdk_error).
template <class T, class E>
Result<T> from_call(Result<T, E> reply) {
  if (!reply) return to_sdk_error(reply.error());
  if constexpr (std::is_void_v<T>) {
    return Result<T>();
  } else {
    return std::move(reply).value();
  }
}

}  // namespace korvane
