/*
 * Builds a configuration in layers. The master argument is parsed first; properties text, when
 * given, supplies the rest but never the root, and the masters only if it sets them; environment
 * overrides go on last and so win over both. A bad argument ends build_config before the later
 * layers run.
 */
#include "config/builder.h"

#include "config/master_uri.h"
#include "config/properties.h"
#include "config/split_list.h"
#include "text/unicode.h"

namespace korvane {

namespace {

// Needs at least one address, because front() on an empty vector is undefined. One address fills
// only master_addr; two or more go through with_masters.
KorvaneConfig from_addresses(std::vector<std::string> addresses) {
  if (addresses.size() >= 2) return KorvaneConfig::with_masters(std::move(addresses));
  KorvaneConfig config;
  config.master_addr = std::move(addresses.front());
  return config;
}

}  // namespace

Result<KorvaneConfig, std::string> config_from_master_arg(std::string_view master_arg) {
  const std::string_view trimmed = text::trim(master_arg);
  if (trimmed.starts_with("kvn://")) {
    auto uri = parse_kvn_uri(trimmed);
    if (!uri) return uri.error().to_string();
    KorvaneConfig config = from_addresses(std::move(uri->addresses));
    // A URI without a root keeps the record's default instead of blanking it.
    if (!uri->root.empty()) config.root = std::move(uri->root);
    return config;
  }
  std::vector<std::string> pieces = config::split_list(master_arg);
  if (pieces.empty()) {
    return std::string(
        "master_addr must be a non-empty 'host:port', comma-separated list, or 'kvn://' URI");
  }
  return from_addresses(std::move(pieces));
}

KorvaneConfig merge_properties(const KorvaneConfig& from_arg, std::string_view properties_text) {
  PropertiesConfig parsed = parse_properties(properties_text);
  KorvaneConfig config = std::move(parsed.config);
  // The two master fields are copied as a pair, so a list from one source never mixes with an
  // address from the other.
  if (!parsed.sets_master_addr) {
    config.master_addr = from_arg.master_addr;
    config.master_addrs = from_arg.master_addrs;
  }
  config.root = from_arg.root;
  return config;
}

KorvaneConfig finish_config(KorvaneConfig from_arg,
                            const std::optional<std::string>& properties_text) {
  KorvaneConfig config =
      properties_text ? merge_properties(from_arg, *properties_text) : std::move(from_arg);
  // Has to follow the merge, which starts from the parsed text's record and would lose overrides
  // applied to from_arg.
  config.apply_env_overrides();
  return config;
}

Result<KorvaneConfig, std::string> build_config(std::string_view master_arg,
                                                const std::optional<std::string>& properties_text) {
  auto from_arg = config_from_master_arg(master_arg);
  if (!from_arg) return std::move(from_arg).error();
  return finish_config(std::move(from_arg).value(), properties_text);
}

}  // namespace korvane
