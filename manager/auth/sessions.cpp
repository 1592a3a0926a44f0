/*
 * Keeps signed-in sessions in a map keyed by the hash of their id and writes the whole map to the
 * sessions file after changes. open creates the id, touch renews a session when a request presents
 * it, and close removes it. These three work on the map under mu_, raise version_ when something
 * must be written, and call save only after releasing the lock.
 */
#include "manager/auth/sessions.h"

#include <vector>

#include "common/json.h"
#include "manager/auth/secret.h"

namespace orvane::auth {

namespace {

struct StoredSession {
  std::string key, user;
  std::int64_t created = 0, lastSeen = 0;
};

struct StoredSessions {
  std::vector<StoredSession> sessions;
};

Status fromJson(const boost::json::value& v, StoredSession& s) {
  return json::ObjectReader(v)
      .field("key", s.key)
      .field("user", s.user)
      .field("created", s.created)
      .field("lastSeen", s.lastSeen)
      .status();
}

Status fromJson(const boost::json::value& v, StoredSessions& s) {
  if (!v.is_object()) return json::typeError(v, "object");
  return json::ObjectReader(v).field("sessions", s.sessions).status();
}

constexpr std::size_t kIdBytes = 32;

}  // namespace

SessionStore::SessionStore(const state::Store& state, SessionLimits limits, WallNow now)
    : state_(state), limits_(limits), now_(std::move(now)), file_(state, kSessionsFile) {}

WallTime SessionStore::expiry(const Session& s) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The earlier limit wins. With 12 hours idle and 7 days lifetime, a sign-in on Monday 09:00 last
  // seen on Sunday 23:00 ends on Monday 09:00, not 11:00.
  return std::min(s.lastSeen + duration_cast<seconds>(limits_.idle),
                  s.created + duration_cast<seconds>(limits_.lifetime));
}

bool SessionStore::ended(const Session& s, WallTime now) const {
  return now >= expiry(s);
}

Status SessionStore::load() {
  auto text = state_.read(kSessionsFile);
  if (!text) return text.error().wrap("sessions");
  if (!*text) return {};
  auto stored = json::decode<StoredSessions>(**text);
  if (!stored) return stored.error().wrap("sessions " + state_.path(kSessionsFile));
  const WallTime now = now_();
  std::lock_guard lock(mu_);
  for (auto& s : stored->sessions) {
    Session session{std::move(s.user), fromSeconds(s.created), fromSeconds(s.lastSeen), {}};
    session.savedSeen = session.lastSeen;
    // Keys are SHA-256 texts of 64 digits, so another length could never match a hash made by
    // touch. emplace keeps the first of two equal keys.
    if (s.key.size() == 64 && !ended(session, now)) sessions_.emplace(s.key, std::move(session));
  }
  return {};
}

Status SessionStore::save() {
  std::string text;
  std::uint64_t version;
  {
    // Callers must have released mu_, as std::mutex cannot be locked twice by one thread. Text and
    // version are taken under one lock so that they describe the same state; the write itself
    // happens outside it.
    std::lock_guard lock(mu_);
    json::Writer w;
    w.beginObject();
    w.key("sessions");
    w.beginArray();
    for (const auto& [key, s] : sessions_) {
      w.beginObject();
      json::member(w, "key", key);
      json::member(w, "user", s.user);
      json::member(w, "created", toSeconds(s.created));
      json::member(w, "lastSeen", toSeconds(s.lastSeen));
      w.endObject();
    }
    w.endArray();
    w.endObject();
    text = w.take();
    text.push_back('\n');
    version = version_;
  }
  return file_.write(version, text);
}

Expected<SessionStore::Opened> SessionStore::open(std::string user) {
  auto id = randomHex(kIdBytes);
  if (!id) return id.error().wrap("session");
  const WallTime now = now_();
  {
    std::lock_guard lock(mu_);
    // Sessions whose cookie never comes back are not seen by touch, so ended ones are cleared
    // here.
    std::erase_if(sessions_, [&](const auto& kv) { return ended(kv.second, now); });
    sessions_[sha256Hex(*id)] = Session{std::move(user), now, now, now};
    ++version_;
  }
  return Opened{std::move(*id), save()};
}

std::optional<ActiveSession> SessionStore::touch(std::string_view id) {
  if (id.size() != 2 * kIdBytes) return std::nullopt;
  std::string key = sha256Hex(id);
  const WallTime now = now_();
  std::optional<ActiveSession> out;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    Session& s = it->second;
    if (ended(s, now)) {
      sessions_.erase(it);
      changed = true;
    } else {
      // max keeps lastSeen from moving back when the wall clock does.
      s.lastSeen = std::max(s.lastSeen, now);
      // With 12 hours idle the step is 43200 / 720 = 60 seconds, so requests within a minute of
      // the saved time cause no write.
      if (s.lastSeen - s.savedSeen >= limits_.idle / 720) {
        s.savedSeen = s.lastSeen;
        changed = true;
      }
      out = ActiveSession{std::move(key), s.user, expiry(s)};
    }
    if (changed) ++version_;
  }
  // A session that works but could not be written keeps working; the next
  // change tries again.
  if (changed) (void)save();
  return out;
}

std::optional<std::string> SessionStore::close(const std::string& key) {
  std::optional<std::string> user;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    // The user must be moved out before erase destroys the entry.
    user = std::move(it->second.user);
    sessions_.erase(it);
    ++version_;
  }
  (void)save();
  return user;
}

}  // namespace orvane::auth
