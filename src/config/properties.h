#pragma once

// The properties format: "key=value" (or "key:value") lines, "#" and "!"
// comment lines, no escapes and no continuation lines; and the korvane.* keys
// that set KorvaneConfig fields (the master keys here, the others in the
// settings table of settings.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/korvane_config.h"
#include "error.h"

namespace korvane {

// The text read into a map of trimmed keys to trimmed values; when a key
// occurs on several lines the last one wins.
std::unordered_map<std::string, std::string> parse_properties_map(std::string_view text);

// A byte count with an optional "KB", "MB" or "GB" suffix (any letter case).
// Errors: "invalid byte size '<text>': <reason>" and "byte size '<text>' overflows u64".
Result<std::uint64_t, std::string> parse_byte_size(std::string_view text);

// What KorvaneConfig::from_properties_str builds, and whether the text set
// the master address: korvane.master.rpc.addresses with at least one
// non-empty entry, or (without that key) korvane.master.hostname.
struct PropertiesConfig {
  KorvaneConfig config;
  bool sets_master_addr = false;
};

PropertiesConfig parse_properties(std::string_view text);

}  // namespace korvane
