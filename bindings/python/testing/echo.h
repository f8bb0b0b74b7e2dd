#pragma once

#include <string>

#include "runtime.h"

namespace korvane::py {

// Starts the loopback echo server and its channel once; returns the port.
int start_echo();

// One unary call to the echo server; yields the response as bytes.
Operation echo_op(std::string payload);

}  // namespace korvane::py
