#pragma once

#include <string_view>

namespace korvane::rpc {

// Why a channel could not be made. Its text form is exactly the kind's text,
// which is what error messages show.
class TransportError {
 public:
  enum class Kind {
    kTransport,         // a connection or protocol failure
    kInvalidUri,        // the endpoint is not a valid URI
    kInvalidUserAgent,  // the user agent is not a valid header value
  };

  explicit TransportError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }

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
};

}  // namespace korvane::rpc
