#pragma once

// Random version-4 UUIDs: the identifiers of channels and the names of
// unfinished page-cache files.
//
// Each one is drawn from the kernel (getrandom) rather than from a
// thread-local generator seeded once: a forked child then never repeats the
// identifiers its parent draws after the fork. One draw costs a system call
// of well under a microsecond, next to an RPC channel or a file write.

#include <array>
#include <cstdint>
#include <string>

namespace korvane::os {

using UuidBytes = std::array<std::uint8_t, 16>;

// A fresh random UUID: version 4, RFC 4122 variant. Throws
// boost::uuids::entropy_error when the kernel has no randomness to give.
UuidBytes new_uuid_v4_bytes();

// The 36-character hyphenated lower-case form of `bytes`, e.g.
// "3f0c8e9a-5b1d-4c2e-9f7a-0123456789ab".
std::string uuid_text(const UuidBytes& bytes);

// uuid_text(new_uuid_v4_bytes()).
std::string new_uuid_v4();

}  // namespace korvane::os
