/*
 * Turns gRPC statuses and transport errors into SDK errors and renders them as text. A
 * grpc::Status is first copied into a plain GrpcStatus, whose code, or message for a failed
 * precondition, then picks the kind. Codes without a kind of their own stay Grpc errors and keep
 * the whole status in a heap payload. The accessors test the kind before the payload, and the
 * display text is built through them.
 */
#include "error.h"

#include <grpcpp/support/status.h>

#include <array>
#include <ostream>

#include "log/quote.h"

namespace korvane {

namespace {

// Indexed by the status code, so the order must follow GrpcStatus::Code: entry 5 describes
// kNotFound. A missing row would still compile and leave an empty text at the end.
constexpr std::array<std::string_view, 17> kCodeDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

// The separator of the two gRPC kinds: blank, U+2014 EM DASH, blank.
constexpr std::string_view kDash = " \xE2\x80\x94 ";

}  // namespace

std::string_view grpc_code_description(int code) {
  // The negative test has to come before the cast below, which would turn -1 into a huge index.
  if (code < 0 || code >= static_cast<int>(kCodeDescriptions.size())) {
    return kCodeDescriptions[GrpcStatus::kUnknown];
  }
  return kCodeDescriptions[static_cast<std::size_t>(code)];
}

// ---------------------------------------------------------------------------
// GrpcStatus

GrpcStatus GrpcStatus::from_grpc(const grpc::Status& status) {
  GrpcStatus out;
  out.code = static_cast<int>(status.error_code());
  out.message = status.error_message();
  out.details = status.error_details();
  return out;
}

// A grpc::Status has no place for `source`, so a status that carries one does not compare equal
// after a round trip through from_grpc.
grpc::Status GrpcStatus::to_grpc() const {
  return grpc::Status(static_cast<grpc::StatusCode>(code), message, details);
}

std::string GrpcStatus::to_string() const {
  std::string out = "code: '";
  out += grpc_code_description(code);
  out += "'";
  // An empty message is left out: code 5 alone gives "code: 'Some requested entity was not
  // found'". The binary details are not shown.
  if (!message.empty()) {
    out += ", message: ";
    log::append_quoted(out, message);
  }
  if (source) {
    out += ", source: ";
    out += *source;
  }
  return out;
}

// ---------------------------------------------------------------------------
// SdkError

struct SdkError::Payload {
  // The factories fill the one member that fits the kind; the accessors rely on that pairing.
  std::optional<GrpcStatus> status;
  std::optional<rpc::TransportError> transport;
  std::optional<ErrorSource> source;
};

SdkError::SdkError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// The payload is cloned, so two errors never share one; a null payload stays null.
SdkError::SdkError(const SdkError& other)
    : kind_(other.kind_),
      recalled_(other.recalled_),
      message_(other.message_),
      payload_(other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr) {}

SdkError SdkError::with_message(std::string message) const {
  // Copying first keeps the recalled mark too, not just kind and payload.
  SdkError copy(*this);
  copy.message_ = std::move(message);
  return copy;
}

SdkError SdkError::recalled(std::string message) const {
  SdkError copy = with_message(std::move(message));
  copy.recalled_ = true;
  return copy;
}

SdkError& SdkError::operator=(const SdkError& other) {
  // The copy is made before anything here changes, so a failed allocation leaves this error as it
  // was. The temporary then selects the move assignment.
  if (this != &other) *this = SdkError(other);
  return *this;
}

// Defaulted here because destroying the unique_ptr needs the complete Payload, which the header
// only declares.
SdkError::SdkError(SdkError&&) noexcept = default;
SdkError& SdkError::operator=(SdkError&&) noexcept = default;
SdkError::~SdkError() = default;

SdkError SdkError::grpc(std::string message, GrpcStatus status) {
  SdkError e(Kind::Grpc, std::move(message));
  e.payload_ = std::make_unique<Payload>();
  e.payload_->status = std::move(status);
  return e;
}

SdkError SdkError::transport(std::string message, rpc::TransportError error) {
  SdkError e(Kind::Transport, std::move(message));
  e.payload_ = std::make_unique<Payload>();
  e.payload_->transport = std::move(error);
  return e;
}

SdkError SdkError::internal(std::string message, std::optional<ErrorSource> source) {
  SdkError e(Kind::Internal, std::move(message));
  // Without a source nothing is allocated, and source() returns nullptr.
  if (source) {
    e.payload_ = std::make_unique<Payload>();
    e.payload_->source = std::move(source);
  }
  return e;
}

SdkError SdkError::from_status(GrpcStatus status) {
  // The specific kinds keep just the message; code and details are dropped, so grpc_code() is
  // empty for them. Code 0 also becomes a Grpc error, so pass failed statuses.
  switch (status.code) {
    case GrpcStatus::kInvalidArgument:
      return invalid_argument(std::move(status.message));
    case GrpcStatus::kNotFound:
      return not_found(std::move(status.message));
    case GrpcStatus::kAlreadyExists:
      return already_exists(std::move(status.message));
    case GrpcStatus::kPermissionDenied:
      return permission_denied(std::move(status.message));
    case GrpcStatus::kUnauthenticated:
      return authentication_failed(std::move(status.message));
    case GrpcStatus::kFailedPrecondition: {
      // The master reports these three conditions only through the message
      // of FAILED_PRECONDITION; the first match wins.
      const std::string& m = status.message;
      // The search is case-sensitive, and a message matching none of the three falls through to
      // the Grpc form below.
      if (m.find("is not empty") != std::string::npos) return directory_not_empty(m);
      if (m.find("is incomplete") != std::string::npos) return file_incomplete(m);
      if (m.find("Is a directory") != std::string::npos) return is_a_directory(m);
      break;
    }
    default:
      break;
  }
  // Code 14 with message "down" gives "[The service is currently unavailable] down". The text is
  // finished before the status is moved away.
  std::string message = "[";
  message += grpc_code_description(status.code);
  message += "] ";
  message += status.message;
  return grpc(std::move(message), std::move(status));
}

SdkError SdkError::from_status(const grpc::Status& status) {
  return from_status(GrpcStatus::from_grpc(status));
}

SdkError SdkError::from_transport(rpc::TransportError error) {
  std::string message = error.detail().empty() ? std::string(error.text()) : error.detail();
  return transport(std::move(message), std::move(error));
}

const GrpcStatus* SdkError::status() const {
  if (kind_ != Kind::Grpc) return nullptr;
  // A Grpc error built by the plain constructor, or moved from, has no payload and reads as code
  // 0. Otherwise the pointer leads into this error's payload and lasts no longer than it.
  if (!payload_ || !payload_->status) {
    static const GrpcStatus kOk{};
    return &kOk;
  }
  return &*payload_->status;
}

std::optional<int> SdkError::grpc_code() const {
  if (const GrpcStatus* s = status()) return s->code;
  return std::nullopt;
}

const rpc::TransportError* SdkError::transport_error() const {
  if (kind_ != Kind::Transport) return nullptr;
  if (!payload_ || !payload_->transport) {
    static const rpc::TransportError kDefault(rpc::TransportError::Kind::kTransport);
    return &kDefault;
  }
  return &*payload_->transport;
}

const ErrorSource* SdkError::source() const {
  // Unlike the two accessors above, there is no default to fall back on, so callers check for
  // nullptr.
  if (kind_ != Kind::Internal || !payload_ || !payload_->source) return nullptr;
  return &*payload_->source;
}

std::string SdkError::to_string() const {
  std::string out(kind_prefix(kind_));
  out += message_;
  // NotFound with "a" gives "not found: a", as both accessors return nullptr. A Grpc error without
  // payload still gets a suffix, from the default status.
  if (const GrpcStatus* s = status()) {
    out += kDash;
    out += s->to_string();
  } else if (const rpc::TransportError* t = transport_error()) {
    out += kDash;
    out += t->text();
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const SdkError& error) {
  return os << error.to_string();
}

}  // namespace korvane
