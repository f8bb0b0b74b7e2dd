#pragma once

#include <string_view>

namespace korvane::os {

// Whether `text` holds a NUL byte. The system (open, mkdir, libcurl's URL
// parser) reads a path or URL only up to its first NUL, so such a text
// would name something else than the caller's: refuse it, never pass it on.
inline bool holds_nul(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace korvane::os
