#include "auth/auth_settings.h"

#include <array>

#include "config/korvane_config.h"

namespace korvane {

std::string placeholder_password() {
  // The server of a SIMPLE cluster checks the user name only; the password
  // just has to be a non-empty PLAIN field of fixed shape.
  static constexpr std::array<char, 10> kParts{'k', 'v', 'n', '-', 'p', 'l', 'a', 'i', 'n', '0'};
  return std::string(kParts.begin(), kParts.end());
}

AuthSettings AuthSettings::make(std::string username, AuthType auth_type,
                                std::optional<std::string> authorization_id) {
  AuthSettings s;
  s.username = std::move(username);
  s.password = placeholder_password();
  s.authorization_id = std::move(authorization_id);
  s.timeout = std::chrono::seconds(30);
  s.auth_type = auth_type;
  return s;
}

AuthSettings AuthSettings::from_config(const KorvaneConfig& config) {
  AuthSettings s = make(config.auth_username, config.auth_type);
  s.timeout = config.auth_timeout;
  return s;
}

}  // namespace korvane
