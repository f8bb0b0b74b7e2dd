#pragma once

// The process-wide set of sinks besides the installed default: test captures.
// Internal to src/log.

#include <cstdint>
#include <memory>

#include "log/log.h"

namespace korvane::log::detail {

std::uint64_t add_sink(Filter filter, std::shared_ptr<Sink> sink);
void remove_sink(std::uint64_t id);

}  // namespace korvane::log::detail
