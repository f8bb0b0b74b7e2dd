#pragma once

// Reading properties files: the search for korvane-site.properties in its
// fixed places (KorvaneConfig::load) and the reading of one given file
// (KorvaneConfig::from_properties_file). Both do blocking file I/O: run them
// on a blocking thread, never on a runtime I/O thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/korvane_config.h"
#include "error.h"

namespace korvane {

inline constexpr char kSitePropertiesFileName[] = "korvane-site.properties";

// A properties file that could not be read.
struct ConfigLoadError {
  std::string path;
  // "<OS description> (os error N)" (a file above kLargestPropertiesFile:
  // "Cannot allocate memory (os error 12)"), "stream did not contain valid UTF-8",
  // "file name contained an unexpected NUL byte", or, for a FIFO, socket or
  // device, "not a regular file".
  std::string message;

  // "failed to read config file '<path>': <message>"
  std::string to_string() const;
};

// The largest properties file read: a larger one fails with "Cannot
// allocate memory (os error 12)" before anything is allocated for it.
inline constexpr std::uint64_t kLargestPropertiesFile = std::uint64_t{1} << 30;

// The whole file as UTF-8 text. Only regular files are read: a FIFO or a
// device could block the reader forever, so it is refused; a directory fails
// with "Is a directory (os error 21)".
Result<std::string, ConfigLoadError> read_properties_file(const std::string& path);

// The paths of the five places, in search order, for the variables that are
// set and valid UTF-8 (an empty value is used as it is).
std::vector<std::string> site_properties_candidates();

// The first of the five places that exists (a directory included), or nullopt:
// $KORVANE_CONFIG_FILE; ${korvane.conf.dir}/korvane-site.properties;
// $KORVANE_HOME/conf/korvane-site.properties;
// $HOME (else $USERPROFILE)/.korvane/korvane-site.properties;
// /etc/korvane/korvane-site.properties.
std::optional<std::string> find_site_properties_file();

}  // namespace korvane
