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
//
// The verdict says what the failure tells of the peer (rpc/detail/
// connect_verdict.h reads it from the kernel's word and how long it took):
// a peer that answered nothing in time is silent, not refusing, and waiting
// on it again would cost as long again; a failure made on this side (no
// descriptor, no local port) says nothing of the peer at all.
class TransportError {
 public:
  enum class Kind {
    kTransport,         // a connection or protocol failure
    kInvalidUri,        // the endpoint is not a valid URI
    kInvalidUserAgent,  // the user agent is not a valid header value
  };

  enum class Verdict {
    kRefused,  // the peer's or the network's own word, given at once
    kSilent,   // nothing came back in time: our bound ran out, or the kernel's
    kNone,     // failed on this side: no word of the peer
  };

  explicit TransportError(Kind kind, std::string detail = {}, Verdict verdict = Verdict::kRefused)
      : kind_(kind), detail_(std::move(detail)), verdict_(verdict) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  Verdict verdict() const { return verdict_; }
  // The peer was silent (Verdict::kSilent).
  bool timed_out() const { return verdict_ == Verdict::kSilent; }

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
  Verdict verdict_ = Verdict::kRefused;
};

}  // namespace korvane::rpc
