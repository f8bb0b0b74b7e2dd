#pragma once
// SASL sessions: one per authenticate stream, keyed by the client's channel id.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::fake {

struct SessionInfo {
  enum class State { kExchanging, kAuthenticated, kClosed };

  uint64_t call_seq = 0;  // the authenticate call's record
  std::string server;
  std::string client_id;  // the channel identifier the client sent
  std::string channel_ref;
  std::optional<int64_t> scheme;
  std::string authorization_id;  // the three parts of the PLAIN text
  std::string username;
  std::string password;
  std::string peer;
  int64_t messages = 0;  // client messages received
  State state = State::kExchanging;
  bool expired = false;
};

std::string session_state_name(SessionInfo::State state);

class SessionTable {
 public:
  void open(SessionInfo info);
  void update(uint64_t call_seq, SessionInfo::State state, int64_t messages);
  // Whether calls carrying this channel id may run on the server.
  bool authenticated(const std::string& server, const std::string& channel_id) const;
  // The user name of an authenticated channel, when known.
  std::optional<std::string> username(const std::string& server,
                                      const std::string& channel_id) const;
  // Marks the open sessions of the matching servers expired; returns how many.
  size_t expire(const std::string& server);
  std::vector<SessionInfo> list() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<SessionInfo> sessions_;
};

}  // namespace korvane::fake
