#pragma once

// Building a configuration from a master argument (one address, a
// comma-separated list or a "kvn://" URI) and optional properties text: what
// the Python Config(master_addr, properties=...) and Config.from_uri do.
// Errors are the exact messages of the configuration error.

#include <optional>
#include <string>
#include <string_view>

#include "config/korvane_config.h"
#include "error.h"

namespace korvane {

// The record the argument alone gives (the defaults with its masters and
// root); a single address leaves master_addrs empty.
// Errors: "Korvane URI has no master addresses: <trimmed argument>" and
// "master_addr must be a non-empty 'host:port', comma-separated list, or 'kvn://' URI".
Result<KorvaneConfig, std::string> config_from_master_arg(std::string_view master_arg);

// The properties text over the defaults, merged with the argument's record:
// when the text sets the master address, the text decides both master_addr
// and master_addrs (so a client never connects to masters other than the ones
// it reports); otherwise both come from `from_arg`. The root always comes from
// `from_arg`. The environment is not applied here.
KorvaneConfig merge_properties(const KorvaneConfig& from_arg, std::string_view properties_text);

// The steps after the argument: merge_properties when there is properties
// text, then the KORVANE_* environment variables. Split from build_config so
// that a caller can report a bad argument before it converts the properties.
KorvaneConfig finish_config(KorvaneConfig from_arg,
                            const std::optional<std::string>& properties_text);

// config_from_master_arg, then finish_config.
Result<KorvaneConfig, std::string> build_config(std::string_view master_arg,
                                                const std::optional<std::string>& properties_text);

}  // namespace korvane
