#pragma once

// KORVANE_* environment variables over a KorvaneConfig
// (KorvaneConfig::apply_env_overrides): KORVANE_MASTER_ADDR, then the
// variables of the settings table (settings.h) in its order. Values are
// taken exactly as set: no trimming, no byte-size suffixes; an empty,
// non-UTF-8 or rejected value leaves its field alone. The only message is a
// WARN for a malformed "kvn://" URI in KORVANE_MASTER_ADDR (target
// korvane_sdk::config).

#include <optional>
#include <string>

#include "config/korvane_config.h"

namespace korvane {

// The same operation as a free function, for callers that build by value.
KorvaneConfig with_env_overrides(KorvaneConfig config);

// The variable's value when it is set and valid UTF-8; a value that is not
// text (the environment may hold any bytes) counts as unset.
std::optional<std::string> utf8_env(const char* name);

}  // namespace korvane
