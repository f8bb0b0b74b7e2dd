/*
 * Draws random channel ids and shortens them into references.
 */
#include "auth/channel_id.h"

#include "os/uuid.h"

namespace korvane {

std::string new_channel_id() { return os::new_uuid_v4(); }

std::string make_channel_ref(std::string_view channel_id) {
  std::string ref(kChannelRefPrefix);
  // An id under 8 characters is appended whole; substr from 0 cannot throw.
  ref.append(channel_id.substr(0, 8));
  return ref;
}

}  // namespace korvane
