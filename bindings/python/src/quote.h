#pragma once

#include <string>
#include <string_view>

#include "log/quote.h"

namespace korvane::py {

// The quoted form of a text in messages and reprs (the same form log lines
// use for text fields).
inline std::string quote(std::string_view utf8) { return log::quoted(utf8); }

// Booleans inside such texts.
inline const char* bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace korvane::py
