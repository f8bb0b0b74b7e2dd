#pragma once

// Channel identifiers: a fresh random version-4 UUID for every channel, in
// its 36-character hyphenated lower-case form, and the short channel
// reference sent with the first SASL message.

#include <string>
#include <string_view>

namespace korvane {

// The fixed client-kind prefix of a channel reference (12 characters, ending
// in a hyphen).
inline constexpr std::string_view kChannelRefPrefix = "korvane-cpp-";

// A new random version-4 UUID, e.g. "3f0c8e9a-5b1d-4c2e-9f7a-0123456789ab".
std::string new_channel_id();

// The prefix followed by the first 8 characters of the identifier.
std::string make_channel_ref(std::string_view channel_id);

}  // namespace korvane
