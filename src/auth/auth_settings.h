#pragma once

// The settings of one channel authentication. Every connecting component
// (master connection, worker-manager client, worker client, metrics client)
// builds one from its configuration and lends it to authenticate_channel.

#include <optional>
#include <string>

#include "config/duration.h"
#include "config/enums.h"
#include "rt/deadline.h"

namespace korvane {

struct KorvaneConfig;

struct AuthSettings {
  std::string username;
  // The PLAIN password: the same 10-character placeholder for every
  // connection; nothing configures it.
  std::string password;
  std::optional<std::string> authorization_id;
  // Bounds each of the two waits of the SASL exchange separately; the
  // figure the time-out texts give.
  Duration timeout = std::chrono::seconds(30);
  // The moment past which neither wait goes on, whatever `timeout` leaves:
  // a caller whose connect has one bound for the channel and the exchange
  // together (a worker client) lends the exchange what its channel connect
  // left. Never by default.
  rt::Clock::time_point deadline = rt::Clock::time_point::max();
  AuthType auth_type = AuthType::Simple;

  // User name, type and optional authorization identity, with the
  // placeholder password and a 30 s time-out.
  static AuthSettings make(std::string username, AuthType auth_type,
                           std::optional<std::string> authorization_id = std::nullopt);

  // What every connecting component uses: the configured login user,
  // authentication type and authentication time-out; no authorization id.
  static AuthSettings from_config(const KorvaneConfig& config);
};

// The placeholder password (10 ASCII characters), assembled at run time so
// that it does not sit in the binary as one literal.
std::string placeholder_password();

}  // namespace korvane
