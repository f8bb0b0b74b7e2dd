#pragma once

#include <string>
#include <string_view>

namespace korvane::rpc {

// Why a channel could not be made. Its text form is exactly the kind's text.
// The detail says what happened in words for people: the address and the
// reason gRPC gave ("cannot connect to 127.0.0.1:9200: failed to connect to
// all addresses; ... Connection refused"); empty when nothing more is known.
// SdkError::from_transport shows the detail as its message, so that an error
// reaching a user names the peer and the cause. A connect that ran out of
// time (the peer accepted nothing or answered nothing within the connect
// time-out) says so in timed_out(): such a peer is silent, not refusing,
// and waiting on it again would cost the whole time-out again.
class TransportError {
 public:
  enum class Kind {
    kTransport,         // a connection or protocol failure
    kInvalidUri,        // the endpoint is not a valid URI
    kInvalidUserAgent,  // the user agent is not a valid header value
  };

  explicit TransportError(Kind kind, std::string detail = {}, bool timed_out = false)
      : kind_(kind), detail_(std::move(detail)), timed_out_(timed_out) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  bool timed_out() const { return timed_out_; }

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
  bool timed_out_ = false;
};

}  // namespace korvane::rpc
