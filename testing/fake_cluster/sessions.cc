/*
 * Keeps one record per authentication stream in a mutex-guarded vector, in the order they were
 * opened. open() adds a record and update() finds it again by call_seq, while authenticated() and
 * username() search by server and channel id. Closed and expired records stay in the vector until
 * clear().
 */
#include "fake_cluster/sessions.h"

#include "fake_cluster/records.h"

namespace korvane::fake {

std::string session_state_name(SessionInfo::State state) {
  switch (state) {
    case SessionInfo::State::kExchanging:
      return "exchanging";
    case SessionInfo::State::kAuthenticated:
      return "authenticated";
    case SessionInfo::State::kClosed:
      return "closed";
  }
  return "closed";
}

void SessionTable::open(SessionInfo info) {
  std::lock_guard lk(mu_);
  sessions_.push_back(std::move(info));
}

// A call_seq with no record changes nothing, so an update that arrives after clear() is ignored.
void SessionTable::update(uint64_t call_seq, SessionInfo::State state, int64_t messages) {
  std::lock_guard lk(mu_);
  for (auto& s : sessions_) {
    if (s.call_seq == call_seq) {
      s.state = state;
      s.messages = messages;
    }
  }
}

bool SessionTable::authenticated(const std::string& server, const std::string& channel_id) const {
  std::lock_guard lk(mu_);
  for (auto& s : sessions_) {
    if (s.server == server && s.client_id == channel_id &&
        s.state == SessionInfo::State::kAuthenticated && !s.expired) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> SessionTable::username(const std::string& server,
                                                  const std::string& channel_id) const {
  std::lock_guard lk(mu_);
  // Searches newest first: if a channel id was used by several sessions, the last one opened gives
  // the name, whatever its state.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    if (it->server == server && it->client_id == channel_id) return it->username;
  }
  return std::nullopt;
}

size_t SessionTable::expire(const std::string& server) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& s : sessions_) {
    if (!s.expired && s.state != SessionInfo::State::kClosed && server_matches(server, s.server)) {
      // The state stays as it was; authenticated() checks this flag separately.
      s.expired = true;
      ++n;
    }
  }
  return n;
}

std::vector<SessionInfo> SessionTable::list() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

void SessionTable::clear() {
  std::lock_guard lk(mu_);
  sessions_.clear();
}

}  // namespace korvane::fake
