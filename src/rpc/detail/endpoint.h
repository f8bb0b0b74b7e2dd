#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::rpc::detail {

// The gRPC target for "http://" + address, or nullopt when that text is not a
// valid URI (empty or bad host, non-numeric or too large port, characters a
// URI cannot hold). Literal IPv4/IPv6 hosts bypass name resolution; other
// hosts resolve through DNS. No port means 80, the http default.
std::optional<std::string> grpc_target_for(std::string_view address);

}  // namespace korvane::rpc::detail
