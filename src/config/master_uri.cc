#include "config/master_uri.h"

#include "config/split_list.h"

namespace korvane {

namespace {
constexpr std::string_view kScheme = "kvn://";
}

std::string MasterUriError::to_string() const {
  if (kind == Kind::Malformed) {
    return "invalid Korvane URI (expected 'kvn://<host:port>[,...][/path]'): " + input;
  }
  return "Korvane URI has no master addresses: " + input;
}

Result<KvnUri, MasterUriError> parse_kvn_uri(std::string_view text) {
  if (!text.starts_with(kScheme)) {
    return MasterUriError{MasterUriError::Kind::Malformed, std::string(text)};
  }
  const std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  KvnUri uri;
  uri.addresses = config::split_list(authority);
  if (uri.addresses.empty()) {
    return MasterUriError{MasterUriError::Kind::NoMasterAddresses, std::string(text)};
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  uri.root.assign(path);
  return uri;
}

Result<KorvaneConfig, MasterUriError> KorvaneConfig::from_uri(std::string_view uri) {
  auto parsed = parse_kvn_uri(uri);
  if (!parsed) return std::move(parsed).error();
  // with_masters aborts on an empty list, which a successful parse rules out.
  KorvaneConfig config = with_masters(std::move(parsed->addresses));
  config.root = std::move(parsed->root);
  return config;
}

}  // namespace korvane
