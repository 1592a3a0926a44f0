/*
 * Keeps API tokens in memory and mirrors them to a JSON file. Two maps under mu_ change together:
 * name to token, and hash to name, which use searches with the hash of the presented text. Changes
 * raise version_ under the lock, then save takes a snapshot and writes it outside the lock, where
 * SnapshotFile drops stale ones. load fills the maps without raising the version, as the file
 * already holds that state.
 */
#include "manager/auth/tokens.h"

#include <ctime>

#include "common/json.h"
#include "manager/auth/secret.h"

namespace orvane::auth {

namespace {

struct StoredToken {
  std::string name, hash;
  std::int64_t created = 0;
  std::optional<std::int64_t> lastUsed;
};

struct StoredTokens {
  std::vector<StoredToken> tokens;
};

Status fromJson(const boost::json::value& v, StoredToken& t) {
  return json::ObjectReader(v)
      .field("name", t.name)
      .field("hash", t.hash)
      .field("created", t.created)
      .field("lastUsed", t.lastUsed)
      .status();
}

Status fromJson(const boost::json::value& v, StoredTokens& t) {
  if (!v.is_object()) return json::typeError(v, "object");
  return json::ObjectReader(v).field("tokens", t.tokens).status();
}

constexpr std::string_view kPrefix = "orv_";
constexpr std::size_t kTokenBytes = 32;
constexpr auto kUseStep = std::chrono::minutes(1);

// The local calendar day of t, as a number.
long localDay(WallTime t) {
  const std::time_t secs = static_cast<std::time_t>(toSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // 1 March 2024 has tm_yday 60 and gives 2024060; tm_yday stays below 1000, so no two days share
  // a number.
  return (tm.tm_year + 1900L) * 1000 + tm.tm_yday;
}

}  // namespace

bool isTokenName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

TokenStore::TokenStore(const state::Store& state, WallNow now)
    : state_(state), now_(std::move(now)), file_(state, kTokensFile) {}

Status TokenStore::load() {
  auto text = state_.read(kTokensFile);
  if (!text) return text.error().wrap("jetons");
  if (!*text) return {};
  auto stored = json::decode<StoredTokens>(**text);
  if (!stored) return stored.error().wrap("jetons " + state_.path(kTokensFile));
  std::lock_guard lock(mu_);
  for (auto& t : stored->tokens) {
    // An entry with a bad name, or a hash without the 64 characters of a hexadecimal SHA-256, is
    // skipped while the rest load.
    if (!isTokenName(t.name) || t.hash.size() != 64) continue;
    std::optional<WallTime> used;
    if (t.lastUsed) used = fromSeconds(*t.lastUsed);
    // This copy of the hash must come before the next line moves it away. savedUse starts equal to
    // lastUsed because the file already holds that value.
    names_[t.hash] = t.name;
    tokens_[t.name] = Token{std::move(t.hash), fromSeconds(t.created), used, used};
  }
  return {};
}

Status TokenStore::save() {
  std::string text;
  std::uint64_t version;
  {
    std::lock_guard lock(mu_);
    json::Writer w;
    w.beginObject();
    w.key("tokens");
    w.beginArray();
    for (const auto& [name, t] : tokens_) {
      w.beginObject();
      json::member(w, "name", name);
      json::member(w, "hash", t.hash);
      json::member(w, "created", toSeconds(t.created));
      if (t.lastUsed) json::member(w, "lastUsed", toSeconds(*t.lastUsed));
      w.endObject();
    }
    w.endArray();
    w.endObject();
    text = w.take();
    text.push_back('\n');
    // Taken under the same lock as the text, so the number matches the snapshot; the write that
    // follows holds up no lookup.
    version = version_;
  }
  return file_.write(version, text);
}

Expected<TokenStore::Created> TokenStore::create(std::string_view name) {
  if (!isTokenName(name)) return Error("nom de jeton invalide");
  auto secret = randomHex(kTokenBytes);
  if (!secret) return secret.error().wrap("jeton");
  Created out{std::string(kPrefix) + *secret, TokenInfo{std::string(name), now_(), std::nullopt}};
  {
    std::lock_guard lock(mu_);
    if (tokens_.contains(name)) return Error(std::string(kTokenNameTaken));
    if (tokens_.size() >= kMaxTokens) return Error(std::string(kTooManyTokens));
    // The hash covers the prefix too, as use hashes the whole presented text.
    const std::string hash = sha256Hex(out.token);
    names_[hash] = out.info.name;
    tokens_[out.info.name] = Token{hash, out.info.created, std::nullopt, std::nullopt};
    ++version_;
  }
  // A token that cannot be kept would vanish at the next restart: refuse it.
  if (Status s = save(); !s) {
    (void)revoke(name);
    return s.error().wrap("jeton non enregistre");
  }
  return out;
}

std::vector<TokenInfo> TokenStore::list() {
  std::lock_guard lock(mu_);
  std::vector<TokenInfo> out;
  out.reserve(tokens_.size());
  for (const auto& [name, t] : tokens_) out.push_back({name, t.created, t.lastUsed});
  return out;
}

// The token is refused from the moment mu_ is released; an error means the removal took effect in
// memory but was not written.
Expected<bool> TokenStore::revoke(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(name);
    if (it == tokens_.end()) return false;
    names_.erase(it->second.hash);
    tokens_.erase(it);
    ++version_;
  }
  if (Status s = save(); !s) return s.error().wrap("revocation non enregistree");
  return true;
}

std::optional<TokenStore::Use> TokenStore::use(std::string_view token) {
  // 4 characters of prefix and 64 of hexadecimal: any length but 68 is turned away before hashing.
  if (!token.starts_with(kPrefix) || token.size() != kPrefix.size() + 2 * kTokenBytes)
    return std::nullopt;
  const std::string hash = sha256Hex(token);
  const WallTime now = now_();
  Use out;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto named = names_.find(hash);
    if (named == names_.end()) return std::nullopt;
    Token& t = tokens_.at(named->second);
    out.name = named->second;
    out.firstToday = !t.lastUsed || localDay(*t.lastUsed) != localDay(now);
    // now is read before the lock, so a concurrent use may already have stored a later time; max
    // keeps lastUsed from going back.
    t.lastUsed = t.lastUsed ? std::max(*t.lastUsed, now) : now;
    // If 10:00:00 was saved, a use at 10:00:40 that day changes memory only and one at 10:01:05 is
    // written.
    if (out.firstToday || !t.savedUse || *t.lastUsed - *t.savedUse >= kUseStep) {
      t.savedUse = t.lastUsed;
      changed = true;
      ++version_;
    }
  }
  if (changed) (void)save();
  return out;
}

}  // namespace orvane::auth
