#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::rpc::detail {

// Where "http://" + address points: the host (an IPv6 literal without its
// brackets) and the port.
struct Endpoint {
  enum class Kind { kIpv4, kIpv6, kName };
  std::string host;
  std::uint16_t port = 80;
  Kind kind = Kind::kName;
};

// The endpoint of "http://" + address, or nullopt when that text is not a
// valid URI (grpc_target_for's rules).
std::optional<Endpoint> endpoint_for(std::string_view address);

// The gRPC target for "http://" + address, or nullopt when that text is not a
// valid URI (empty or bad host, non-numeric or too large port, characters a
// URI cannot hold). Literal IPv4/IPv6 hosts bypass name resolution; other
// hosts resolve through DNS. No port means 80, the http default.
std::optional<std::string> grpc_target_for(std::string_view address);

}  // namespace korvane::rpc::detail
