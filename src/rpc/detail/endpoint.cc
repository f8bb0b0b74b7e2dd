#include "rpc/detail/endpoint.h"

#include <arpa/inet.h>

#include <cstdint>

namespace korvane::rpc::detail {
namespace {

// Characters that may appear anywhere in a URI (RFC 3986 reserved and
// unreserved characters plus '%'); anything else (blanks, controls, quotes,
// angle brackets, non-ASCII bytes...) makes the endpoint invalid.
bool is_uri_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':  // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// Takes one to five digits, so the sum stays within 99999 and cannot overflow before the range
// check. Leading zeros pass ("00080" is 80), and so does 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// inet_pton wants all four decimal parts, so a short form such as "127.1" is no literal and ends
// up as kName.
bool is_ipv4_literal(const std::string& host) {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool is_ipv6_literal(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

}  // namespace

std::optional<Endpoint> endpoint_for(std::string_view address) {
  // The path and query are checked too: "host/a b" is refused although only "host" would be used.
  for (unsigned char c : address) {
    if (!is_uri_char(c)) return std::nullopt;
  }
  // The authority ends where a path, query or fragment begins; those parts
  // are allowed in a URI but play no part in where to connect.
  std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  // User information ("user@host") is part of a valid authority; it is not sent.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;

  std::string host;
  std::string_view port_text;
  bool has_port = false;
  bool ipv6 = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" close is 4, which gives the host "::1" and leaves ":8080" as rest.
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
    if (!is_ipv6_literal(host)) return std::nullopt;
    ipv6 = true;
  } else {
    // Splitting at the first colon makes an IPv6 literal without brackets fail: "::1" leaves an
    // empty host, "fe80::1" the port text ":1".
    auto colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;

  std::uint16_t port = 80;
  // has_port tells "host", which gets 80, from "host:", whose empty port is refused.
  if (has_port) {
    auto parsed = parse_port(port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }

  // Worked out before the return below moves host away.
  const Endpoint::Kind kind = ipv6                    ? Endpoint::Kind::kIpv6
                              : is_ipv4_literal(host) ? Endpoint::Kind::kIpv4
                                                      : Endpoint::Kind::kName;
  return Endpoint{std::move(host), port, kind};
}

std::optional<std::string> grpc_target_for(std::string_view address) {
  std::optional<Endpoint> endpoint = endpoint_for(address);
  if (!endpoint) return std::nullopt;
  const std::string port = std::to_string(endpoint->port);
  switch (endpoint->kind) {
    case Endpoint::Kind::kIpv6:
      return "ipv6:[" + endpoint->host + "]:" + port;
    case Endpoint::Kind::kIpv4:
      return "ipv4:" + endpoint->host + ":" + port;
    case Endpoint::Kind::kName:
      break;
  }
  return "dns:///" + endpoint->host + ":" + port;
}

}  // namespace korvane::rpc::detail
