#include "os/fd.h"

#include <string.h>

namespace korvane::os {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace korvane::os
