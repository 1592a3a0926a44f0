// Signed-in sessions. A session is named by 256 random bits (the cookie's
// value) of which only the SHA-256 is kept, in memory and in the state
// folder's sessions.json (0600, replaced whole), so that a restart or a
// redeploy signs nobody out. A session ends after `idle` without a request
// and `lifetime` after sign-in at the latest. The time of the last request
// is written to the file when it has moved by a 720th of the idle limit (a
// minute by default), not at every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/duration.h"
#include "common/error.h"
#include "manager/auth/clock.h"
#include "manager/auth/snapshot_file.h"
#include "manager/state/store.h"

namespace orvane::auth {

inline constexpr std::string_view kSessionsFile = "sessions.json";

struct SessionLimits {
  Duration idle = std::chrono::hours(12);
  Duration lifetime = std::chrono::hours(24 * 7);
};

// A valid session as a request finds it.
struct ActiveSession {
  std::string key;  // the SHA-256 of its id
  std::string user;
  WallTime expires;  // if no request comes before
};

class SessionStore {
 public:
  SessionStore(const state::Store& state, SessionLimits limits, WallNow now);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Takes the sessions kept by an earlier run, leaving out ended ones.
  Status load();
  // Opens a session for user; its id. A session that could not be written
  // to the folder still works until the next restart (the error is given
  // beside it).
  struct Opened {
    std::string id;
    Status saved;
  };
  Expected<Opened> open(std::string user);
  // The session of id if it is still valid, its last request now.
  std::optional<ActiveSession> touch(std::string_view id);
  // Ends the session of that key; its user, if it was there.
  std::optional<std::string> close(const std::string& key);

 private:
  struct Session {
    std::string user;
    WallTime created;
    WallTime lastSeen;
    WallTime savedSeen;  // lastSeen as the file has it
  };
  bool ended(const Session& s, WallTime now) const;
  WallTime expiry(const Session& s) const;
  Status save();

  const state::Store& state_;
  const SessionLimits limits_;
  const WallNow now_;
  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;  // by key
  std::uint64_t version_ = 0;                          // changes made, under mu_
  SnapshotFile file_;
};

}  // namespace orvane::auth
