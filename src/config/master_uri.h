#pragma once

// The "kvn://<host:port>[,...][/path]" URI that names a cluster's masters and
// an optional root path.

#include <string>
#include <string_view>
#include <vector>

#include "config/korvane_config.h"
#include "error.h"

namespace korvane {

struct MasterUriError {
  enum class Kind { Malformed, NoMasterAddresses };

  Kind kind;
  std::string input;  // the whole text, unchanged

  // "invalid Korvane URI (expected 'kvn://<host:port>[,...][/path]'): <input>"
  // or "Korvane URI has no master addresses: <input>".
  std::string to_string() const;
};

struct KvnUri {
  std::vector<std::string> addresses;  // never empty
  std::string root;                    // the path without trailing slashes
};

// Case-sensitive prefix, nothing trimmed first; addresses are trimmed of
// Unicode white space and empty entries skipped; no other character is special.
Result<KvnUri, MasterUriError> parse_kvn_uri(std::string_view text);

}  // namespace korvane
