/*
 * Lays environment variables over an existing configuration record. The master address goes first
 * through its own path, which accepts a URI or a plain list; the table's variables follow, so a
 * row that writes the same field as the URI wins. The environment is read again on every call.
 */
#include "config/env.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "config/master_uri.h"
#include "config/settings.h"
#include "config/split_list.h"
#include "log/log.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace korvane {

using namespace config;

namespace {

constexpr std::string_view kTarget = "korvane_sdk::config";

// A variable's value when it is set, non-empty and valid UTF-8.
std::optional<std::string> read_var(const char* name) {
  std::optional<std::string> value = utf8_env(name);
  // An empty variable counts as unset here, so it cannot clear a field; utf8_env itself lets the
  // empty text through.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A single address always leaves exactly one master: any list that the
// properties or a URI gave is emptied.
void set_masters(KorvaneConfig& c, std::vector<std::string> addresses) {
  // Needs a non-empty list, which both callers ensure. The first address is copied before the move
  // below empties the list.
  c.master_addr = addresses.front();
  if (addresses.size() >= 2) {
    c.master_addrs = std::move(addresses);
  } else {
    c.master_addrs.clear();
  }
}

void apply_master_addr(KorvaneConfig& c, std::string_view value) {
  if (text::trim_start(value).starts_with("kvn://")) {
    // parse_kvn_uri skips no leading white space, so the value is trimmed to match the test above.
    auto uri = parse_kvn_uri(text::trim(value));
    if (!uri) {
      KLOG_WARN(kTarget, "ignoring malformed KORVANE_MASTER_ADDR URI " + std::string(value) + ": " +
                             uri.error().to_string() +
                             "; existing master address configuration is retained");
      return;
    }
    set_masters(c, std::move(uri->addresses));
    // A URI without a path, or with only "/", keeps the root set earlier.
    if (!uri->root.empty()) c.root = std::move(uri->root);
    return;
  }
  std::vector<std::string> pieces = split_list(value);
  if (!pieces.empty()) set_masters(c, std::move(pieces));
}

}  // namespace

KorvaneConfig& KorvaneConfig::apply_env_overrides() {
  KorvaneConfig& c = *this;
  if (auto v = read_var("KORVANE_MASTER_ADDR")) apply_master_addr(c, *v);
  for (const Setting& s : kSettings) {
    if (auto v = read_var(std::string(s.env.name).c_str())) set_setting(s, s.env, *v, c);
  }
  return c;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

KorvaneConfig with_env_overrides(KorvaneConfig config) {
  config.apply_env_overrides();
  return config;
}

}  // namespace korvane
