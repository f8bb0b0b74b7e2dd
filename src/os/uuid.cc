/*
 * Converts between Boost's UUID type and a plain byte array, so callers handle only the array or
 * its text.
 */
#include "os/uuid.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace korvane::os {

UuidBytes new_uuid_v4_bytes() {
  boost::uuids::random_generator draw;  // stateless: reads getrandom per call
  const boost::uuids::uuid id = draw();
  UuidBytes out{};
  // Both sides hold exactly 16 bytes, so the copy fills the array.
  std::copy(id.begin(), id.end(), out.begin());
  return out;
}

std::string uuid_text(const UuidBytes& bytes) {
  boost::uuids::uuid id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return boost::uuids::to_string(id);
}

std::string new_uuid_v4() { return uuid_text(new_uuid_v4_bytes()); }

}  // namespace korvane::os
