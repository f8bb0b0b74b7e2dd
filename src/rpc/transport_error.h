#pragma once

#include <string>
#include <string_view>

namespace korvane::rpc {

// Why a channel could not be made. Its text form is exactly the kind's text.
// The detail says what happened in words for people: the address and the
// reason gRPC gave ("cannot connect to 127.0.0.1:9200: failed to connect to
// all addresses; ... Connection refused"); empty when nothing more is known.
// SdkError::from_transport shows the detail as its message, so that an error
// reaching a user names the peer and the cause.
class TransportError {
 public:
  enum class Kind {
    kTransport,         // a connection or protocol failure
    kInvalidUri,        // the endpoint is not a valid URI
    kInvalidUserAgent,  // the user agent is not a valid header value
  };

  explicit TransportError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  std::string_view text() const {
    switch (kind_) {
      case Kind::kTransport:
        return "transport error";
      case Kind::kInvalidUri:
        return "invalid URI";
      case Kind::kInvalidUserAgent:
        return "user agent is not a valid header value";
    }
    return "transport error";
  }

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace korvane::rpc
