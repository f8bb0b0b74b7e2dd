#pragma once

// KORVANE_* environment variables over a KorvaneConfig
// (KorvaneConfig::apply_env_overrides). Values are taken exactly as set: no
// trimming, no byte-size suffixes; an empty, non-UTF-8 or rejected value
// leaves its field alone. The only message is a WARN for a malformed
// "kvn://" URI in KORVANE_MASTER_ADDR (target korvane_sdk::config).

#include "config/korvane_config.h"

namespace korvane {

// The same operation as a free function, for callers that build by value.
KorvaneConfig with_env_overrides(KorvaneConfig config);

}  // namespace korvane
