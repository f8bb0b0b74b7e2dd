#pragma once

// The comma-separated list of the configuration's values (master addresses,
// list-valued properties and variables).

#include <string>
#include <string_view>
#include <vector>

namespace korvane::config {

// Splits at every ",", trims Unicode white space from each piece and drops
// the empty ones.
std::vector<std::string> split_list(std::string_view text);

}  // namespace korvane::config
